#include "server/trusted_scanners.h"

#include <cstdio>
#include <sstream>

#include "common/private_file.h"
#include "common/socket.h"
#include "common/user_dirs.h"

namespace keyferry {
namespace {

constexpr char kHeader[] =
    "# Keyferry trusted scanners: hardware address, address last seen, paired (UTC)\n";
// Far more than any user's scanners; a bigger file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseFixedNumber(const std::string& text, std::size_t at, std::size_t digits, int* value) {
  int v = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool NormalizeHardwareAddress(const std::string& text, std::string* normalized) {
  if (text.size() != 17) return false;
  const char separator = text[2];
  if (separator != '-' && separator != ':') return false;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2) {
      if (text[i] != separator) return false;
      out += '-';
      continue;
    }
    const int v = HexValue(text[i]);
    if (v < 0) return false;
    out += "0123456789abcdef"[v];
  }
  *normalized = out;
  return true;
}

std::string FormatUtcTime(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

bool ParseUtcTime(const std::string& text, std::chrono::sys_seconds* time) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  int y, mo, d, h, mi, s;
  if (!ParseFixedNumber(text, 0, 4, &y) || !ParseFixedNumber(text, 5, 2, &mo) ||
      !ParseFixedNumber(text, 8, 2, &d) || !ParseFixedNumber(text, 11, 2, &h) ||
      !ParseFixedNumber(text, 14, 2, &mi) || !ParseFixedNumber(text, 17, 2, &s)) {
    return false;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return false;
  *time = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return true;
}

bool ParseTrustedScanners(const std::string& text, std::vector<TrustedScanner>* scanners,
                          std::string* error) {
  std::vector<TrustedScanner> parsed;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
      return fail("expected a hardware address, an IPv4 address and a time, one space apart");
    }
    TrustedScanner scanner;
    if (!NormalizeHardwareAddress(line.substr(0, first), &scanner.hardwareAddress)) {
      return fail("\"" + line.substr(0, first) + "\" is not a hardware address aa-bb-cc-dd-ee-ff");
    }
    const std::string address = line.substr(first + 1, second - first - 1);
    if (!ParseIpv4(address, &scanner.lastAddress)) {
      return fail("\"" + address + "\" is not an IPv4 address");
    }
    const std::string when = line.substr(second + 1);
    if (!ParseUtcTime(when, &scanner.paired)) {
      return fail("\"" + when + "\" is not a time YYYY-MM-DDTHH:MM:SSZ");
    }
    for (const TrustedScanner& earlier : parsed) {
      if (earlier.hardwareAddress == scanner.hardwareAddress) {
        return fail(scanner.hardwareAddress + " is listed twice");
      }
    }
    parsed.push_back(scanner);
  }
  *scanners = std::move(parsed);
  return true;
}

std::string FormatTrustedScanners(const std::vector<TrustedScanner>& scanners) {
  std::string text = kHeader;
  for (const TrustedScanner& s : scanners) {
    text += s.hardwareAddress + " " + FormatIpv4(s.lastAddress) + " " + FormatUtcTime(s.paired) +
            "\n";
  }
  return text;
}

bool TrustedScannerFile::Load(std::vector<TrustedScanner>* scanners, std::string* error) const {
  std::string text;
  switch (ReadPrivateFile(path(), kMaxFileBytes, &text, error)) {
    case ReadResult::kMissing:
      scanners->clear();
      return true;
    case ReadResult::kFailed:
      return false;
    case ReadResult::kRead:
      break;
  }
  std::string why;
  if (!ParseTrustedScanners(text, scanners, &why)) {
    *error = path() + " is damaged (" + why + ")";
    return false;
  }
  return true;
}

bool TrustedScannerFile::Save(const std::vector<TrustedScanner>& scanners,
                              std::string* error) const {
  if (!EnsureDirectory(dir_, /*must_be_private=*/true, error)) return false;
  return ReplacePrivateFile(path(), FormatTrustedScanners(scanners), error);
}

}  // namespace keyferry
