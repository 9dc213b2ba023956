// A small GIF writer for test fixtures: LZW with variable code width, least significant bit first, in
// sub-blocks of at most 255 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

struct GifOptions {
  int minCodeSize = 8;
  bool extensions = false;     // comment, application and graphic-control extensions before the image
  bool interlace = false;      // rows stored in the four interlace passes
  bool clearWhenFull = true;   // else the table stays full until the end (deferred clear)
  bool localTable = false;     // colour table after the image descriptor instead of a global one
  std::string beforeImage;     // raw bytes inserted before the image descriptor
  bool trailer = true;
};

inline std::string LzwData(const std::vector<uint8_t>& pixels, int m, bool clearWhenFull) {
  const int clear = 1 << m, end = clear + 1;
  std::map<int, int> dictionary;  // prefix code * 256 + pixel -> code
  int next = clear + 2;
  // The decoder's table size when it reads the next code, which sets the code width.
  int decoderSize = clear + 2;
  bool firstAfterClear = true;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  auto emit = [&](int code) {
    int width = m + 1;
    while (width < 12 && (1 << width) <= decoderSize) ++width;
    acc |= uint32_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      bytes += char(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
    if (code == clear) {
      decoderSize = clear + 2;
      firstAfterClear = true;
    } else if (code != end) {
      if (!firstAfterClear) decoderSize = std::min(decoderSize + 1, 4096);
      firstAfterClear = false;
    }
  };
  emit(clear);
  int w = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    const int k = pixels[i];
    auto it = dictionary.find(w * 256 + k);
    if (it != dictionary.end()) {
      w = it->second;
      continue;
    }
    emit(w);
    if (next < 4096) {
      dictionary[w * 256 + k] = next++;
    } else if (clearWhenFull) {
      emit(clear);
      dictionary.clear();
      next = clear + 2;
    }
    w = k;
  }
  emit(w);
  emit(end);
  if (bits > 0) bytes += char(acc & 0xFF);
  std::string blocks(1, char(m));
  for (size_t p = 0; p < bytes.size(); p += 255) {
    const size_t n = std::min<size_t>(255, bytes.size() - p);
    blocks += char(n);
    blocks += bytes.substr(p, n);
  }
  blocks += '\0';
  return blocks;
}

inline void Put16(std::string& s, int v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}

// pixels: row-major from the top row.
inline std::string MakeGif(int width, int height, std::vector<uint8_t> pixels, const GifOptions& o = {}) {
  const int tableBits = std::max(o.minCodeSize, 1);
  std::string s = "GIF89a";
  Put16(s, width);
  Put16(s, height);
  const char tableFlag = char(0x80 | (tableBits - 1));
  s += o.localTable ? '\0' : tableFlag;
  s += '\0';  // background
  s += '\0';  // aspect
  const std::string colours(3 * (size_t(1) << tableBits), '\x11');
  if (!o.localTable) s += colours;
  if (o.extensions) {
    s += std::string("\x21\xFE\x05hello\x00", 9);
    s += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    s += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
  }
  s += o.beforeImage;
  s += ',';
  Put16(s, 0);
  Put16(s, 0);
  Put16(s, width);
  Put16(s, height);
  s += char((o.localTable ? tableFlag : 0) | (o.interlace ? 0x40 : 0));
  if (o.localTable) s += colours;
  if (o.interlace) {
    std::vector<uint8_t> stored;
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (int r = start; r < height; r += step)
        stored.insert(stored.end(), pixels.begin() + r * width, pixels.begin() + (r + 1) * width);
    pixels = stored;
  }
  s += LzwData(pixels, o.minCodeSize, o.clearWhenFull);
  if (o.trailer) s += ';';
  return s;
}

}  // namespace testutil
