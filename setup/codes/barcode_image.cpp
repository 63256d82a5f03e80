#include "setup/codes/barcode_image.h"

#include <algorithm>
#include <array>
#include <cwchar>

namespace keyferry {
namespace {

// A 5 x 8 font for printable ASCII (0x20 to 0x7E), one byte a column from
// the left, bit 0 the top row; the eighth row holds only the descenders of
// g, j, p, q and y. Drawn with one font pixel per module: letters of 10 x 14
// pixels at two pixels per module, and still a clean 5 x 7 at one.
constexpr std::array<std::array<std::uint8_t, 5>, 95> kFont = {{
    {0x00, 0x00, 0x00, 0x00, 0x00},  // space
    {0x00, 0x00, 0x5F, 0x00, 0x00},  // !
    {0x00, 0x07, 0x00, 0x07, 0x00},  // "
    {0x14, 0x7F, 0x14, 0x7F, 0x14},  // #
    {0x24, 0x2A, 0x7F, 0x2A, 0x12},  // $
    {0x23, 0x13, 0x08, 0x64, 0x62},  // %
    {0x36, 0x49, 0x55, 0x22, 0x50},  // &
    {0x00, 0x05, 0x03, 0x00, 0x00},  // '
    {0x00, 0x1C, 0x22, 0x41, 0x00},  // (
    {0x00, 0x41, 0x22, 0x1C, 0x00},  // )
    {0x14, 0x08, 0x3E, 0x08, 0x14},  // *
    {0x08, 0x08, 0x3E, 0x08, 0x08},  // +
    {0x00, 0x50, 0x30, 0x00, 0x00},  // ,
    {0x08, 0x08, 0x08, 0x08, 0x08},  // -
    {0x00, 0x60, 0x60, 0x00, 0x00},  // .
    {0x20, 0x10, 0x08, 0x04, 0x02},  // /
    {0x3E, 0x51, 0x49, 0x45, 0x3E},  // 0
    {0x00, 0x42, 0x7F, 0x40, 0x00},  // 1
    {0x42, 0x61, 0x51, 0x49, 0x46},  // 2
    {0x21, 0x41, 0x45, 0x4B, 0x31},  // 3
    {0x18, 0x14, 0x12, 0x7F, 0x10},  // 4
    {0x27, 0x45, 0x45, 0x45, 0x39},  // 5
    {0x3C, 0x4A, 0x49, 0x49, 0x30},  // 6
    {0x01, 0x71, 0x09, 0x05, 0x03},  // 7
    {0x36, 0x49, 0x49, 0x49, 0x36},  // 8
    {0x06, 0x49, 0x49, 0x29, 0x1E},  // 9
    {0x00, 0x36, 0x36, 0x00, 0x00},  // :
    {0x00, 0x56, 0x36, 0x00, 0x00},  // ;
    {0x08, 0x14, 0x22, 0x41, 0x00},  // <
    {0x14, 0x14, 0x14, 0x14, 0x14},  // =
    {0x00, 0x41, 0x22, 0x14, 0x08},  // >
    {0x02, 0x01, 0x51, 0x09, 0x06},  // ?
    {0x32, 0x49, 0x79, 0x41, 0x3E},  // @
    {0x7E, 0x11, 0x11, 0x11, 0x7E},  // A
    {0x7F, 0x49, 0x49, 0x49, 0x36},  // B
    {0x3E, 0x41, 0x41, 0x41, 0x22},  // C
    {0x7F, 0x41, 0x41, 0x22, 0x1C},  // D
    {0x7F, 0x49, 0x49, 0x49, 0x41},  // E
    {0x7F, 0x09, 0x09, 0x09, 0x01},  // F
    {0x3E, 0x41, 0x49, 0x49, 0x7A},  // G
    {0x7F, 0x08, 0x08, 0x08, 0x7F},  // H
    {0x00, 0x41, 0x7F, 0x41, 0x00},  // I
    {0x20, 0x40, 0x41, 0x3F, 0x01},  // J
    {0x7F, 0x08, 0x14, 0x22, 0x41},  // K
    {0x7F, 0x40, 0x40, 0x40, 0x40},  // L
    {0x7F, 0x02, 0x0C, 0x02, 0x7F},  // M
    {0x7F, 0x04, 0x08, 0x10, 0x7F},  // N
    {0x3E, 0x41, 0x41, 0x41, 0x3E},  // O
    {0x7F, 0x09, 0x09, 0x09, 0x06},  // P
    {0x3E, 0x41, 0x51, 0x21, 0x5E},  // Q
    {0x7F, 0x09, 0x19, 0x29, 0x46},  // R
    {0x46, 0x49, 0x49, 0x49, 0x31},  // S
    {0x01, 0x01, 0x7F, 0x01, 0x01},  // T
    {0x3F, 0x40, 0x40, 0x40, 0x3F},  // U
    {0x1F, 0x20, 0x40, 0x20, 0x1F},  // V
    {0x3F, 0x40, 0x38, 0x40, 0x3F},  // W
    {0x63, 0x14, 0x08, 0x14, 0x63},  // X
    {0x07, 0x08, 0x70, 0x08, 0x07},  // Y
    {0x61, 0x51, 0x49, 0x45, 0x43},  // Z
    {0x00, 0x7F, 0x41, 0x41, 0x00},  // [
    {0x02, 0x04, 0x08, 0x10, 0x20},  // backslash
    {0x00, 0x41, 0x41, 0x7F, 0x00},  // ]
    {0x04, 0x02, 0x01, 0x02, 0x04},  // ^
    {0x40, 0x40, 0x40, 0x40, 0x40},  // _
    {0x00, 0x01, 0x02, 0x04, 0x00},  // `
    {0x20, 0x54, 0x54, 0x54, 0x78},  // a
    {0x7F, 0x48, 0x44, 0x44, 0x38},  // b
    {0x38, 0x44, 0x44, 0x44, 0x20},  // c
    {0x38, 0x44, 0x44, 0x48, 0x7F},  // d
    {0x38, 0x54, 0x54, 0x54, 0x18},  // e
    {0x08, 0x7E, 0x09, 0x01, 0x02},  // f
    {0x18, 0xA4, 0xA4, 0xA4, 0x7C},  // g
    {0x7F, 0x08, 0x04, 0x04, 0x78},  // h
    {0x00, 0x44, 0x7D, 0x40, 0x00},  // i
    {0x00, 0x80, 0x80, 0x7D, 0x00},  // j
    {0x7F, 0x10, 0x28, 0x44, 0x00},  // k
    {0x00, 0x41, 0x7F, 0x40, 0x00},  // l
    {0x7C, 0x04, 0x18, 0x04, 0x78},  // m
    {0x7C, 0x08, 0x04, 0x04, 0x78},  // n
    {0x38, 0x44, 0x44, 0x44, 0x38},  // o
    {0xFC, 0x24, 0x24, 0x24, 0x18},  // p
    {0x18, 0x24, 0x24, 0x24, 0xFC},  // q
    {0x7C, 0x08, 0x04, 0x04, 0x08},  // r
    {0x48, 0x54, 0x54, 0x54, 0x20},  // s
    {0x04, 0x3F, 0x44, 0x40, 0x20},  // t
    {0x3C, 0x40, 0x40, 0x20, 0x7C},  // u
    {0x1C, 0x20, 0x40, 0x20, 0x1C},  // v
    {0x3C, 0x40, 0x30, 0x40, 0x3C},  // w
    {0x44, 0x28, 0x10, 0x28, 0x44},  // x
    {0x1C, 0xA0, 0xA0, 0xA0, 0x7C},  // y
    {0x44, 0x64, 0x54, 0x4C, 0x44},  // z
    {0x00, 0x08, 0x36, 0x41, 0x00},  // {
    {0x00, 0x00, 0x7F, 0x00, 0x00},  // |
    {0x00, 0x41, 0x36, 0x08, 0x00},  // }
    {0x08, 0x04, 0x08, 0x10, 0x08},  // ~
}};

// The box that stands for a character the font lacks.
constexpr std::array<std::uint8_t, 5> kBox = {0x7F, 0x41, 0x41, 0x41, 0x7F};

// A character cell: five columns and one of space, eight rows.
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 8;
// Font pixels between the bars and the text, and under the text.
constexpr int kTextGap = 2;
constexpr int kTextMargin = 2;

void PutLe16(std::vector<unsigned char>* out, std::size_t at, std::uint32_t v) {
  (*out)[at] = v & 0xFF;
  (*out)[at + 1] = (v >> 8) & 0xFF;
}

void PutLe32(std::vector<unsigned char>* out, std::size_t at, std::uint32_t v) {
  PutLe16(out, at, v & 0xFFFF);
  PutLe16(out, at + 2, v >> 16);
}

BarcodePicture Rotated(const BarcodePicture& in, int rotation) {
  if (rotation == 0) return in;
  BarcodePicture out;
  const bool quarter = rotation == 90 || rotation == 270;
  out.width = quarter ? in.height : in.width;
  out.height = quarter ? in.width : in.height;
  out.black.assign(in.black.size(), 0);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      int nx = x, ny = y;
      if (rotation == 90) {
        nx = in.height - 1 - y;
        ny = x;
      } else if (rotation == 180) {
        nx = in.width - 1 - x;
        ny = in.height - 1 - y;
      } else {  // 270
        nx = y;
        ny = in.width - 1 - x;
      }
      out.black[static_cast<std::size_t>(ny) * out.width + nx] = in.Black(x, y) ? 1 : 0;
    }
  }
  return out;
}

}  // namespace

