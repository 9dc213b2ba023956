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

inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workingDirectory, const std::string& input = "",
                                const std::string& interruptAfter = "", int interrupts = 1,
                                std::atomic<int>* startedPid = nullptr, int signalNumber = SIGINT,
                                const std::vector<std::string>& environment = {},
                                const std::function<void()>& inChild = {}) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return {};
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
  if (startedPid) startedPid->store(int(pid));
  close(out[1]);
  close(in[0]);
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = write(in[1], input.data(), input.size());
  }
  close(in[1]);
  ProcessResult result;
  int sent = 0;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.output.append(buffer, size_t(n));
    }
    if (!interruptAfter.empty() && sent < interrupts &&
        result.output.find(interruptAfter) != std::string::npos) {
      kill(pid, signalNumber);
      ++sent;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Runs `program` with standard input open, sends SIGINT once `interruptAfter` has appeared on its output,
// and once its Ctrl-C menu (`menu`) has appeared calls `atMenu` and answers `answer`: the program waits in
// its menu meanwhile, so `atMenu` acts at a known moment of the run however busy the machine is.
inline ProcessResult RunThroughMenu(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workingDirectory, const std::string& interruptAfter,
                                    const std::string& menu, const std::function<void()>& atMenu,
                                    const std::string& answer, const std::vector<std::string>& environment = {}) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    dup2(in[0], 0);
    close(out[0]);
    close(in[1]);
    if (chdir(workingDirectory.c_str()) != 0) _exit(127);
    for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  ProcessResult result;
  bool sent = false, answered = false;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.output.append(buffer, size_t(n));
    }
    if (!sent && result.output.find(interruptAfter) != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
    if (sent && !answered && result.output.find(menu) != std::string::npos) {
      atMenu();
      [[maybe_unused]] const ssize_t n = write(in[1], answer.data(), answer.size());
      close(in[1]);
      answered = true;
    }
  }
  if (!answered) close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testutil
