// The end state of a run (the grids of the end of the run, the state file and the grids beside it): whole
// or absent, and put in place only over what the set-up found under its names.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "framework/diaglog.h"
#include "framework/runfiles.h"

RunFiles::EndStateScope::EndStateScope() : files_(RunFiles::Current()) {
  if (files_) ++files_->endStateDepth_;
}

RunFiles::EndStateScope::~EndStateScope() {
  if (files_) --files_->endStateDepth_;
}

void RunFiles::CommitEndState() {
  // In the order they were made; a rename within one folder is one step of the file system.
  std::vector<TemporaryFile> files;
  files.swap(endState_);
  // The rename takes away what stands under the name: only what the run claimed there (an earlier run's
  // file, or nothing). A link, another file or a folder put there while the run went on, also under a name
  // the run forms only in its last step, is left as it is, and none of the end state is put in place; so
  // is every file of a folder renamed or replaced since the set-up.
  std::vector<bool> nothingHeld(files.size(), true);
  for (size_t i = 0; i < files.size(); ++i) {
    const TemporaryFile& file = files[i];
    std::string refused;
    const HeldFolder* folder = AcceptedFolderOf(file.Path(), refused);
    bool nothing = true;
    std::optional<std::string> put;
    if (!refused.empty()) put = refused;
    else if (folder) put = names_.PutSince(*folder, files::BaseNameOf(file.Path()), nothing);
    nothingHeld[i] = nothing;
    if (put) {
      for (TemporaryFile& f : files) f.Discard();
      ThrowFatal(log_, 18, "FATAL: write error ", file.Path(), ": ", *put);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // Where the name held nothing, nothing may stand there as the file is put in place (a file put there
    // after the look above stays).
    if (files[i].PutInPlace(!nothingHeld[i])) continue;
    const int error = errno;
    const std::string reason = OpenFailure();
    const bool put = NotTheClaimedFile();
    // Half of this end state beside half of an earlier one would start the next run from a state no run
    // ended with: the files already put in place go again, so that a warm start from the folder misses a
    // file and says so.
    for (size_t j = 0; j < i; ++j) Remove(files[j].Path());
    for (size_t j = i; j < files.size(); ++j) files[j].Discard();
    if (put)
      ThrowFatal(log_, 18, "FATAL: write error ", files[i].Path(), ": ", reason,
                 "; the files of the end state put in place before it are removed");
    ThrowFatal(log_, 18, "FATAL: write error: the file ", files[i].Path(), " of the end state cannot be put in place (",
               std::strerror(error), "); the files of the end state put in place before it are removed");
  }
}

void RunFiles::DiscardEndState() {
  for (TemporaryFile& file : endState_) file.Discard();
  endState_.clear();
}
