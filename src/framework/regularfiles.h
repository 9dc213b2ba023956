// How a run opens and makes its files, below its claims: only regular files (and /dev/null), never waiting
// in open, one translation of std::fopen's modes, one way to make a file anew and one name for what a file
// is when it is none a run uses. Every opening here says why it failed (OpenFailure).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// Only regular files are read and written (and /dev/null): a FIFO would hold the run in open until another
// process opened its other end, a folder or a device gives no file's bytes. What `path` is when it is none
// of these ("a FIFO", "a socket", "a device", "a folder"); null for a regular file, /dev/null, a file that
// does not exist and, with `devices` (a model used on its own, outside a run), a character device.
// Neither form ever opens the file, so a FIFO cannot hold the check.
const char* NotRegularFile(const std::string& path, bool devices = false);
const char* NotRegularFile(const struct stat& st, bool devices = false);

// std::fopen's modes and result, but never waiting in open (the file is opened non-blocking and its type
// checked with fstat before a byte is read or written, or, for "w", before it is emptied): a file that is
// no regular file is not opened (in a run; a model used on its own also opens a character device). On
// failure null, and OpenFailure() says why.
std::FILE* OpenRegularFile(const std::string& path, const char* mode);
// A file the run reads: OpenRegularFile for reading.
std::FILE* OpenInputFile(const std::string& path, const char* mode = "rb");
// Why the last OpenRegularFile, OpenInputFile or OpenOutputFile of this thread failed: the system's own
// reason ("No space left on device") or what the file is ("a FIFO, not a regular file").
const std::string& OpenFailure();
// Whether the last OpenOutputFile of this thread that failed found under the name of an output of the
// run another file than the one the set-up claimed (a link or a file put there, the file removed, or its
// folder renamed or replaced): the write error (18) of that file, whatever a failed open of it would end
// the run with.
bool NotTheClaimedFile();

namespace files {

// What stands under a name, as an entry names it: "a symbolic link", "a folder", "a FIFO", "a socket",
// "a device" (/dev/null too), "a regular file".
const char* KindOf(const struct stat& st);
bool IsDevNull(const struct stat& st);
// Whether `path` leads to /dev/null, which discards what is written into it. Every name a run forms from
// such a name (a dated grid, a sum, the state file's process suffix and the grids beside it, a temporary)
// is that name itself: what a user discards is discarded whole, and nothing is ever made in /dev.
bool IsNullDevice(const std::string& path);

// The stream of /dev/null under the name `path` of an output the set-up found leading there (its writes are
// discarded): opened as `mode` asks (std::fopen's modes) without making or cutting anything, and
// only while the name still leads to /dev/null. Whatever else stands under it since (another file, a link
// to one, a FIFO, or nothing) is never written: null then, with NotTheClaimedFile() and OpenFailure()
// saying what stands there.
std::FILE* OpenNullDevice(const std::string& path, const char* mode);

// open(2)'s access flags of a std::fopen mode ("r", "w", "a", with "+", "b", "t"): the access, and
// O_APPEND for "a"; nothing is created or cut. -1 for a mode that is none.
int AccessOf(const char* mode);

// The one way a run makes a file anew: `name` relative to the folder `folder` (a descriptor, or AT_FDCWD),
// O_CREAT | O_EXCL | O_NOFOLLOW, so that whatever stands under the name (a link too) makes it fail with
// EEXIST and is never opened. `access` from AccessOf; never waits (O_NONBLOCK is cleared again).
int MakeNewFile(int folder, const std::string& name, int access);

// The folder part of a name ("." for a name without one) and its last component.
std::string FolderOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// The thread's reason of a failed opening, as OpenFailure and NotTheClaimedFile give it back.
void NoteFailure(int error, const std::string& reason = std::string());
void NoteNotRegular(const char* kind, int error);
// An opening refused because another file than the claimed one stands under the name (or its folder moved).
void NoteRefusal(const std::string& reason, int error);

// A descriptor of a regular file (or /dev/null) opened as `mode` asks, without cutting it and without
// waiting in open, `name` relative to `folder` (a descriptor or AT_FDCWD); `noFollow`: never through a
// link under the name. -1 with OpenFailure saying why not. Blocking once opened.
int OpenRegularDescriptor(int folder, const std::string& name, const char* mode, bool noFollow = false);

// A descriptor opened without waiting becomes blocking again.
void Blocking(int fd);

// The stream of the descriptor `fd` in `mode` (std::fopen's modes), the file emptied first where `empty`:
// null when that fails, the descriptor closed and OpenFailure saying why.
std::FILE* StreamOf(int fd, const char* mode, bool empty);

// Whether `length` bytes can be written into the file `fd` at `start`: 0, or the reason why not. A write
// beyond the process's file size limit would fail; the space is reserved (without changing the file's
// length), so that a full disk shows here. A file system that cannot reserve space says nothing then.
int Reserve(int fd, off_t start, off_t length);

}  // namespace files
