/*
 * Keeps the list of paired scanners in a text file and carries out the commands that show it and
 * remove entries from it. Text becomes entries through strict parsers that refuse the whole file
 * on one bad line, so a damaged list is reported and not partly used. Changes go through a file
 * lock, a fresh load, the change and a save, in that order, so that concurrent writers do not undo
 * each other. A second file, the record, tells by its mere presence that scanners were once
 * paired, which separates a lost or emptied list from a new installation. It is written before the
 * first scanner is saved and removed after the list has been emptied.
 */
#include "server/trusted_scanners.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/file_replace.h"
#include "common/socket.h"
#include "common/user_dirs.h"
#include "server/server_options.h"

namespace keyferry {
namespace {

// Begins with '#', so the parser skips it. Since every saved list carries it, even a list of no
// scanners is not an empty file, and Load can treat an empty file as damage.
constexpr char kHeader[] =
    "# Keyferry trusted scanners: hardware address, address last seen, paired (UTC)\n";
// Far more than any user's scanners; a bigger file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// The list says which devices may type: only its owner reads or writes it.
constexpr unsigned kNewFileMode = 0600;
// Written for a person who opens the file. The code checks that the record exists and does not
// read this text.
constexpr char kRecordText[] =
    "# Keyferry: scanners have been paired with the list TrustedScanners.txt beside this file.\n"
    "# While this file is here, a missing list, or one that names no scanner, is not taken\n"
    "# for a new installation: no scanner is then paired without KeyferryServer --pair.\n"
    "# KeyferryServer --forget all starts over, and removes this file.\n";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no bounds check: the caller must make sure that at + digits lies within the text, as
// ParseUtcTime does by checking the length first. Signs and spaces are refused, and *value is set
// on success alone.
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

// Brings an address to one spelling, so that addresses can be compared as plain strings:
// AA:BB:CC:DD:EE:0F becomes aa-bb-cc-dd-ee-0f. On failure *normalized is left untouched.
bool NormalizeHardwareAddress(const std::string& text, std::string* normalized) {
  // Six pairs of digits and five separators make 17 characters. This check also makes reading
  // text[2] valid.
  if (text.size() != 17) return false;
  const char separator = text[2];
  if (separator != '-' && separator != ':') return false;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Separators stand at 2, 5, 8, 11 and 14, the indexes that leave 2 when divided by 3. Each
    // must equal the first one, so a mix of '-' and ':' is refused.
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
  // floor rounds towards the past, which keeps the time of day non-negative even before 1970: one
  // second before the epoch gives 1969-12-31T23:59:59Z.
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
  // ok() knows the length of each month and leap years: 2024-02-29 passes and 2023-02-29 does not.
  // A leap second written as 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return false;
  *time = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return true;
}

bool ParseTrustedScanners(const std::string& text, std::vector<TrustedScanner>* scanners,
                          std::string* error) {
  // Entries gather here and reach *scanners once every line has passed, so a failure leaves the
  // caller's list as it was.
  std::vector<TrustedScanner> parsed;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline. start then becomes text.size() + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Counted before comments and blank lines are skipped, so the number in an error matches what
    // a text editor shows.
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    const std::size_t first = line.find(' ');
    // With no first space, `second` becomes npos as well, so the one test below catches zero, one,
    // and three or more spaces. Two adjacent spaces pass it but leave an empty address, or come to
    // three in a full line.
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
      // Both sides are already normalized, so the same device written once with colons and once
      // with dashes is found as a duplicate.
      if (earlier.hardwareAddress == scanner.hardwareAddress) {
        return fail(scanner.hardwareAddress + " is listed twice");
      }
    }
    parsed.push_back(scanner);
  }
  *scanners = std::move(parsed);
  return true;
}

// Writes the form that ParseTrustedScanners reads: one line per scanner, fields one space apart,
// each line ended by a newline.
std::string FormatTrustedScanners(const std::vector<TrustedScanner>& scanners) {
  std::string text = kHeader;
  for (const TrustedScanner& s : scanners) {
    text += s.hardwareAddress + " " + FormatIpv4(s.lastAddress) + " " + FormatUtcTime(s.paired) +
            "\n";
  }
  return text;
}

