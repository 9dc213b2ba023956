// Every file of a folder tree with its bytes, to show that a run left the files it does not own as they
// were: a run refused at set-up leaves every input and every file of an earlier run byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testutil.h"

namespace testutil {

// Every file under `root` with its bytes (a symlink by its target), but those a refused run writes by
// design: its diagnostics file, the status file and the lock of the output folder, and the compiled
// control file it reads its sections from.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  fs::path base(root);
  if (!base.has_filename()) base = base.parent_path();  // "folder/"
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    const std::string name = e.path().filename().string();
    if (name == "Tavrel_Diag.xml" || name == "Tavrel_Run.status" || name == "Tavrel_Run.lock" ||
        name.ends_with(".$$$"))
      continue;
    // By the name under the root, not where it leads: fs::relative would resolve a symlink, and its entry
    // would take the place of the file it leads to.
    const std::string relative = e.path().lexically_relative(base).string();
    if (e.is_symlink()) files[relative] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) files[relative] = ReadFile(e.path().string());
  }
  return files;
}

inline void ExpectSameFiles(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  for (const auto& [name, bytes] : before) {
    const auto it = after.find(name);
    if (it == after.end()) ADD_FAILURE() << name << " is gone";
    else if (it->second != bytes) ADD_FAILURE() << name << " changed";
  }
  for (const auto& [name, bytes] : after)
    if (!before.count(name)) ADD_FAILURE() << name << " is new";
}

}  // namespace testutil
