// Linked into every test program. TAVREL_TEST_CPU=FILE appends one line per test to FILE: the processor
// seconds (user + system) the test took, its own threads and the processes it started and waited for
// together, then those of the processes alone, the seconds of the clock on the wall, and its name.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Processor seconds (user + system) of the program itself or of the processes it started and waited for.
double ProcessorSeconds(int who) {
  rusage use{};
  getrusage(who, &use);
  return use.ru_utime.tv_sec + use.ru_stime.tv_sec + 1e-6 * (use.ru_utime.tv_usec + use.ru_stime.tv_usec);
}

class CpuTimes : public testing::EmptyTestEventListener {
 public:
  explicit CpuTimes(std::string file) : file_(std::move(file)) {}
  void OnTestStart(const testing::TestInfo&) override {
    self_ = ProcessorSeconds(RUSAGE_SELF);
    children_ = ProcessorSeconds(RUSAGE_CHILDREN);
    wall_ = std::chrono::steady_clock::now();
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    const double self = ProcessorSeconds(RUSAGE_SELF) - self_;
    const double children = ProcessorSeconds(RUSAGE_CHILDREN) - children_;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_;
    if (FILE* f = std::fopen(file_.c_str(), "a")) {
      std::fprintf(f, "%.3f %.3f %.3f %s.%s\n", self + children, children, wall.count(), info.test_suite_name(),
                   info.name());
      std::fclose(f);
    }
  }

 private:
  std::string file_;
  double self_ = 0, children_ = 0;
  std::chrono::steady_clock::time_point wall_;
};

bool Listen() {
  const char* file = std::getenv("TAVREL_TEST_CPU");
  if (file && *file) testing::UnitTest::GetInstance()->listeners().Append(new CpuTimes(file));
  return true;
}

const bool kListening = Listen();

}  // namespace