// A missing file is a success with an empty list; `found`, when given, tells that case from a file
// that was there. On failure *scanners keeps its former content.
bool TrustedScannerFile::Load(std::vector<TrustedScanner>* scanners, std::string* error,
                              bool* found) const {
  std::string text;
  if (found != nullptr) *found = false;
  switch (ReadWholeFile(path(), &text, error, kMaxFileBytes)) {
    case FileReadResult::kMissing:
      if (PathExists(path())) {
        // Nothing to read, yet something is there: a link whose file is
        // gone. Saving through it would make a file wherever it points.
        *error = path() + " is a link to a file that is not there; it is left as it is";
        return false;
      }
      scanners->clear();
      return true;
    case FileReadResult::kFailed:
      return false;
    case FileReadResult::kRead:
      break;
  }
  // Set before the content is checked, so a damaged file still counts as found.
  if (found != nullptr) *found = true;
  if (text.empty()) {
    *error = path() + " is damaged (empty: not even its header line is left); it is left as it is";
    return false;
  }
  if (text.size() > kMaxFileBytes) {
    *error = path() + " is damaged (larger than " + std::to_string(kMaxFileBytes) +
             " bytes); it is left as it is";
    return false;
  }
  std::string why;
  if (!ParseTrustedScanners(text, scanners, &why)) {
    *error = path() + " is damaged (" + why + "); it is left as it is";
    return false;
  }
  return true;
}

bool TrustedScannerFile::PrepareDirectory(std::string* error) const {
  // The settings' directory rules: made private when missing, an existing
  // one taken as the user keeps it.
  return EnsureDirectory(dir_, /*must_be_private=*/false, error,
                         /*make_parents=*/parents_ == Parents::kMake);
}

// Checks whether PrepareDirectory could work, without making anything. With Parents::kMake missing
// parents are made as well, so there is nothing to check.
bool TrustedScannerFile::DirectoryReachable(std::string* error) const {
  if (parents_ == Parents::kMake || PathExists(dir_)) return true;
  // Trailing separators go first, or the last level would look empty: /srv/keys/ must give the
  // parent /srv and not /srv/keys. A lone / is kept.
  std::string dir = dir_;
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  const std::size_t at = dir.find_last_of("/\\");
  // A bare name such as keys has the current directory as its parent, and /keys has the root,
  // where cutting at position 0 would leave an empty path.
  const std::string parent = at == std::string::npos ? "." : at == 0 ? "/" : dir.substr(0, at);
  if (PathExists(parent)) return true;
  *error = "cannot make " + dir_ + ": " + parent +
           " is not there (of a directory you name, only the last level is made)";
  return false;
}

bool TrustedScannerFile::WriteRecord(std::string* error) const {
  return WriteFileContent(recordPath(), kRecordText, kNewFileMode, error);
}

// Update and Clear call this with the file lock held. An empty list needs no record and leaves an
// existing one in place; Clear relies on that.
bool TrustedScannerFile::Save(const std::vector<TrustedScanner>& scanners,
                              std::string* error) const {
  // The record first: a crash between the two leaves a record beside a list
  // without the scanner (nothing pairs by itself then), never a list of
  // scanners without a record (whose loss would pass for a new start).
  if (!scanners.empty() && !PairedBefore() && !WriteRecord(error)) {
    *error = "cannot record that scanners were paired here: " + *error;
    return false;
  }
  return ReplaceFileContent(path(), FormatTrustedScanners(scanners), kNewFileMode, error);
}

bool TrustedScannerFile::PairedBefore() const { return PathExists(recordPath()); }

bool TrustedScannerFile::RecordPairing(std::string* error) const {
  // The usual case is answered without taking the lock. The record is looked for again below,
  // since another process may have written it while this one waited.
  if (PairedBefore()) return true;
  const std::unique_ptr<FileLock> lock = FileLock::Acquire(path(), error);
  if (!lock) return false;
  std::vector<TrustedScanner> scanners;
  if (!Load(&scanners, error)) return false;
  // A list without scanners gets no record, because that would stop a new installation from
  // pairing its first scanner by itself.
  if (scanners.empty() || PairedBefore()) return true;
  return WriteRecord(error);
}

