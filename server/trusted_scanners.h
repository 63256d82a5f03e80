// The user's trusted scanners: the list of hardware addresses whose peers
// the server serves without an open pairing window, with the address each
// was last seen at and when it was paired. The server reads and writes it;
// KeyferryServer --scanners and --forget edit it, whether a server runs or
// not (the server reads the file again before each decision, so an edit
// takes effect at the next connection).
//
// The file, TrustedScanners.txt in the config directory (or --data-dir):
//
//   # Keyferry trusted scanners: hardware address, address last seen, paired (UTC)
//   aa-bb-cc-dd-ee-ff 192.168.1.77 2026-12-22T09:18:30Z
//
// One scanner a line, fields separated by one space; '#' lines and empty
// lines are ignored. Anything else is damage: it is reported with its line
// and the file is left alone, never taken for an empty list.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace keyferry {

inline constexpr char kTrustedScannersFileName[] = "TrustedScanners.txt";

struct TrustedScanner {
  std::string hardwareAddress;  // "aa-bb-cc-dd-ee-ff"
  std::uint32_t lastAddress = 0;  // IPv4, host order
  std::chrono::sys_seconds paired{};
};

// Parses the file's text. False with *error ("line 3: ...") on damage.
bool ParseTrustedScanners(const std::string& text, std::vector<TrustedScanner>* scanners,
                          std::string* error);
std::string FormatTrustedScanners(const std::vector<TrustedScanner>& scanners);

// "aa-bb-cc-dd-ee-ff" from that form or "AA:BB:CC:DD:EE:FF"; false when
// `text` is not six hex pairs.
bool NormalizeHardwareAddress(const std::string& text, std::string* normalized);

// "2026-12-22T09:18:30Z", and back.
std::string FormatUtcTime(std::chrono::sys_seconds time);
bool ParseUtcTime(const std::string& text, std::chrono::sys_seconds* time);

// The list's file in `dir`.
class TrustedScannerFile {
 public:
  explicit TrustedScannerFile(std::string dir) : dir_(std::move(dir)) {}

  std::string path() const { return dir_ + "/" + kTrustedScannersFileName; }

  // A missing file (or directory) is an empty list. False with *error when
  // it cannot be read or is damaged.
  bool Load(std::vector<TrustedScanner>* scanners, std::string* error) const;
  // Creates the directory (private, 0700) when missing and replaces the file
  // atomically.
  bool Save(const std::vector<TrustedScanner>& scanners, std::string* error) const;

 private:
  std::string dir_;
};

}  // namespace keyferry
