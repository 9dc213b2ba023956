// The lock of a folder a run writes into: the file "Tavrel_Run.lock" in it, locked (flock, exclusive) by
// one run at a time from the moment the run knows it writes there until it ends. The kernel releases the
// lock of a process that dies, so a killed run never leaves a folder held. While it holds the lock, a run
// keeps its process number and its control file in the file, so that a run refused there can say which
// run holds the folder; the file is emptied again when the lock is released.
//
// The lock is taken before the run has checked its other files, so it is opened only as a regular file of
// its own: never through a symlink, never as a hard link of another file (a grid, a table), and only a
// file that is empty or holds a lock's text is ever written or emptied: a file of another kind under the
// name (a user's file the run reads, say) is locked as it is and left byte for byte.
#pragma once

#include <string>

namespace folderlock {

inline constexpr const char* kName = "Tavrel_Run.lock";

enum class Outcome {
  Taken,       // `fd` holds the lock
  HeldByOther, // another process holds it; `holder` names that run when its lock file says so
  NotMade,     // the lock file neither exists nor can be made (a folder no run can write into); no fd
  Failed,      // any other failure; `error` is its errno, `holder` what the file is when it is none a lock
               // may be ("a symbolic link", "a hard link of another file", "a FIFO", ...)
};

struct Result {
  Outcome outcome = Outcome::Failed;
  int fd = -1;
  int error = 0;
  std::string holder;
};

// Takes the lock of `lockPath` without waiting, and on success writes `runText` into the file.
Result Take(const std::string& lockPath, const std::string& runText);
// The same for the lock `name` of the folder `folder` (a descriptor the run holds, or AT_FDCWD): the lock is
// taken in that folder whatever stands under its name since.
Result TakeIn(int folder, const std::string& name, const std::string& runText);
// Empties the file (it names a run that has ended) and releases the lock.
void Release(int& fd);

// Why a lock file that cannot be opened for want of permission (a lock file another user's run left,
// mode 0600) holds nobody up for long: the text after "cannot be opened (Permission denied): ", naming the
// process that holds the lock now, or saying that none does and that the file may be removed.
std::string DeniedText(const std::string& lockPath);
std::string DeniedText(int folder, const std::string& name);

// What a run writes into the locks it holds: its process number and its control file.
std::string RunText(const std::string& controlFile);
// The holder named by the text of a lock file ("the run of basin.ctl, process 4711"); empty when the text
// names none.
std::string HolderOf(const std::string& lockText);

// The text of a name on one line of a file that is read line by line: a backslash is doubled, and a line
// end or a carriage return inside the name is written as \n or \r, so that a name never splits a line.
std::string OneLine(const std::string& name);

}  // namespace folderlock