// `change` gets the list as it is on disk under the lock, not a copy the caller loaded earlier, so
// it must decide from what it is given. It returns whether it changed something.
bool TrustedScannerFile::Update(const std::function<bool(std::vector<TrustedScanner>&)>& change,
                                std::string* error) const {
  if (!PrepareDirectory(error)) return false;
  // Held until the function returns, so it covers the load, the change and the save as one step.
  const std::unique_ptr<FileLock> lock = FileLock::Acquire(path(), error);
  if (!lock) return false;
  // The lock is held: no save of ours is under way.
  RemoveLeftoverTempFiles(path(), 0);
  RemoveLeftoverTempFiles(recordPath(), 0);
  std::vector<TrustedScanner> scanners;
  if (!Load(&scanners, error)) return false;
  // Nothing to save is a success: the file is not rewritten.
  if (!change(scanners)) return true;
  return Save(scanners, error);
}

// Does not go through Load, so a list too damaged to parse can still be cleared.
bool TrustedScannerFile::Clear(std::string* error) const {
  if (!PrepareDirectory(error)) return false;
  const std::unique_ptr<FileLock> lock = FileLock::Acquire(path(), error);
  if (!lock) return false;
  RemoveLeftoverTempFiles(path(), 0);
  RemoveLeftoverTempFiles(recordPath(), 0);
  std::string ignored;
  // The content and the error text are both thrown away; the result alone counts. Missing to a
  // reader while the path exists means a dangling link.
  if (ReadWholeFile(path(), &ignored, &ignored) == FileReadResult::kMissing &&
      PathExists(path()) && RemoveFile(path(), error) == FileRemoveResult::kFailed) {
    return false;  // a dangling link: the link goes, its target is never made
  }
  // Writes a list with just the header line. If the run ends before the record is removed, an
  // empty list stands beside a record, and no scanner pairs by itself.
  if (!Save({}, error)) return false;
  // The record last: until the empty list is saved, the list is as it was.
  if (RemoveFile(recordPath(), error) == FileRemoveResult::kFailed) {
    *error = "the list names no scanner now, but the next start will not pair one by itself: " +
             *error;
    return false;
  }
  return true;
}

// The default directory may be created with all its parents. For one the user named, the parent
// must exist, so a mistyped path does not grow a new tree.
TrustedScannerFile TrustedScannerFileFor(const ServerOptions& options) {
  return TrustedScannerFile(TrustedScannersDir(options),
                            options.dataDir.empty() ? TrustedScannerFile::Parents::kMake
                                                    : TrustedScannerFile::Parents::kMustExist);
}

// Repeats the user's --data-dir so that the suggested command acts on the same list. The quotes
// keep a path with spaces in one argument.
std::string StartOverCommand(const ServerOptions& options) {
  return "KeyferryServer --forget all" +
         (options.dataDir.empty() ? std::string() : " --data-dir \"" + options.dataDir + "\"");
}

int ListTrustedScanners(const TrustedScannerFile& file, std::FILE* out, std::FILE* err,
                        const std::string& startOver) {
  std::vector<TrustedScanner> scanners;
  std::string error;
  if (!file.Load(&scanners, &error)) {
    std::fprintf(err, "KeyferryServer: %s\n", error.c_str());
    return kExitFailure;
  }
  // Tested before the plain empty case: with a record present, promising that a first scan pairs a
  // scanner would be untrue. Both cases count as success.
  if (scanners.empty() && file.PairedBefore()) {
    std::fprintf(out,
                 "no trusted scanners, though scanners have been paired here (%s): no scanner "
                 "is paired by itself; pair yours again with KeyferryServer --pair, or start "
                 "over with %s\n",
                 file.recordPath().c_str(), startOver.c_str());
    return kExitOk;
  }
  if (scanners.empty()) {
    std::fprintf(out,
                 "no trusted scanners: a scanner is paired by its first scan while the pairing "
                 "window is open (the first %lld minutes of a server that starts with no trusted "
                 "scanner, or KeyferryServer --pair)\n",
                 static_cast<long long>(kDefaultPairingMinutes));
    return kExitOk;
  }
  for (const TrustedScanner& s : scanners) {
    std::fprintf(out, "%s  %-15s  paired %s\n", s.hardwareAddress.c_str(),
                 FormatIpv4(s.lastAddress).c_str(), FormatUtcTime(s.paired).c_str());
  }
  return kExitOk;
}

