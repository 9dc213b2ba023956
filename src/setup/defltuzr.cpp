#include "setup/defltuzr.h"

#include <cstdio>
#include <exception>

#include "framework/diaglog.h"

defaultini::defaultini(int32_t* error, DiagnosticsLog* logIn, const char* controlFilePathIn, void* statistics,
                       int32_t capacity, int32_t kind, GridEntry* gridRegistry)
    : modelobject(logIn, controlFilePathIn, 0, false, false, "", "") {
  int code = 0;
  CaptureFailure(code, log, moduleName, [&] {
    moduleName = "defaults";
    *log << "DEBUG: file " << "defltuzr" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    registry = gridRegistry;
    statisticsRegistry = statistics;
    statisticsCapacity = capacity;
    soilModelKind = kind;
    pathCopy.reserve(kMaxLine + 1);
    layerGrids.assign(1, nullptr);
    setupState = 0;
  });
  if (error) *error = code;
}

defaultini::~defaultini() {
  // A handle left open by a failed step is closed here; the run has ended with that failure already.
  DropControlFile();
  // Stacks of the land-use parameter grids that were not released (a set-up that failed on the way).
  for (const auto& s : landuseGrids.ownedStacks) FreeMatrix3D(s.stack, s.firstRow, s.lastRow);
  landuseGrids.ownedStacks.clear();
  // What a run that ended early did not release through DeleteModule.
  ReleaseOwned();
}
