// A program run as a process that receives a stop signal at a chosen moment from its start, or that starts
// with its standard descriptors closed. The moment counts from the program's own start, the first thing its
// main does (it holds or handles the stop signals from then on, which /proc/<pid>/status shows), so that a
// busy machine moves what the run has reached at a moment but never whether the program was there to
// answer: a signal before main (the dynamic loader at work) ends any program at once.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil.h"

namespace testutil {

// Whether the process holds (blocks) or handles `signal`; false once it is gone.
inline bool HoldsOrHandles(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  unsigned long long blocked = 0, caught = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return ((blocked | caught) >> (signal - 1)) & 1ULL;
}

struct LaunchOptions {
  int signal = 0;        // sent `millis` after the program's start; 0 sends none
  int millis = 0;
  int ignored = 0;       // a stop signal the program is started with ignored (as nohup does); 0 none
  int closedDescriptors = 0;  // standard descriptors closed at the start: bit k for descriptor k
};

// Runs `program` with `args` in `directory`: standard input at its end, its console written to
// `directory`/console.txt (unless closed), the stop signals at their default action and not blocked, and
// without OMP_WAIT_POLICY and GOMP_SPINCOUNT, so that the program starts itself again as a user's run does.
// Returns the exit status (128 + the signal for a process ended by one).
inline int LaunchProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& directory, const LaunchOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string console = directory + "/console.txt";
  // The child of a process with threads calls only async-signal-safe functions: the environment is made
  // here.
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("OMP_WAIT_POLICY=", 0) != 0 && v.rfind("GOMP_SPINCOUNT=", 0) != 0) variables.push_back(v);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Closed on the exec: its end tells that the program runs (the child's own signal state is gone).
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(started[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, s == options.ignored ? SIG_IGN : SIG_DFL);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
    for (int fd = 0; fd <= 2; ++fd)
      if (options.closedDescriptors & (1 << fd)) ::close(fd);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(started[1]);
  char byte;
  while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  if (options.signal != 0) {
    // Until the program's start: it holds or handles the signal, or SIGTERM when the signal is one it was
    // started with ignored (a bound only against a program that never gets there).
    const int sign = options.signal == options.ignored ? SIGTERM : options.signal;
    for (int i = 0; i < 600000 && !HoldsOrHandles(pid, sign); ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
      ::usleep(100);
    }
    if (options.millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.millis));
    ::kill(pid, options.signal);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The last moment of the sweeps of a stop signal, in milliseconds from the program's start. The steps repeat
// one path: an optimised program is in them after some tens of milliseconds, and the sweep's two seconds
// land in their every part. Under the sanitizers the restart and the set-up take about half a second, and
// the sweep ends after a second (a run costs the sanitizer build's processor time up to its signal: the
// four sweeps to two seconds took a fifth of the sanitizer suite).
inline constexpr int kSweepLastMillis = UnderSanitizers(1000, 2000);
// The time between two moments of a sweep. Every run of a sweep costs the sanitizer build the program's
// restart, its set-up and its steps up to the moment: there the moments lie twice as far apart.
inline constexpr int kSweepStepMillis = UnderSanitizers(100, 50);

// The moments of a sweep: every `step` milliseconds from 0 to `last` for each signal of `each`, and
// the moments `few` for each signal of `some`.
struct SignalMoment {
  int signal;
  int millis;
};
inline std::vector<SignalMoment> SweepMoments(const std::vector<int>& each, int step, int last,
                                              const std::vector<int>& some, const std::vector<int>& few) {
  std::vector<SignalMoment> moments;
  for (int s : each)
    for (int ms = 0; ms <= last; ms += step) moments.push_back({s, ms});
  for (int s : some)
    for (int ms : few) moments.push_back({s, ms});
  return moments;
}

// What a run that received a signal left: its status, the first two lines of its status file, whether
// its diagnostics file is well-formed, and the end of its console.
struct SignalledRun {
  SignalMoment moment;
  int status = -1;
  std::string state;
  bool wellFormed = false;
  std::string consoleEnd;
};

// Runs the `moments` in `copies` copies of a basin at once (each made by `prepare` in a scratch directory of
// its own and run once per moment given to it, its status file `statusFile` and diagnostics file removed
// before each run).
template <class Copy>
std::vector<SignalledRun> RunSweep(const std::vector<SignalMoment>& moments, int copies,
                                   const std::string& program, const std::vector<std::string>& args,
                                   const std::string& statusFile, void (*prepare)(Copy&)) {
  std::vector<SignalledRun> runs(moments.size());
  std::vector<std::thread> workers;
  for (int w = 0; w < copies; ++w)
    workers.emplace_back([&, w] {
      Copy copy;
      prepare(copy);
      const std::string dir = copy.dir.path();
      for (size_t k = size_t(w); k < moments.size(); k += size_t(copies)) {
        std::remove((dir + "/" + statusFile).c_str());
        std::remove((dir + "/Tavrel_Diag.xml").c_str());
        SignalledRun& r = runs[k];
        r.moment = moments[k];
        r.status = LaunchProgram(program, args, dir, {moments[k].signal, moments[k].millis, 0, 0});
        const auto lines = Lines(ReadFile(dir + "/" + statusFile));
        r.state = lines.size() >= 2 ? lines[0] + "\n" + lines[1] : "";
        r.wellFormed = copy.WellFormed();
        const std::string console = ReadFile(dir + "/console.txt");
        r.consoleEnd = console.substr(console.size() > 1500 ? console.size() - 1500 : 0);
      }
    });
  for (std::thread& t : workers) t.join();
  return runs;
}

// Every run of a sweep ended as "cancel now" does, whatever the moment: the status of its signal (98 for a
// Ctrl-C, whose menu nobody can answer), "cancelled" in its status file and a well-formed diagnostics file.
inline void ExpectEveryRunCancelled(const std::vector<SignalledRun>& runs) {
  for (const SignalledRun& r : runs) {
    SCOPED_TRACE("signal " + std::to_string(r.moment.signal) + " at " + std::to_string(r.moment.millis) + " ms");
    const int status = r.moment.signal == SIGINT ? 98 : 128 + r.moment.signal;
    EXPECT_EQ(r.status, status) << r.consoleEnd;
    EXPECT_EQ(r.state, "cancelled\nexit status " + std::to_string(status));
    EXPECT_TRUE(r.wellFormed) << r.consoleEnd;
  }
}

// The files of a folder by name, with their content.
inline std::map<std::string, std::string> FolderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path().string());
  return files;
}

