// How many bytes of rows an output table (statistics tables, control points, special output, the tables of
// reservoirs and abstractions) holds in memory before it appends them to its file: few writes over a run of
// years, and a bounded amount of memory per table.
#pragma once

#include <algorithm>
#include <cstdint>

namespace output {

inline constexpr uint64_t kBufferBytes = 2097152;

namespace detail {
inline uint64_t& Setting() {
  static uint64_t bytes = kBufferBytes;
  return bytes;
}
}  // namespace detail

// The budget in use: kBufferBytes unless a test lowered it.
inline uint64_t BufferBytes() { return detail::Setting(); }

// Test hook: a fuzz target builds a model with its tables for every input and writes a few rows. With a
// budget of a few hundred bytes it neither allocates and clears megabytes per table, which took most of
// its time, nor leaves the flushing of a full buffer untried. Set before the tables are built.
inline void SetBufferBytes(uint64_t bytes) { detail::Setting() = std::max<uint64_t>(1, bytes); }

}  // namespace output
