// The example basin's basin.ctl run as it is by tavrelrzo, once per test program and number of threads, for
// the tests that only look at what such a run leaves: a run of the example costs seconds, and several tests
// read the same one (its outputs, its console, its status and diagnostics files).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "examplecopy.h"
#include "process.h"

namespace testutil {

struct SharedExampleRun {
  ExampleCopy copy{TAVRELRZO, "basin.ctl"};  // the folder the run worked in, kept to the end of the program
  ProcessResult result;
  std::map<std::string, std::string> outputs;  // every file of the output folder by name, with its content
};

// The run on `threads` threads (every loop on a team of that many, parallelteams.cpp), made at the first
// call for that number.
inline const SharedExampleRun& ExampleRunOn(int threads) {
  static std::map<int, std::unique_ptr<SharedExampleRun>> runs;
  std::unique_ptr<SharedExampleRun>& run = runs[threads];
  if (!run) {
    run = std::make_unique<SharedExampleRun>();
    run->result = RunProcess(run->copy.program, {run->copy.control}, run->copy.dir.path(), "", "", 1, nullptr, SIGINT,
                             {"OMP_NUM_THREADS=" + std::to_string(threads)});
    for (const auto& e : std::filesystem::directory_iterator(run->copy.dir.file("output")))
      run->outputs[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return *run;
}

}  // namespace testutil