// A diagnostics file without the times of its start and end, and without what each report of the steps
// says of their wall clock (the slowest step and its work are the slowest by the clock).
inline std::string WithoutTimes(std::string xml) {
  for (const std::string mark : {"Tavrel start at ", "Tavrel finished at "}) {
    const size_t at = xml.find(mark);
    if (at != std::string::npos) xml.replace(at + mark.size(), 19, "<time>");
  }
  for (const auto& [mark, kept] : {std::pair{" steps, the median ", " steps<times>"}, std::pair{" h took ", " h<times>"}})
    for (size_t at = xml.find(mark); at != std::string::npos; at = xml.find(mark, at + 1))
      xml.replace(at, xml.find('"', at) - at, kept);
  return xml;
}

// Standard streams closed at the start, and a SIGHUP the program was started with ignored (nohup) and then
// sent: each run must write what a plain one writes.
inline const std::vector<std::pair<const char*, LaunchOptions>> kClosedStreamsAndAnIgnoredHangup = {
    {"standard output closed", {0, 0, 0, 1 << 1}},
    {"standard output and error closed", {0, 0, 0, 1 << 1 | 1 << 2}},
    {"every standard stream closed", {0, 0, 0, 1 | 1 << 1 | 1 << 2}},
    {"SIGHUP ignored at the start", {SIGHUP, 0, SIGHUP, 0}}};

// Runs `control` in `copy` as it is and then as each of `launches` (no signal, or one sent at once), each
// into an emptied output folder: every one ends normally and writes the same output folder byte for byte
// and the same diagnostics file but for its times (console lines landed in it as text between its
// entries, which left it well-formed).
template <class Copy>
void ExpectSameRunAsAPlainOne(const Copy& copy, const std::string& control,
                              const std::vector<std::pair<const char*, LaunchOptions>>& launches) {
  const std::string dir = copy.dir.path();
  const std::string output = dir + "/" + ExampleOutputFolder(copy.control);
  auto launch = [&](const LaunchOptions& options) {
    std::filesystem::remove_all(output);
    std::filesystem::create_directory(output);
    std::remove((dir + "/Tavrel_Diag.xml").c_str());
    const int status = LaunchProgram(copy.program, {control}, dir, options);
    EXPECT_EQ(status, 0) << ReadFile(dir + "/console.txt");
    EXPECT_TRUE(copy.WellFormed());
    auto files = FolderFiles(output);
    files["(diagnostics)"] = WithoutTimes(ReadFile(dir + "/Tavrel_Diag.xml"));
    return files;
  };
  const auto plain = launch({});
  ASSERT_EQ(plain.at("Tavrel_Run.status").rfind("finished\nexit status 0\n", 0), 0u);
  for (const auto& [what, options] : launches) {
    SCOPED_TRACE(what);
    const auto files = launch(options);
    EXPECT_EQ(files.at("(diagnostics)"), plain.at("(diagnostics)"));
    EXPECT_TRUE(files == plain);  // the whole folder (the diagnostics file is shown above)
  }
}

}  // namespace testutil