std::vector<char> HumanReadableCells(std::string_view bytes) {
  std::vector<char> cells;
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte <= 0x7E) {
      // ASCII stands for itself in every character set the tool runs under.
      cells.push_back(static_cast<char>(byte));
      ++i;
      state = std::mbstate_t{};
      continue;
    }
    wchar_t wc = 0;
    const std::size_t used = std::mbrtowc(&wc, bytes.data() + i, bytes.size() - i, &state);
    cells.push_back(0);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
      // Not a character of this set (or cut short, or a zero byte): one box
      // for the byte, and decoding starts afresh after it.
      ++i;
      state = std::mbstate_t{};
    } else {
      i += used;
    }
  }
  return cells;
}

BarcodePicture DrawBarcode(const std::vector<bool>& modules, std::string_view text,
                           const BarcodeDrawing& drawing) {
  const int m = std::max(1, drawing.moduleWidth);
  const int quiet = std::max(0, drawing.quietModules);
  const std::vector<char> cells = HumanReadableCells(text);
  // In modules, so that the picture of any module width is the same picture
  // scaled; the quiet zones count as the standard counts them, whether drawn
  // or not.
  const int scannedModules = static_cast<int>(modules.size()) + 2 * 10;
  const int barRows = std::max((std::max(1, drawing.barHeight) + m - 1) / m,
                               (scannedModules * kMinBarHeightPercent + 99) / 100);

  // The layout in modules first, then scaled by the module width.
  const int symbolModules = static_cast<int>(modules.size()) + 2 * quiet;
  const int textModules = static_cast<int>(cells.size()) * kCellWidth;
  const int widthModules =
      std::max(symbolModules, cells.empty() ? 0 : textModules + 2 * kCellWidth);
  const int heightModules = barRows + (cells.empty() ? 0 : kTextGap + kCellHeight + kTextMargin);

  BarcodePicture picture;
  picture.width = widthModules * m;
  picture.height = heightModules * m;
  picture.black.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
  auto fill = [&](int mx, int my, int mw, int mh) {  // a block of modules
    for (int y = my * m; y < (my + mh) * m; ++y) {
      std::uint8_t* row = picture.black.data() + static_cast<std::size_t>(y) * picture.width;
      std::fill(row + mx * m, row + (mx + mw) * m, 1);
    }
  };

  const int barsFrom = (widthModules - static_cast<int>(modules.size())) / 2;
  for (std::size_t k = 0; k < modules.size(); ++k) {
    if (modules[k]) fill(barsFrom + static_cast<int>(k), 0, 1, barRows);
  }
  if (!cells.empty()) {
    const int textFrom = (widthModules - textModules) / 2;
    const int textTop = barRows + kTextGap;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::array<std::uint8_t, 5>& glyph =
          cells[c] == 0 ? kBox : kFont[static_cast<std::size_t>(cells[c] - 0x20)];
      for (int col = 0; col < 5; ++col) {
        for (int row = 0; row < kCellHeight; ++row) {
          if ((glyph[col] >> row) & 1) {
            fill(textFrom + static_cast<int>(c) * kCellWidth + col, textTop + row, 1, 1);
          }
        }
      }
    }
  }
  return Rotated(picture, drawing.rotation);
}

