/*
 * Finds a soil column that has left its expected range, saves its state and puts bad values back.
 * CheckSoilColumn yields the events that steer both the file name and RepairSoilColumn, while
 * SoilDumpAfterEvent picks the follow-up from the options and the event count. The binary format
 * lives in the Sequence template alone, which the writer runs over a byte buffer and the reader
 * over an open file. That format carries no sizes or tags, so a record must be constructed with
 * the file's layout before it is read.
 */
#include "unsatzone/soildump.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "framework/runfiles.h"

namespace {

constexpr double kNodataMarker = -9998.9;  // values at or below it stand for an empty layer
constexpr double kMaxTemperature = 70;      // degrees C
constexpr double kExtremeMargin = 0.001;

// Gathers plain values in native byte order, the bytes of the file.
struct BinaryOut {
  std::string bytes;
  void Put(const void* data, size_t size) {
    // The data pointer of an empty vector may be null, as for landuse without vegetation layers,
    // so size 0 is skipped.
    if (size > 0) bytes.append(static_cast<const char*>(data), size);
  }
  void operator()(const double& v) { Put(&v, sizeof v); }
  void operator()(const int32_t& v) { Put(&v, sizeof v); }
  void operator()(const std::vector<double>& v) { Put(v.data(), v.size() * sizeof(double)); }
};

struct BinaryIn {
  std::FILE* f;
  // Once a read fails, the short-circuit skips all later reads, and the fields after it keep the
  // values they had.
  bool ok = true;
  void operator()(double& v) { ok = ok && std::fread(&v, sizeof v, 1, f) == 1; }
  void operator()(int32_t& v) { ok = ok && std::fread(&v, sizeof v, 1, f) == 1; }
  void operator()(std::vector<double>& v) {
    ok = ok && (v.empty() || std::fread(v.data(), sizeof(double), v.size(), f) == v.size());
  }
};

// The record in file order, for writing and reading alike.
template <class Io, class R>
void Sequence(Io& io, R& r) {
  // The order and types of these calls are the file format; a change makes existing dumps
  // unreadable or shifts their values. With S = 0, N = 10, V = 1 and neither heat nor layered
  // snow, the 14 column blocks of 11 doubles take 1232 bytes and the whole file 1324.
  io(r.rootLayer);
  io(r.meanSuction);
  io(r.inputFlux);
  io(r.baseflow);
  io(r.realTranspiration);
  for (auto& b : r.column) io(b);
  if (r.layout.heat) {
    for (auto& b : r.heatColumn) io(b);
    io(r.heatStepSeconds);
  }
  if (r.layout.layeredSnow) {
    for (auto& b : r.snow) io(b);
    io(r.upperIndexSnow);
    io(r.snowStorageSolid);
    io(r.snowStorageLiquid);
    io(r.snowStorageTotal);
  }
  io(r.soilType);
  io(r.landuse);
  io(r.hour);
  io(r.day);
  io(r.month);
  io(r.year);
  io(r.waterSubsteps);
  io(r.dt);
  io(r.top);
  if (r.layout.heat) {
    io(r.heatSteps);
    io(r.heatPerWater);
    io(r.airTemperature);
    io(r.surfaceTemperature);
  }
}

// Whether v lies more than the margin above (sign 1) or below (sign -1) every one of the bounds.
bool Beyond(double v, const double* bounds, int n, double sign) {
  // The sign folds both directions into one test. Against bounds 4 and 4.9 a value of 5 is beyond;
  // against 4 and 4.9995 it is not, since 0.0005 lies within the margin. A NaN on either side
  // gives false.
  for (int i = 0; i < n; ++i)
    if (!(sign * (v - bounds[i]) > kExtremeMargin)) return false;
  return true;
}

bool LocalExtreme(double v, const double* bounds, int n) { return Beyond(v, bounds, n, 1) || Beyond(v, bounds, n, -1); }

}  // namespace

// Blocks of an option that is off stay empty, and Sequence skips them by the same flags, so the
// layout must not change after construction.
SoilDumpRecord::SoilDumpRecord(const SoilDumpLayout& l) : layout(l) {
  realTranspiration.assign(size_t(l.vegLayers + 1), 0.0);
  for (auto& b : column) b.assign(size_t(l.ColumnSize()), 0.0);
  if (l.heat)
    for (auto& b : heatColumn) b.assign(size_t(l.ColumnSize()), 0.0);
  if (l.layeredSnow)
    for (auto& b : snow) b.assign(size_t(l.snowLayers + 1), 0.0);
  landuse.assign(size_t(l.vegLayers), 0.0);
}

bool WriteSoilDump(const char* path, const SoilDumpRecord& r) {
  if (!LateOutputAllowed(path, "a dump file of the soil columns")) return false;
  BinaryOut out;
  Sequence(out, r);
  // Made anew, never through a link; a dump that could not be written completely is not left behind
  // looking like one.
  return WriteFormedFile(path, out.bytes.data(), out.bytes.size());
}

