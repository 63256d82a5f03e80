// The trusted-scanner list's parser on arbitrary file contents. A list it
// takes has no scanner twice, addresses in their one written form, and
// comes back the same through FormatTrustedScanners; a list it refuses is
// named by a line the text has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/trusted_scanners.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<keyferry::TrustedScanner> scanners;
  std::string error;
  if (!keyferry::ParseTrustedScanners(text, &scanners, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();
    const long line = std::strtol(error.c_str() + 5, nullptr, 10);
    const long lines = static_cast<long>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (line < 1 || line > lines || error.find(": ") == std::string::npos) std::abort();
    if (!scanners.empty()) std::abort();  // a refused list hands out nothing
    return 0;
  }
  for (std::size_t i = 0; i < scanners.size(); ++i) {
    std::string normalized;
    if (!keyferry::NormalizeHardwareAddress(scanners[i].hardwareAddress, &normalized) ||
        normalized != scanners[i].hardwareAddress) {
      std::abort();
    }
    std::chrono::sys_seconds paired;
    if (!keyferry::ParseUtcTime(keyferry::FormatUtcTime(scanners[i].paired), &paired) ||
        paired != scanners[i].paired) {
      std::abort();
    }
    for (std::size_t j = i + 1; j < scanners.size(); ++j) {
      if (scanners[i].hardwareAddress == scanners[j].hardwareAddress) std::abort();
    }
  }
  std::vector<keyferry::TrustedScanner> again;
  if (!keyferry::ParseTrustedScanners(keyferry::FormatTrustedScanners(scanners), &again, &error)) {
    std::abort();
  }
  if (again.size() != scanners.size()) std::abort();
  for (std::size_t i = 0; i < again.size(); ++i) {
    if (again[i].hardwareAddress != scanners[i].hardwareAddress ||
        again[i].lastAddress != scanners[i].lastAddress || again[i].paired != scanners[i].paired) {
      std::abort();
    }
  }
  return 0;
}
