// The codes with which a run ends over its files, each named here once: every place that refuses a file
// for one of these reasons raises the same code.
#pragma once

// An output, a log, the status file or a lock that cannot be opened or written, or a folder the run must
// make new files in and cannot (read-only, no inode or no space left).
inline constexpr int kCannotWriteCode = 65;
// A folder the run would write into that another run holds (its lock file is locked).
inline constexpr int kFolderHeldCode = 68;
// A file the run will not use as it is named: an output that is an input of the run or another of its
// outputs, two tables in one file, an invalid name of a statistics file, a file that is no regular file,
// or a file of the run's own (its lock) that is a link.
inline constexpr int kRefusedFileCode = 103;
