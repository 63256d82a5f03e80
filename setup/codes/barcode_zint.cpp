// The barcode layer over zint. zint encodes Code 128 and rasterises it; the
// Windows bitmap is written here, so that the file gets its mode from the
// start and appears only whole (temp file in the same directory + rename).
//
// State: one zint symbol for the process, created by InitBCDll and kept
// until exit, plus the parameters and the image of the code last set. Not
// thread-safe; the setup tool renders on one thread.
#include "setup/codes/barcode.h"
#include "setup/codes/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zint.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <vector>

namespace keyferry {

namespace {

struct Renderer {
  ~Renderer() {
    if (symbol != nullptr) ZBarcode_Delete(symbol);
  }

  zint_symbol* symbol = nullptr;
  bool haveBase = false;
  std::string text;  // our copy of the base record's bytes
  BarcodeBaseParam base;
  BarcodeEachParam each;
  bool generated = false;  // symbol->bitmap holds the code last set
  std::string error;
};

Renderer& TheRenderer() {
  static Renderer renderer;
  return renderer;
}

int Fail(std::string message) {
  TheRenderer().error = std::move(message);
  return 0;
}

// zint draws its human-readable text in a Latin-1 font, and a code holds
// the locale's bytes: anything but printable ASCII would come out garbled
// under the bars, so such a code gets no text at all.
bool PrintableAscii(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void PutLe16(std::vector<unsigned char>* out, std::size_t at, std::uint32_t v) {
  (*out)[at] = v & 0xFF;
  (*out)[at + 1] = (v >> 8) & 0xFF;
}

void PutLe32(std::vector<unsigned char>* out, std::size_t at, std::uint32_t v) {
  PutLe16(out, at, v & 0xFFFF);
  PutLe16(out, at + 2, v >> 16);
}

// A 1 bit per pixel Windows bitmap (BITMAPINFOHEADER, two-colour palette,
// rows bottom-up and padded to 4 bytes) of zint's RGB raster. A bar code is
// black and white only, so one bit keeps a wide code small.
std::vector<unsigned char> EncodeBmp(const zint_symbol& symbol) {
  const std::uint32_t width = static_cast<std::uint32_t>(symbol.bitmap_width);
  const std::uint32_t height = static_cast<std::uint32_t>(symbol.bitmap_height);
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
  const unsigned char* rgb = symbol.bitmap;
  for (std::uint32_t y = 0; y < height; ++y) {
    unsigned char* row = bmp.data() + kHeaders + (height - 1 - y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* px = rgb + (static_cast<std::size_t>(y) * width + x) * 3;
      const bool white = px[0] + px[1] + px[2] >= 3 * 128;
      if (white) row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
  }
  return bmp;
}

// Writes `bytes` to `path` so that the file exists only whole and with
// `mode` from its first moment (WriteFileContent: on Linux an unnamed file
// until it is whole, so a run killed while writing leaves no copy of a key
// code behind). A failure leaves the old file as it was. Leftovers of runs
// killed on the way are removed first; one younger than a minute may be
// another run's write under way and is left.
int WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes, unsigned mode) {
  RemoveLeftoverTempFiles(path, 60);
  std::string error;
  if (!WriteFileContent(path, std::string(bytes.begin(), bytes.end()), mode, &error)) return Fail(error);
  return 1;
}

}  // namespace

int InitBCDll() {
  Renderer& r = TheRenderer();
  if (r.symbol == nullptr) r.symbol = ZBarcode_Create();
  if (r.symbol == nullptr) return Fail("zint could not create a symbol (out of memory)");
  return 1;
}

int SetBCBaseParam(const BarcodeBaseParam* param) {
  Renderer& r = TheRenderer();
  r.generated = false;
  r.haveBase = false;
  if (param == nullptr) return Fail("no base parameters");
  if (param->type != kBarcodeTypeCode128) {
    return Fail("barcode type " + std::to_string(param->type) + " is not supported");
  }
  if (param->length < 0 || (param->text == nullptr && param->length > 0)) {
    return Fail("the code text is missing");
  }
  r.base = *param;
  r.text.assign(param->text == nullptr ? "" : param->text, static_cast<std::size_t>(param->length));
  r.base.text = nullptr;  // the caller's buffer need not outlive this call
  r.haveBase = true;
  return 1;
}

int SetBCEachParam(const BarcodeEachParam* param, std::int32_t type) {
  Renderer& r = TheRenderer();
  r.generated = false;
  if (param == nullptr) return Fail("no drawing parameters");
  if (type != kBarcodeTypeCode128) {
    return Fail("barcode type " + std::to_string(type) + " is not supported");
  }
  if (param->moduleWidth < 1 || param->moduleWidth > 20 || param->barHeight < 1 ||
      param->barHeight > 2000) {
    return Fail("module width " + std::to_string(param->moduleWidth) + " or bar height " +
                std::to_string(param->barHeight) + " is out of range");
  }
  if (param->rotation != 0 && param->rotation != 90 && param->rotation != 180 &&
      param->rotation != 270) {
    return Fail("rotation " + std::to_string(param->rotation) + " is not a multiple of 90");
  }
  r.each = *param;
  return 1;
}

int GenBarCode() {
  Renderer& r = TheRenderer();
  r.generated = false;
  r.error.clear();
  if (r.symbol == nullptr) return Fail("the barcode library is not initialised");
  if (!r.haveBase) return Fail("no code text has been set");
  if (r.text.empty()) return Fail("the code text is empty");

  zint_symbol* s = r.symbol;
  ZBarcode_Clear(s);
  s->symbology = BARCODE_CODE128;
  // Every byte as it is: zint's other modes would read the bytes as UTF-8
  // and refuse what is not Latin-1; this way 0x80 and up go in as FNC4.
  s->input_mode = DATA_MODE;
  s->eci = 0;
  // zint's raster draws one module as 2 * scale pixels, and takes the height
  // in modules; round up so the bars are never shorter than asked.
  s->scale = static_cast<float>(r.each.moduleWidth) / 2.0f;
  s->height = std::ceil(static_cast<float>(r.each.barHeight) / r.each.moduleWidth);
  s->whitespace_width = 0;
  s->whitespace_height = 0;
  s->border_width = 0;
  s->output_options = r.each.quietZones != 0 ? BARCODE_QUIET_ZONES : 0;
  std::strcpy(s->fgcolour, "000000");
  std::strcpy(s->bgcolour, "ffffff");
  s->show_hrt = r.base.showText && PrintableAscii(r.text) ? 1 : 0;

  const int rc = ZBarcode_Encode_and_Buffer(
      s, reinterpret_cast<const unsigned char*>(r.text.data()), static_cast<int>(r.text.size()),
      r.each.rotation);
  if (rc >= ZINT_ERROR) {
    // zint's text reads "Error 341: Input too long (...)"; the number is no
    // help to a user.
    std::string why = s->errtxt[0] != '\0' ? s->errtxt : "zint failed";
    if (why.rfind("Error ", 0) == 0 && why.find(": ") != std::string::npos) {
      why = why.substr(why.find(": ") + 2);
    }
    return Fail(why);
  }
  if (s->bitmap == nullptr || s->bitmap_width <= 0 || s->bitmap_height <= 0) {
    return Fail("zint produced no image");
  }
  r.generated = true;
  return 1;
}

int BCSaveTo(const char* path, const char* format, unsigned mode) {
  Renderer& r = TheRenderer();
  r.error.clear();
  if (path == nullptr || *path == '\0') return Fail("no file to save the code to");
  if (format == nullptr || strcasecmp(format, "bmp") != 0) {
    return Fail(std::string("format ") + (format ? format : "(none)") + " is not supported");
  }
  if (!r.generated) return Fail("no code has been generated");
  return WriteWhole(path, EncodeBmp(*r.symbol), mode);
}

std::string BCLastError() { return TheRenderer().error; }

}  // namespace keyferry
