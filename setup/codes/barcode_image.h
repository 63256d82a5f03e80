// The picture of a setting code: the modules of a Code 128 symbol drawn as
// bars, quiet zones, an optional line of human-readable text under them from
// a small built-in bitmap font, and the Windows bitmap file of that picture.
// Portable and pure; the barcode layer (barcode.h) saves the bytes.
//
// Scaling: every feature (bar, space, font pixel, margin) is a whole number
// of modules wide and high, and starts on a module boundary. A viewer that
// shrinks the picture by a whole divisor of the module width, without
// smoothing, therefore keeps every bar and every letter intact.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace keyferry {

struct BarcodePicture {
  int width = 0;   // pixels
  int height = 0;
  std::vector<std::uint8_t> black;  // width * height, top row first; 1 for black
  bool Black(int x, int y) const { return black[static_cast<std::size_t>(y) * width + x] != 0; }
};

// Hand scanning wants bars at least 15% as tall as the symbol is wide
// (ISO/IEC 15417): a long code drawn with the bar height of a short one is
// a thin strip that an imager held at a slant misses.
inline constexpr int kMinBarHeightPercent = 15;

struct BarcodeDrawing {
  int moduleWidth = 2;   // pixels per module, >= 1
  // Pixels, rounded up to whole modules; raised to kMinBarHeightPercent of
  // the symbol's width (its bars and two quiet zones of 10 modules) where
  // that is taller.
  int barHeight = 50;
  int quietModules = 10; // white modules on each side of the bars
  int rotation = 0;      // 0, 90, 180 or 270 degrees clockwise
};

// The character cells of the human-readable line for `bytes`, which are in
// the locale's character set (LC_CTYPE): a printable ASCII character stands
// for itself; every other character, and every byte that is not part of a
// character of that set, is one cell shown as a hollow box, the sign for
// "a character this font cannot draw". Returns the printable ASCII code of
// each cell, or 0 for a box.
std::vector<char> HumanReadableCells(std::string_view bytes);

// Draws `modules` (true for a bar) with `drawing`'s geometry and, when
// `text` is not empty, its human-readable line centred under the bars. The
// picture is widened, quiet zones and all, when the line is wider than the
// symbol.
BarcodePicture DrawBarcode(const std::vector<bool>& modules, std::string_view text,
                           const BarcodeDrawing& drawing);

// A 1-bit Windows bitmap (BITMAPINFOHEADER, black and white palette, rows
// bottom-up and padded to 4 bytes) of `picture`.
std::vector<unsigned char> EncodeBmp(const BarcodePicture& picture);

}  // namespace keyferry
