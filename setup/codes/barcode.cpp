// The barcode layer: our Code 128 encoder (code128.h) and picture
// (barcode_image.h); the Windows bitmap is written through the file layer
// (file_replace.h), so that the file gets its mode from the start and
// appears only whole, on Linux as on Windows (wide paths there).
//
// State: the parameters and the picture of the code last set, for the
// process. Not thread-safe; the setup tool renders on one thread.
#include <cstdint>
#include <string>
#include <vector>

#include "setup/codes/barcode.h"
#include "setup/codes/barcode_image.h"
#include "setup/codes/code128.h"
#include "common/file_replace.h"

namespace keyferry {

namespace {

struct Renderer {
  bool ready = false;  // InitBCDll has run
  bool haveBase = false;
  std::string text;  // our copy of the base record's bytes
  BarcodeBaseParam base;
  BarcodeEachParam each;
  bool generated = false;  // picture holds the code last set
  BarcodePicture picture;
  std::string error;
};

Renderer& TheRenderer() {
  static Renderer renderer;
  return renderer;
}

bool IsBmp(const char* format) {
  const std::string name = format;
  return name.size() == 3 && (name[0] | 0x20) == 'b' && (name[1] | 0x20) == 'm' && (name[2] | 0x20) == 'p';
}

int Fail(std::string message) {
  TheRenderer().error = std::move(message);
  return 0;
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
  if (!WriteFileContent(path, std::string(bytes.begin(), bytes.end()), mode, &error)) {
    return Fail(error);
  }
  return 1;
}

}  // namespace

int InitBCDll() {
  TheRenderer().ready = true;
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
  if (!r.ready) return Fail("the barcode layer is not initialised");
  if (!r.haveBase) return Fail("no code text has been set");
  if (r.text.empty()) return Fail("the code text is empty");

  const std::vector<bool> modules = Code128Modules(Code128SymbolValues(r.text));
  BarcodeDrawing drawing;
  drawing.moduleWidth = r.each.moduleWidth;
  drawing.barHeight = r.each.barHeight;
  drawing.quietModules = r.each.quietZones != 0 ? 10 : 0;
  drawing.rotation = r.each.rotation;
  const int wide = static_cast<int>(modules.size()) + 2 * 10;  // judged with quiet zones
  if (wide > kMaxBarcodeModules) {
    return Fail("its bar code would be " + std::to_string(wide) + " modules wide; at most " +
                std::to_string(kMaxBarcodeModules) + " can be scanned off a screen");
  }
  r.picture = DrawBarcode(modules, r.base.showText ? std::string_view(r.text) : std::string_view(),
                          drawing);
  r.generated = true;
  return 1;
}

int BCSaveTo(const char* path, const char* format, unsigned mode) {
  Renderer& r = TheRenderer();
  r.error.clear();
  if (path == nullptr || *path == '\0') return Fail("no file to save the code to");
  if (format == nullptr || !IsBmp(format)) {
    return Fail(std::string("format ") + (format ? format : "(none)") + " is not supported");
  }
  if (!r.generated) return Fail("no code has been generated");
  return WriteWhole(path, EncodeBmp(r.picture), mode);
}

std::string BCLastError() { return TheRenderer().error; }

}  // namespace keyferry
