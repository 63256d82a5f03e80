// The user's trusted scanners: the list of hardware addresses whose peers
// the server serves without an open pairing window, with the address each
// was last seen at and when it was paired. The server reads and writes it;
// KeyferryServer --scanners and --forget edit it, whether a server runs or
// not (the server reads the file again before each decision, so an edit
// takes effect at the next connection).
//
// The file, TrustedScanners.txt beside the setup tool's settings (the
// config directory, or --data-dir):
//
//   # Keyferry trusted scanners: hardware address, address last seen, paired (UTC)
//   aa-bb-cc-dd-ee-ff 192.168.1.77 2026-12-22T09:18:30Z
//
// One scanner a line, fields separated by one space; '#' lines and empty
// lines are ignored. Anything else is damage: it is reported with its line
// and the file is left alone, never taken for an empty list. So is a file
// without even its header (every list written here has one: an empty file
// is one that something else truncated) and a link whose file is gone.
//
// Beside it, TrustedScanners.paired records that scanners have been paired
// in this directory. The list alone cannot tell a new installation from one
// whose list was removed, or left with its header only, while no server
// ran; the record can, as long as the directory itself is kept. It is made
// by the first save that lists a scanner and removed only when the user
// starts over (--forget all).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/file_replace.h"

namespace keyferry {

inline constexpr char kTrustedScannersFileName[] = "TrustedScanners.txt";
inline constexpr char kPairingRecordFileName[] = "TrustedScanners.paired";

struct ServerOptions;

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

// The list's file in `dir`, the directory of the setup tool's settings.
// Reads need no lock: a save replaces the file in one step. Every change
// is a read-modify-write under the file's lock (FileLock), so that the
// server pairing a scanner and a --forget at the same moment never lose
// each other's change.
class TrustedScannerFile {
 public:
  // Whether a save may make the directory's missing parents too: yes for
  // the usual settings directory, no for one the user named (a mistyped
  // --data-dir must not become a chain of new directories).
  enum class Parents { kMake, kMustExist };

  explicit TrustedScannerFile(std::string dir, Parents parents = Parents::kMake)
      : dir_(std::move(dir)), parents_(parents) {}

  const std::string& dir() const { return dir_; }
  std::string path() const { return JoinPath(dir_, kTrustedScannersFileName); }
  std::string recordPath() const { return JoinPath(dir_, kPairingRecordFileName); }

  // Whether a save could make the directory, told without making anything:
  // it is there, or its parent is, or parents may be made. False with
  // *error naming the missing parent.
  bool DirectoryReachable(std::string* error) const;

  // A missing file (or directory) is an empty list; *found (when given)
  // tells it from a file that lists no scanner. False with *error when it
  // cannot be read or is damaged, an empty file and a dangling link
  // included.
  bool Load(std::vector<TrustedScanner>* scanners, std::string* error,
            bool* found = nullptr) const;

  // Reads the list under its lock and lets `change` edit it; when `change`
  // returns true the new list replaces the file (mode 0600, the directory
  // made 0700 when missing, as PrepareDirectory), the pairing record made
  // first when it lists a scanner. False with *error when the list cannot be read
  // or is damaged (then `change` is not called and nothing is written), or
  // when it cannot be saved (the file is then left as it was).
  bool Update(const std::function<bool(std::vector<TrustedScanner>&)>& change,
              std::string* error) const;

  // Replaces whatever is there, a damaged file or a dangling link included
  // (the link itself, never a file it names), by an empty list, and removes
  // the pairing record, so that the next server start is first use again:
  // only for a user who asked for it (--forget all).
  bool Clear(std::string* error) const;

  // Whether the pairing record is there (anything at its name counts: a
  // record is only ever removed by Clear). Reads only.
  bool PairedBefore() const;
  // Makes the pairing record for a list that names scanners but was saved
  // before records were kept; nothing when there is one already or the list
  // names none. False with *error when it cannot be made.
  bool RecordPairing(std::string* error) const;

 private:
  // Makes the directory when it is missing (only its last level with
  // Parents::kMustExist) and checks that it is fit for the list: this
  // user's, written by no one else. False with *error naming it.
  bool PrepareDirectory(std::string* error) const;
  bool Save(const std::vector<TrustedScanner>& scanners, std::string* error) const;
  bool WriteRecord(std::string* error) const;

  std::string dir_;
  Parents parents_;
};

// The list of KeyferryServer's options: in --data-dir (whose parents must
// exist), else beside the setup tool's settings.
TrustedScannerFile TrustedScannerFileFor(const ServerOptions& options);

// The command that starts a new list, for the messages: "KeyferryServer
// --forget all", with the --data-dir that was given.
std::string StartOverCommand(const ServerOptions& options);

// KeyferryServer --scanners: the list on `out`, one scanner a line
// ("aa-bb-cc-dd-ee-ff  192.168.1.77  paired 2026-12-22T09:18:30Z"). Returns
// the exit status; a list that cannot be read is told on `err`. `startOver`
// is StartOverCommand, for a list that lost its scanners.
int ListTrustedScanners(const TrustedScannerFile& file, std::FILE* out, std::FILE* err,
                        const std::string& startOver = "KeyferryServer --forget all");

// KeyferryServer --forget WHAT: removes the scanner whose hardware address,
// or last IPv4 address, is `what`, or all of them ("all", which also
// replaces a damaged list and starts over: see Clear). Says what it removed
// on `out`, failures on `err`; returns the exit status. Only "all" makes
// the directory when it is missing.
int ForgetTrustedScanners(const TrustedScannerFile& file, const std::string& what,
                          std::FILE* out, std::FILE* err);

}  // namespace keyferry
