// For the tests of the setting codes: reads a Windows bitmap file back and
// decodes the bar code in it with zxing-cpp, a reader independent of our
// encoder, so a test sees what a scanner would see.
#pragma once

#include "common/text_testing.h"

#define ZX_USE_UTF8 1  // zxing-cpp 1.4: text() as UTF-8; we use bytes() anyway

#include <ZXing/ReadBarcode.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace keyferry::testing {

struct Bitmap {
  std::uint32_t fileSize = 0;     // as the file header says
  std::uint32_t pixelOffset = 0;
  std::uint32_t headerSize = 0;   // of the info header
  std::uint16_t bitsPerPixel = 0;
  std::uint32_t compression = 0;
  int width = 0;
  int height = 0;
  std::size_t actualSize = 0;     // bytes in the file
  std::vector<std::uint8_t> gray;  // width * height, top row first, 0 black .. 255 white
  bool Black(int x, int y) const { return gray[static_cast<std::size_t>(y) * width + x] < 128; }
};

inline std::uint32_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The bitmaps a reader of ours must take: BITMAPINFOHEADER or later, no
// compression, 1, 8, 24 or 32 bits per pixel, bottom-up or top-down.
inline bool ReadBitmap(const std::string& path, Bitmap* bmp, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bmp->actualSize = b.size();
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
    *error = "not a Windows bitmap";
    return false;
  }
  bmp->fileSize = Le(b, 2, 4);
  bmp->pixelOffset = Le(b, 10, 4);
  bmp->headerSize = Le(b, 14, 4);
  const std::int32_t w = static_cast<std::int32_t>(Le(b, 18, 4));
  const std::int32_t h = static_cast<std::int32_t>(Le(b, 22, 4));
  bmp->bitsPerPixel = static_cast<std::uint16_t>(Le(b, 28, 2));
  bmp->compression = Le(b, 30, 4);
  if (bmp->headerSize < 40 || w <= 0 || h == 0 || bmp->compression != 0) {
    *error = "unsupported bitmap header";
    return false;
  }
  const int bpp = bmp->bitsPerPixel;
  if (bpp != 1 && bpp != 8 && bpp != 24 && bpp != 32) {
    *error = "unsupported depth " + std::to_string(bpp);
    return false;
  }
  bmp->width = w;
  bmp->height = h < 0 ? -h : h;
  std::vector<std::uint8_t> palette;
  if (bpp <= 8) {
    std::uint32_t colours = Le(b, 46, 4);
    if (colours == 0) colours = 1u << bpp;
    const std::size_t at = 14 + bmp->headerSize;
    if (at + colours * 4 > b.size()) {
      *error = "palette past the end of the file";
      return false;
    }
    for (std::uint32_t i = 0; i < colours; ++i) {
      const auto* c = reinterpret_cast<const unsigned char*>(b.data() + at + i * 4);
      palette.push_back(static_cast<std::uint8_t>((c[0] + c[1] + c[2]) / 3));
    }
  }
  const std::size_t stride = ((static_cast<std::size_t>(w) * bpp + 31) / 32) * 4;
  if (bmp->pixelOffset + stride * bmp->height > b.size()) {
    *error = "pixels past the end of the file";
    return false;
  }
  bmp->gray.assign(static_cast<std::size_t>(w) * bmp->height, 0);
  for (int y = 0; y < bmp->height; ++y) {
    const int fileRow = h > 0 ? bmp->height - 1 - y : y;
    const auto* row = reinterpret_cast<const unsigned char*>(b.data() + bmp->pixelOffset +
                                                             fileRow * stride);
    for (int x = 0; x < w; ++x) {
      std::uint8_t v;
      if (bpp == 1) {
        const unsigned index = (row[x / 8] >> (7 - x % 8)) & 1;
        if (index >= palette.size()) {
          *error = "palette index out of range";
          return false;
        }
        v = palette[index];
      } else if (bpp == 8) {
        if (row[x] >= palette.size()) {
          *error = "palette index out of range";
          return false;
        }
        v = palette[row[x]];
      } else {
        const unsigned char* p = row + x * (bpp / 8);
        v = static_cast<std::uint8_t>((p[0] + p[1] + p[2]) / 3);
      }
      bmp->gray[static_cast<std::size_t>(y) * w + x] = v;
    }
  }
  return true;
}

struct Decoded {
  bool ok = false;
  std::string bytes;  // exactly the bytes the code carries
  std::string error;
};

// zxing's text() is its guess at a character set applied to the bytes
// (ISO-8859-1 for Code 128, then UTF-8 out), so a locale byte 0x80 or above
// would come back as two bytes. Result::bytes() (zxing-cpp 1.4) is the
// symbol's content before any conversion: Code 128's FNC4 characters give
// the byte value plus 128 as it is, which is what we compare.
inline Decoded DecodeCode128(const Bitmap& bmp) {
  Decoded out;
  ZXing::ImageView image(bmp.gray.data(), bmp.width, bmp.height, ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::Code128);
  hints.setTryHarder(true);
  hints.setTryRotate(false);
  hints.setTryDownscale(false);
  const ZXing::Result result = ZXing::ReadBarcode(image, hints);
  if (!result.isValid()) {
    out.error = "zxing found no Code 128 symbol";
    return out;
  }
  const ZXing::ByteArray& bytes = result.bytes();
  out.bytes.assign(bytes.begin(), bytes.end());
  out.ok = true;
  return out;
}

inline Decoded DecodeCode128File(const std::string& path) {
  Bitmap bmp;
  Decoded out;
  if (!ReadBitmap(path, &bmp, &out.error)) return out;
  return DecodeCode128(bmp);
}

// Runs of equal colour along row `y`, as lengths, starting with the white
// of the quiet zone.
inline std::vector<int> RowRuns(const Bitmap& bmp, int y) {
  std::vector<int> runs;
  bool black = false;
  int run = 0;
  for (int x = 0; x < bmp.width; ++x) {
    if (bmp.Black(x, y) != black) {
      runs.push_back(run);
      black = !black;
      run = 0;
    }
    ++run;
  }
  runs.push_back(run);
  return runs;
}

// The number of black pixels from the top in the first column with a bar.
inline int BarHeight(const Bitmap& bmp) {
  for (int x = 0; x < bmp.width; ++x) {
    if (!bmp.Black(x, 0)) continue;
    int y = 0;
    while (y < bmp.height && bmp.Black(x, y)) ++y;
    return y;
  }
  return 0;
}

}  // namespace keyferry::testing
