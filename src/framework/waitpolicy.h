// How the threads of a team wait for work. The OpenMP runtime's default (libgomp: spin some 300000 times
// before sleeping) lets every waiting thread keep a core busy between the loops of a step: beside other
// work those spinning threads take the cores the working ones need, and a run on a busy machine took 61
// times as long as on an idle one. Threads that sleep while they wait leave the cores to whoever works, so
// that load beside a run slows it about in proportion to the cores the load takes.
#pragma once

#include <string>

namespace parallel {

// Called at the start of a program's main (StartProcess, with the stop signals held across the restart; in
// a benchmark, in a constructor before main): when neither
// OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set, the process executes its own program again (the same process,
// the same arguments) with OMP_WAIT_POLICY=PASSIVE. The runtime reads its environment once, when it is
// loaded, before main runs, so a variable set later would not reach it. A variable the user set is left
// alone. When the program cannot be executed again (no /proc), the process goes on with the runtime's
// default, and WaitPolicyText says so.
void ChooseWaitPolicy(char** argv);

// The wait policy the runtime read, for the log: "OMP_WAIT_POLICY=PASSIVE", "OMP_WAIT_POLICY unset,
// GOMP_SPINCOUNT=1000", ...
std::string WaitPolicyText();

}  // namespace parallel