std::vector<unsigned char> EncodeBmp(const BarcodePicture& picture) {
  const std::uint32_t width = static_cast<std::uint32_t>(picture.width);
  const std::uint32_t height = static_cast<std::uint32_t>(picture.height);
  const std::uint32_t stride = ((width + 31) / 32) * 4;
  constexpr std::uint32_t kHeaders = 14 + 40 + 2 * 4;
  const std::uint32_t imageBytes = stride * height;
  std::vector<unsigned char> bmp(kHeaders + imageBytes, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLe32(&bmp, 2, kHeaders + imageBytes);
  PutLe32(&bmp, 10, kHeaders);  // offset of the pixels
  PutLe32(&bmp, 14, 40);        // BITMAPINFOHEADER
  PutLe32(&bmp, 18, width);
  PutLe32(&bmp, 22, height);  // positive: bottom-up
  PutLe16(&bmp, 26, 1);       // planes
  PutLe16(&bmp, 28, 1);       // bits per pixel
  PutLe32(&bmp, 30, 0);       // BI_RGB
  PutLe32(&bmp, 34, imageBytes);
  PutLe32(&bmp, 38, 3780);  // 96 dpi
  PutLe32(&bmp, 42, 3780);
  PutLe32(&bmp, 46, 2);  // colours used
  PutLe32(&bmp, 50, 2);
  // Palette: 0 black (the bars), 1 white (as B, G, R, 0).
  bmp[58] = bmp[59] = bmp[60] = 0xFF;
  for (std::uint32_t y = 0; y < height; ++y) {
    unsigned char* row = bmp.data() + kHeaders + (height - 1 - y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      if (!picture.Black(static_cast<int>(x), static_cast<int>(y))) {
        row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
      }
    }
  }
  return bmp;
}

}  // namespace keyferry
