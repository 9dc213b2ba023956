// A reader of the set-up that opens the control file for itself: the object's handle (which the section
// search uses) points at the new file for the scope, and whatever handle the caller held comes back at
// the end. Close() reports a failed close; leaving the scope by an exception closes quietly.
#pragma once

#include <cstdio>
#include <string>

#include "framework/diaglog.h"
#include "framework/modelobject.h"

class OwnControlFile {
public:
  OwnControlFile(modelobject& owner, const char* openFailureText)
      : owner_(owner), path_(owner.controlFilePath), saved_(owner.controlFile) {
    owner_.controlFile = std::fopen(path_.c_str(), "r");
    if (!owner_.controlFile) {
      owner_.controlFile = saved_;
      ThrowFatal(owner_.log, 28, openFailureText, path_);
    }
  }
  ~OwnControlFile() {
    if (open_ && owner_.controlFile) std::fclose(owner_.controlFile);
    owner_.controlFile = saved_;
  }
  OwnControlFile(const OwnControlFile&) = delete;
  OwnControlFile& operator=(const OwnControlFile&) = delete;

  FILE* get() const { return owner_.controlFile; }
  void Close() {
    FILE* f = owner_.controlFile;
    owner_.controlFile = saved_;
    open_ = false;
    if (std::fclose(f) != 0) ThrowFatal(owner_.log, 11, "FATAL: error closing ", path_);
  }

private:
  modelobject& owner_;
  std::string path_;
  FILE* saved_;
  bool open_ = true;
};
