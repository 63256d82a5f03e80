// Our Code 128 encoder on arbitrary bytes: its characters are well formed
// (values in range, the check character, the stop), they decode back to
// the input by the standard's rules of code sets and FNC4, and the first symbol of
// each length is drawn and read back by an independent reader (zxing-cpp)
// to exactly the input. Drawing and reading take a thousand times what
// encoding does; once per length keeps the fuzzer on the encoder, where
// the choices that could go wrong are made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "setup/codes/barcode_image.h"
#include "setup/codes/code128.h"
#include "setup/codes/code_reader_for_tests.h"

namespace {

// The bytes a symbol's characters stand for, by the standard's rules as a
// reader applies them (not by the encoder's tables): code sets A, B and C,
// the single Shift, and FNC4, which once takes the next data character to
// the extended range (or back, while latched) and twice in a row latches
// or unlatches it. Null when the symbol has anything our encoder never
// makes (FNC1 to FNC3, FNC4 in set C, a character after the check).
bool DecodeValues(const std::vector<int>& values, std::string* out) {
  enum Set { kA, kB, kC };
  Set set = values[0] == keyferry::kCode128StartA ? kA : values[0] == keyferry::kCode128StartB ? kB : kC;
  bool latched = false, fnc4 = false, shift = false;
  out->clear();
  // values: start, data..., check, stop.
  for (std::size_t i = 1; i + 2 < values.size(); ++i) {
    const int v = values[i];
    const Set here = shift ? (set == kA ? kB : kA) : set;
    const bool shifted = shift;
    shift = false;
    if (here == kC) {
      if (v < 100) {
        if (fnc4 || latched) return false;
        *out += static_cast<char>('0' + v / 10);
        *out += static_cast<char>('0' + v % 10);
      } else if (v == 100) {
        set = kB;
      } else if (v == 101) {
        set = kA;
      } else {
        return false;
      }
      continue;
    }
    const int fnc4_value = here == kA ? 101 : 100;
    if (v == fnc4_value) {
      if (fnc4) {
        latched = !latched;
        fnc4 = false;
      } else {
        fnc4 = true;
      }
      continue;
    }
    if (fnc4 && v >= 96 && v != 98) return false;  // FNC4 comes before a data character or a Shift
    if (v < 96) {
      int byte = here == kB ? v + 32 : (v < 64 ? v + 32 : v - 64);
      if (latched != fnc4) byte += 128;
      fnc4 = false;
      *out += static_cast<char>(byte);
    } else if (v == 98 && !shifted) {
      shift = true;
    } else if (v == 99) {
      set = kC;
    } else if (v == 100 || v == 101) {
      set = v == 100 ? kB : kA;  // the code change of the set we are not in
    } else {
      return false;
    }
  }
  return !fnc4 && !shift;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Past about a hundred bytes a symbol is wider than a screen can show.
  if (size > 120) size = 120;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<int> values = keyferry::Code128SymbolValues(bytes);
  if (values.size() < 3 || values.back() != keyferry::kCode128Stop) std::abort();
  if (values.front() < keyferry::kCode128StartA || values.front() > keyferry::kCode128StartC) {
    std::abort();
  }
  long sum = values.front();
  for (std::size_t k = 1; k + 2 < values.size(); ++k) {
    if (values[k] < 0 || values[k] > 102) std::abort();
    sum += static_cast<long>(k) * values[k];
  }
  if (values[values.size() - 2] != sum % 103) std::abort();
  const std::vector<bool> modules = keyferry::Code128Modules(values);
  if (modules.size() != (values.size() - 1) * 11 + 13) std::abort();
  if (bytes.empty()) return 0;  // a reader takes a symbol without data for a false find
  std::string decoded_values;
  if (!DecodeValues(values, &decoded_values) || decoded_values != bytes) std::abort();
  static std::set<std::size_t> drawn;
  if (!drawn.insert(bytes.size()).second) return 0;

  keyferry::BarcodeDrawing drawing;
  drawing.moduleWidth = 1;
  drawing.barHeight = 8;
  const keyferry::BarcodePicture picture = keyferry::DrawBarcode(modules, "", drawing);
  keyferry::testing::Bitmap bmp;
  bmp.width = picture.width;
  bmp.height = picture.height;
  for (std::uint8_t black : picture.black) bmp.gray.push_back(black ? 0 : 255);
  const keyferry::testing::Decoded decoded = keyferry::testing::DecodeCode128(bmp);
  if (!decoded.ok || decoded.bytes != bytes) std::abort();
  return 0;
}
