#include "framework/waitpolicy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace parallel {

namespace {
// The error of a restart that failed, 0 when none was tried or it succeeded (a failed one returns).
int restartError = 0;
}  // namespace

void ChooseWaitPolicy(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || !argv || !argv[0]) return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  // /proc/self/exe is the program itself, wherever it was started from; argv[0] keeps its name.
  execv("/proc/self/exe", argv);
  restartError = errno;
  unsetenv("OMP_WAIT_POLICY");  // the runtime of this process has its default: the log must not say PASSIVE
}

std::string WaitPolicyText() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spins = std::getenv("GOMP_SPINCOUNT");
  std::string text = policy ? std::string("OMP_WAIT_POLICY=") + policy : std::string("OMP_WAIT_POLICY unset");
  if (spins) text += std::string(", GOMP_SPINCOUNT=") + spins;
  if (restartError != 0)
    text += std::string(" (the program could not start itself again with OMP_WAIT_POLICY=PASSIVE: ") +
            std::strerror(restartError) + "; waiting threads spin)";
  return text;
}

}  // namespace parallel
