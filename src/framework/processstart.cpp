#include "framework/processstart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/signals.h"
#include "framework/waitpolicy.h"

void OpenClosedStandardStreams() {
  // In descriptor order: open returns the lowest free descriptor, which is then the one closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // Without /dev/null (a bare chroot) the descriptor stays closed: nothing better is at hand.
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

void StartProcess(char** argv) {
  OpenClosedStandardStreams();
  HoldStopSignals();
  parallel::ChooseWaitPolicy(argv);
  InstallSignalHandlers();
}
