// Linked into every test program. TAVREL_TEST_CPU=FILE appends one line per test to FILE: the processor
// seconds (user + system) the test took, its own threads and the processes it started and waited for
// together, the seconds of the clock on the wall, then its name.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double ProcessorSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage use{};
    getrusage(who, &use);
    total += use.ru_utime.tv_sec + use.ru_stime.tv_sec + 1e-6 * (use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  }
  return total;
}

class CpuTimes : public testing::EmptyTestEventListener {
 public:
  explicit CpuTimes(std::string file) : file_(std::move(file)) {}
  void OnTestStart(const testing::TestInfo&) override {
    start_ = ProcessorSeconds();
    wallStart_ = std::chrono::steady_clock::now();
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    if (FILE* f = std::fopen(file_.c_str(), "a")) {
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart_;
      std::fprintf(f, "%.3f %.3f %s.%s\n", ProcessorSeconds() - start_, wall.count(), info.test_suite_name(),
                   info.name());
      std::fclose(f);
    }
  }

 private:
  std::string file_;
  double start_ = 0;
  std::chrono::steady_clock::time_point wallStart_;
};

bool Listen() {
  const char* file = std::getenv("TAVREL_TEST_CPU");
  if (file && *file) testing::UnitTest::GetInstance()->listeners().Append(new CpuTimes(file));
  return true;
}

const bool kListening = Listen();

}  // namespace
