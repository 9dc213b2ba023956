// Runs a program as a child process with its own working directory, optional standard input text (its
// standard input ends after it, as a batch job's does), and captures its standard output; optionally sends
// a signal (SIGINT unless another is named) once a given text has appeared on its output, hands the
// child's process id to another thread (which may have to stop a child that waits forever), sets
// variables ("NAME=value") in the child's environment, and calls `inChild` in the child before the program
// starts (an exit there ends the child with its status). RunThroughMenu holds a run in its Ctrl-C menu
// while the test changes its files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

struct ProcessResult {
  int exitCode = -1;  // the exit status (0..255), or 128 + signal when killed by a signal
  std::string output;
};

namespace detail {

// A child running `program` in `workingDirectory`, its output (both streams) on one pipe and its standard
// input on another; pid -1 when it could not be started.
struct Child {
  pid_t pid = -1;
  int out = -1, in = -1;
};

inline Child StartChild(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingDirectory, const std::vector<std::string>& environment,
                        const std::function<void()>& inChild) {
  int out[2], in[2];
  if (pipe(out) != 0) return {};
  if (pipe(in) != 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    dup2(in[0], 0);
    close(out[0]);
    close(in[1]);
    if (chdir(workingDirectory.c_str()) != 0) _exit(127);
    for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
    if (inChild) inChild();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  return {pid, out[0], in[1]};
}

// Collects the child's output until it closes it, calling `seen` after every look at it (at least every
// 100 ms), then waits for the child: its output and its exit status.
inline ProcessResult FinishChild(const Child& child, const std::function<void(const std::string&)>& seen) {
  ProcessResult result;
  char buffer[4096];
  for (;;) {
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(child.out, buffer, sizeof buffer);
      if (n <= 0) break;
      result.output.append(buffer, size_t(n));
    }
    seen(result.output);
  }
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace detail

inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workingDirectory, const std::string& input = "",
                                const std::string& interruptAfter = "", int interrupts = 1,
                                std::atomic<int>* startedPid = nullptr, int signalNumber = SIGINT,
                                const std::vector<std::string>& environment = {},
                                const std::function<void()>& inChild = {}) {
  const detail::Child child = detail::StartChild(program, args, workingDirectory, environment, inChild);
  if (child.pid < 0) return {};
  if (startedPid) startedPid->store(int(child.pid));
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = write(child.in, input.data(), input.size());
  }
  close(child.in);
  int sent = 0;
  return detail::FinishChild(child, [&](const std::string& output) {
    if (!interruptAfter.empty() && sent < interrupts && output.find(interruptAfter) != std::string::npos) {
      kill(child.pid, signalNumber);
      ++sent;
    }
  });
}

// Runs `program` with standard input open, sends SIGINT once `interruptAfter` has appeared on its output,
// and once its Ctrl-C menu (`menu`) has appeared calls `atMenu` with the child's process id (to set its
// limits, say) and answers `answer`: the program waits in its menu meanwhile, so `atMenu` acts at a known
// moment of the run however busy the machine is. `inChild` as for RunProcess.
inline ProcessResult RunThroughMenu(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workingDirectory, const std::string& interruptAfter,
                                    const std::string& menu, const std::function<void(pid_t)>& atMenu,
                                    const std::string& answer, const std::vector<std::string>& environment = {},
                                    const std::function<void()>& inChild = {}) {
  const detail::Child child = detail::StartChild(program, args, workingDirectory, environment, inChild);
  if (child.pid < 0) return {};
  bool sent = false, answered = false;
  ProcessResult result = detail::FinishChild(child, [&](const std::string& output) {
    if (!sent && output.find(interruptAfter) != std::string::npos) {
      kill(child.pid, SIGINT);
      sent = true;
    }
    if (sent && !answered && output.find(menu) != std::string::npos) {
      atMenu(child.pid);
      [[maybe_unused]] const ssize_t n = write(child.in, answer.data(), answer.size());
      close(child.in);
      answered = true;
    }
  });
  if (!answered) close(child.in);
  return result;
}

// The same with an `atMenu` that needs no process id.
inline ProcessResult RunThroughMenu(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workingDirectory, const std::string& interruptAfter,
                                    const std::string& menu, const std::function<void()>& atMenu,
                                    const std::string& answer, const std::vector<std::string>& environment = {},
                                    const std::function<void()>& inChild = {}) {
  return RunThroughMenu(program, args, workingDirectory, interruptAfter, menu,
                        std::function<void(pid_t)>([&](pid_t) { atMenu(); }), answer, environment, inChild);
}

}  // namespace testutil
