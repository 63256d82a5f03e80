// Our Code 128 encoder on arbitrary bytes: every symbol is read back by an
// independent reader (zxing-cpp) to exactly the input, and its characters
// are well formed (values in range, the check character, the stop).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setup/codes/barcode_image.h"
#include "setup/codes/code128.h"
#include "setup/codes/code_reader_for_tests.h"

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