int ForgetTrustedScanners(const TrustedScannerFile& file, const std::string& what,
                          std::FILE* out, std::FILE* err) {
  std::string error;
  // Must match exactly, and is tested before `what` is read as an address.
  if (what == "all") {
    if (!file.Clear(&error)) {
      std::fprintf(err, "KeyferryServer: the trusted scanners were not forgotten: %s\n",
                   error.c_str());
      return kExitFailure;
    }
    std::fprintf(out,
                 "forgot every trusted scanner: the first scanner to scan in the first %lld "
                 "minutes of the next server start is paired (or while KeyferryServer --pair "
                 "holds the window open)\n",
                 static_cast<long long>(kDefaultPairingMinutes));
    return kExitOk;
  }
  std::string hardware;
  std::uint32_t address = 0;
  const bool byHardware = NormalizeHardwareAddress(what, &hardware);
  // The IPv4 form is tried when the hardware form did not match, so exactly one of `hardware` and
  // `address` is set from here on.
  if (!byHardware && !ParseIpv4(what, &address)) {
    std::fprintf(err,
                 "KeyferryServer: --forget needs a hardware address (aa-bb-cc-dd-ee-ff), an IPv4 "
                 "address or all, not '%s'\nTry 'KeyferryServer --help' for more information.\n",
                 what.c_str());
    return kExitUsage;
  }
  // Read first: a --forget that finds nothing to remove (a mistyped
  // --data-dir, say) makes no directory or lock file.
  std::vector<TrustedScanner> listed;
  if (!file.Load(&listed, &error)) {
    std::fprintf(err, "KeyferryServer: nothing was forgotten: %s\n", error.c_str());
    return kExitFailure;
  }
  // A hardware address names at most one entry, since the parser refuses duplicates. An IPv4
  // address is just where a scanner was last seen; several entries may share it, and all of them
  // are removed.
  auto named = [&](const TrustedScanner& s) {
    return byHardware ? s.hardwareAddress == hardware : s.lastAddress == address;
  };
  std::vector<TrustedScanner> removed;
  // When no entry matches, none_of is true and Update is not called; `removed` stays empty and the
  // report below says so. Otherwise Update loads the list again under the lock and searches that
  // one.
  const bool saved = std::none_of(listed.begin(), listed.end(), named) || file.Update(
      [&](std::vector<TrustedScanner>& list) {
        // `kept` trails the loop and marks where the next surviving entry goes. Forgetting B in A,
        // B, C leaves A in place, copies C over B and erases the last slot. B is copied to
        // `removed` before its slot is overwritten.
        auto kept = list.begin();
        for (TrustedScanner& s : list) {
          if (named(s)) {
            removed.push_back(s);
          } else {
            *kept++ = s;
          }
        }
        list.erase(kept, list.end());
        // False if another process removed the entry after the first load. The file is then left
        // alone, and the command ends by reporting that no scanner has the address.
        return !removed.empty();
      },
      &error);
  // Checked before `removed`, which may already hold entries when the save fails; those are still
  // in the file and must not be reported as forgotten.
  if (!saved) {
    std::fprintf(err, "KeyferryServer: nothing was forgotten: %s\n", error.c_str());
    return kExitFailure;
  }
  if (removed.empty()) {
    std::fprintf(err, "KeyferryServer: no trusted scanner has the address %s (see --scanners)\n",
                 what.c_str());
    return kExitFailure;
  }
  // Prints the entries taken out under the lock, so each line tells what was removed and not what
  // the first load showed.
  for (const TrustedScanner& s : removed) {
    std::fprintf(out, "forgot %s (last seen at %s)\n", s.hardwareAddress.c_str(),
                 FormatIpv4(s.lastAddress).c_str());
  }
  return kExitOk;
}

}  // namespace keyferry
