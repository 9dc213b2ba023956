// How a program's OpenMP threads wait: chosen by the program when the user set nothing, left alone when the
// user did. Read from what the program writes after its banner and from the OpenMP runtime itself
// (OMP_DISPLAY_ENV=verbose makes libgomp write the settings it read when it was loaded), never by timing.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "process.h"
#include "testutil.h"

namespace testutil {

// The value libgomp reported last for `setting` ("  GOMP_SPINCOUNT = '0'"): a program that starts itself
// again reports twice, and the second report is the runtime the run has.
inline std::string LastRuntimeSetting(const std::string& output, const std::string& setting) {
  const std::string head = "  " + setting + " = '";
  const size_t at = output.rfind(head);
  if (at == std::string::npos) return "(not reported)";
  const size_t begin = at + head.size();
  return output.substr(begin, output.find('\'', begin) - begin);
}

// Runs `program` without arguments (the usage text, exit status 2) in each environment.
inline void CheckWaitPolicy(const std::string& program) {
  struct Case {
    std::vector<std::string> environment;  // "NAME" alone removes NAME
    std::string logged;                    // what the program writes after its banner
    std::string policy, spinCount;         // what libgomp read
  };
  const Case cases[] = {
      {{"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}, "OMP_WAIT_POLICY=PASSIVE; a loop takes one thread per ", "PASSIVE", "0"},
      {{"OMP_WAIT_POLICY=active", "GOMP_SPINCOUNT"}, "OMP_WAIT_POLICY=active; a loop takes one thread per ", "ACTIVE",
       "30000000000"},
      {{"OMP_WAIT_POLICY", "GOMP_SPINCOUNT=1000"},
       "OMP_WAIT_POLICY unset, GOMP_SPINCOUNT=1000; a loop takes one thread per ", "PASSIVE", "1000"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    std::vector<std::string> environment = c.environment;
    environment.push_back("OMP_DISPLAY_ENV=verbose");
    environment.push_back("OMP_NUM_THREADS=3");
    const ProcessResult p = RunProcess(program, {}, dir.path(), "", "", 1, nullptr, SIGINT, environment);
    EXPECT_EQ(p.exitCode, 2) << p.output;
    EXPECT_NE(p.output.find("\nOpenMP: at most 3 threads, " + c.logged), std::string::npos) << p.output;
    EXPECT_EQ(LastRuntimeSetting(p.output, "OMP_WAIT_POLICY"), c.policy) << p.output;
    EXPECT_EQ(LastRuntimeSetting(p.output, "GOMP_SPINCOUNT"), c.spinCount) << p.output;
  }
}

}  // namespace testutil