bool ReadSoilDump(const char* path, SoilDumpRecord& r) {
  std::FILE* f = OpenInputFile(path, "rb");
  if (!f) return false;
  BinaryIn in{f};
  Sequence(in, r);
  // A byte left over shows that the file belongs to a larger layout; a smaller one already failed
  // as a short read. In both cases the record has been partly or wholly overwritten.
  const bool atEnd = in.ok && std::fgetc(f) == EOF;
  std::fclose(f);
  return in.ok && atEnd;
}

// Each search runs from the top down and stops at its first hit, but the searches are independent,
// so one call can report several kinds of event.
SoilDumpEvents CheckSoilColumn(const SoilDumpCheckInput& in) {
  SoilDumpEvents e;
  const int S = in.snowLayers, N = in.soilLayers;
  e.dgw = in.baseflow < -10 || in.baseflow > 10;
  for (int i = 1 - S; i <= N; ++i) {
    const double t = in.theta[i];
    // With thetaSat 0.4, a theta of 0.4005 passes and 0.402 is an event; -0.01 is an event, while
    // -9999 passes as an empty layer.
    if ((t < 0 && t > kNodataMarker) || t > in.thetaSat[i] + 0.001) {
      e.theta = true;
      e.thetaIndex = i;
      break;
    }
  }
  if (S >= 2) {
    // Ends at -1 because each layer is paired with the one below it, the last pair being -1 and 0.
    // The index reported is that of the empty layer.
    for (int i = 1 - S; i <= -1; ++i) {
      if (in.theta[i] > 0 && in.theta[i + 1] <= kNodataMarker) {  // snow above an empty layer
        e.thetaSnow = true;
        e.thetaSnowIndex = i + 1;
        break;
      }
    }
  }
  if (in.temperature) {
    const double* T = in.temperature;
    const double* T0 = in.temperatureStart;
    for (int i = 1 - S; i <= N; ++i) {
      if (!(T[i] > kNodataMarker)) continue;
      bool event = T[i] < -kMaxTemperature || T[i] > kMaxTemperature;
      if (!event) {
        // The neighbours that exist: the surface bound replaces the layer above the top layer; the
        // deepest layer has no layer below.
        double b[5];
        int n = 0;
        // Start and current values of the neighbours both count, so a layer following a neighbour
        // that warmed in the same sub-step is no extreme: with own start 2, above 1 then 6, and
        // below 3 then 3, a value of 5 passes because of the 6.
        b[n++] = T0[i];
        if (i == in.top + 1) {
          b[n++] = in.surfaceBound;
        } else {
          b[n++] = T0[i - 1];
          b[n++] = T[i - 1];
        }
        if (i < N) {
          b[n++] = T0[i + 1];
          b[n++] = T[i + 1];
        }
        event = LocalExtreme(T[i], b, n);
      }
      if (event) {
        e.heat = true;
        e.heatIndex = i;
        break;
      }
    }
  }
  return e;
}

std::string SoilDumpFileName(const SoilDumpEvents& e, int process, long row, long col, int substep, int year,
                             int month, int day, int hour, const char* extension) {
  char buf[256];
  std::string name = "MPI_" + std::to_string(process) + "_";
  if (e.heat) name += "heat(" + std::to_string(e.heatIndex) + ")_";
  if (e.theta) name += "theta(" + std::to_string(e.thetaIndex) + ")_";
  if (e.dgw) name += "dgw_";
  if (e.thetaSnow) name += "thetasnow(" + std::to_string(e.thetaSnowIndex) + ")_";
  // Zero padding keeps the date at fixed width: 6 o'clock on 1 January 2020 becomes 2020010106.
  std::snprintf(buf, sizeof buf, "dump_row_%ld_col_%ld_substep_%d_%d%02d%02d%02d%s", row, col, substep, year, month,
                day, hour, extension);
  return name + buf;
}

const char* const kSoilDumpCloseText =
    "FATAL: \n\n -------- command line option -closeAfterDump active! ---------------------------------------------\n\n"
    " a dumpfile has been written and Tavrel aborts now.\n"
    "-------------------------------------------------------------\n\n";
const char* const kSoilDumpRepairText =
    "DEBUG: \n ---- command line option -repairAfterDump active! --------\n"
    "setting the misbehaving parameter back to what is expected of it :-)";
const char* const kSoilDumpRepairLastText = "\n continuing from now on without that message...";

SoilDumpAction SoilDumpAfterEvent(const SoilDumpOptions& o, int64_t count) {
  if (o.closeAfterDump) return SoilDumpAction::kClose;
  if (!o.repairAfterDump) return SoilDumpAction::kNothing;
  // With a limit of 3, events 1 and 2 repair with a message, event 3 with the last message, and
  // event 4 onwards silently. Without a limit the repair is silent from the start.
  if (o.maxDumpFiles > 0 && count < o.maxDumpFiles) return SoilDumpAction::kRepairWithMessage;
  if (o.maxDumpFiles > 0 && count == o.maxDumpFiles) return SoilDumpAction::kRepairWithLastMessage;
  return SoilDumpAction::kRepair;
}

