// The barcode layer: the calls the setup tool makes to render a setting
// code into a bitmap file. The layer keeps the parameters and the image
// between calls, so one code goes through every step before the next.
// Symbology: Code 128 (our encoder, code128.h), every byte of the text
// encoded as it is; the image a Windows BMP (barcode_image.h) with 2-pixel
// modules and bars at least 50 pixels and 15% of the symbol's width tall.
// Portable (barcode.cpp): the file is written through file_replace.h.
// Not thread-safe: one renderer, used on the dialog's thread.
#pragma once

#include <cstdint>
#include <string>

namespace keyferry {

inline constexpr std::int32_t kBarcodeTypeCode128 = 6;

// The widest symbol GenBarCode makes, in modules with its quiet zones: at
// one pixel per module, the least a screen can show, it still fits with
// the viewer's frame on a screen 1280 pixels wide. A scanner must see the
// whole symbol at once, so a wider one could not be scanned off a screen.
inline constexpr int kMaxBarcodeModules = 1200;

struct BarcodeBaseParam {
  std::int32_t type = kBarcodeTypeCode128;
  const char* text = nullptr;   // the code's bytes; not owned, valid until GenBarCode
  std::int32_t length = 0;      // number of bytes of text
  bool showText = true;         // human-readable text under the bars
};

struct BarcodeEachParam {
  std::int32_t barHeight = 50;   // pixels; the least, see BarcodeDrawing
  std::int32_t moduleWidth = 2;  // pixels
  std::int32_t rotation = 0;
  std::int32_t quietZones = 1;
  std::int32_t reserved = 0;
};

// Prepares the layer. Returns 1 when it is ready.
int InitBCDll();
int SetBCBaseParam(const BarcodeBaseParam* param);
int SetBCEachParam(const BarcodeEachParam* param, std::int32_t type);
// Renders the code last set. Returns 1 when the code was generated; 0 for
// an empty text or a symbol wider than kMaxBarcodeModules (BCLastError says
// which).
int GenBarCode();
// Saves the rendered code at `path`; `format` "bmp". Returns 1 when saved.
// The file is created with `mode` (0600 for a key code).
int BCSaveTo(const char* path, const char* format, unsigned mode = 0644);
// The last error of the layer, for messages.
std::string BCLastError();

}  // namespace keyferry