// Treats all soil layers for each kind of event, not just the reported index. Snow layers, at
// index 0 and above, stay as they are even when the event was found there.
void RepairSoilColumn(const SoilDumpEvents& e, const SoilDumpRepairInput& in) {
  const int N = in.soilLayers;
  // The event implies a value outside -10..10, so one not below -10 must be above 10; the events
  // must therefore come from these same values.
  if (e.dgw) *in.baseflow = *in.baseflow < -10 ? -10.0 : 10.0;
  if (e.theta) {
    for (int j = 1; j <= N; ++j) {
      if (in.theta[j] < 0)
        in.theta[j] = 0;
      else if (in.theta[j] > in.thetaSat[j] + 0.001)
        in.theta[j] = in.thetaSat[j];
    }
  }
  if (e.heat) {
    double* T = in.temperature;
    const double* T0 = in.temperatureStart;
    // Works downward in place: T[j - 1] is already repaired when layer j is judged and T[j + 1] is
    // not, so another order would give other results.
    for (int j = 1; j <= N; ++j) {
      if (T[j] < -kMaxTemperature) {
        T[j] = -kMaxTemperature;
        continue;
      }
      if (T[j] > kMaxTemperature) {
        T[j] = kMaxTemperature;
        continue;
      }
      double b[5];
      int n = 0;
      b[n++] = T0[j];
      if (j == 1) {
        b[n++] = in.airBound;
      } else {
        b[n++] = T0[j - 1];
        b[n++] = T[j - 1];
      }
      if (j < N) {
        b[n++] = T0[j + 1];
        b[n++] = T[j + 1];
      }
      // Above all bounds, the largest is the nearest: bounds 4, 3, 3.5, 5 and 5.2 turn a
      // temperature of 9 into 5.2. The layer's own start value is among them.
      if (Beyond(T[j], b, n, 1))
        T[j] = *std::max_element(b, b + n);
      else if (Beyond(T[j], b, n, -1))
        T[j] = *std::min_element(b, b + n);
    }
  }
}

bool WriteSoilDumpText(const char* path, const SoilDumpRecord& current, const SoilDumpRecord& snapshot,
                       double snapshotSurfaceTemperature) {
  // The snapshot's layout alone decides which rows appear, so current must be built with the same
  // layout or a row would index into an empty block.
  const SoilDumpLayout& l = snapshot.layout;
  if (!l.heat && !l.layeredSnow) return true;
  if (!LateOutputAllowed(path, "a dump file of the soil columns")) return false;
  // Formatted as a stream does, written as every output of a run is.
  std::ostringstream out;
  out << "this file contains some values in human readabel format for layered snow model and heat transfer model\n";
  // Both limits are inclusive element numbers. The stream's default format gives six significant
  // digits, so 12.3456789 appears as 12.3457.
  auto row = [&out](const char* label, const std::vector<double>& v, size_t first, size_t last) {
    out << label;
    for (size_t i = first; i <= last; ++i) out << v[i] << "\t";
    out << "\n";
  };
  if (l.layeredSnow) {
    const size_t S = size_t(l.snowLayers);
    row("     swes ", current.snow[kDumpSweSolid], 1, S);
    row("dump.swes ", snapshot.snow[kDumpSweSolid], 1, S);
    row("     swel ", current.snow[kDumpSweLiquid], 1, S);
    row("dump.swel ", snapshot.snow[kDumpSweLiquid], 1, S);
    row("     thickSnow ", current.snow[kDumpSnowThickness], 1, S);
    row("dump.thickSnow ", snapshot.snow[kDumpSnowThickness], 1, S);
    row("     densSnow ", current.snow[kDumpSnowDensity], 1, S);
    row("dump.densSnow ", snapshot.snow[kDumpSnowDensity], 1, S);
  }
  if (l.heat) {
    // Column indices 1-S..N are elements 1..S+N of a block.
    const size_t last = size_t(l.ColumnSize() - 1);
    row("     theta_sl ", current.column[kDumpTheta], 1, last);
    row("dump.theta_sl ", snapshot.column[kDumpTheta], 1, last);
    const struct {
      const char* now;
      const char* then;
      int block;
    } heatRows[] = {{"     SE_sl ", "dump.SE_sl ", kDumpSE},
                    {"     temper_sl ", "dump.temper_sl ", kDumpTemperature},
                    {"     lambda_sl ", "dump.lambda_sl ", kDumpLambda},
                    {"     dEOverdT_sl ", "dump.dEOverdT_sl ", kDumpDEdT},
                    {"     heatcap_sl ", "dump.heatcap_sl ", kDumpHeatCapacity}};
    for (const auto& h : heatRows) {
      row(h.now, current.heatColumn[h.block], 1, last);
      row(h.then, snapshot.heatColumn[h.block], 1, last);
    }
    out << "    Tsurf " << current.surfaceTemperature << "\t\n";
    // The start value comes from the argument; the snapshot's own surfaceTemperature is not read
    // here.
    out << "dump.Tsurf " << snapshotSurfaceTemperature << "\t\n";
  }
  const std::string text = out.str();
  return WriteFormedFile(path, text.data(), text.size());
}
