// Rendering the three setting codes: our layer (our Code 128 encoder and
// BMP, in process: compose, encode, write each BMP whole with its mode and
// fsync, as the generate button does), beside the `zint` command line
// writing the same three BMPs (Code 128, binary data, 2-pixel modules,
// 50-pixel bars, quiet zones, no text under the key), one process per code.
// Both in the same run, on two sets of codes: the longest values the setup
// tool takes, of which zint 2.11 refuses the SSID and the key, and the
// longest that zint also renders, where the widths of the symbols are
// compared too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "setup/codes/barcode.h"
#include "setup/codes/setting_codes.h"

// Times three codes per round for each set, first through SettingCodeMaker into one directory,
// then through RunZint into a second directory under the same file names. ComposeSettingCode
// supplies the texts for zint, so both sides draw the same content. A shared status ends the loops
// at the first real failure, while a refusal by zint is kept as a result. BmpWidth reads both
// directories before the next set overwrites them, and RemoveAll empties them at the end.
extern char** environ;

namespace keyferry::bench {
namespace {

struct Code {
  SettingCodeKind kind;
  std::u16string value;
};

// kRefused is a result that goes into the width table; only kFailed ends the benchmark.
enum class ZintOutcome { kMade, kRefused, kFailed };

ZintOutcome RunZint(const std::string& zint, const std::string& text, const std::string& out,
                    bool showText, std::string* error) {
  // Height counts modules, so 25 of them at 2 pixels give the 50-pixel bars. The text is joined to
  // its option and no shell is involved, so spaces, quotes or a leading dash in it need no
  // escaping.
  std::vector<std::string> args = {
      zint,          "--barcode=20", "--binary",       "--scale=1",
      "--height=25", "--quietzones", "--data=" + text, "--output=" + out};
  if (!showText) args.push_back("--notext");
  // argv points into the strings of args, so args must be complete before this: a later push_back
  // could move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards zint's error output, which a refused text would otherwise repeat among the tables in
  // each round.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // Takes zint as a path, without a search of PATH, and returns the error number itself instead of
  // setting errno.
  const int rc = posix_spawn(&pid, zint.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = "cannot start " + zint;
    return ZintOutcome::kFailed;
  }
  int status = 0;
  // Waiting here puts the whole life of the process into the round's time and runs the codes one
  // after another. A zint ended by a signal has no exit status and counts as failed.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    *error = zint + " failed for " + out;
    return ZintOutcome::kFailed;
  }
  if (WEXITSTATUS(status) == 0) return ZintOutcome::kMade;
  // zint's exit status 5: "Input too long".
  if (WEXITSTATUS(status) == 5) return ZintOutcome::kRefused;
  *error = zint + " failed for " + out + " with status " + std::to_string(WEXITSTATUS(status));
  return ZintOutcome::kFailed;
}

// The width in pixels of a Windows bitmap file, or 0.
long BmpWidth(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  // 26 bytes reach past the width field, which is four bytes at offset 18, lowest byte first: 2C
  // 01 00 00 gives 44 + 256 = 300 pixels.
  unsigned char header[26] = {};
  const bool ok = std::fread(header, 1, sizeof header, f) == sizeof header;
  std::fclose(f);
  if (!ok) return 0;
  return static_cast<long>(header[18] | header[19] << 8 | header[20] << 16 | header[21] << 24);
}

void RemoveAll(const std::string& dir) {
  // rmdir removes only an empty directory, so this list has to name each file a run writes. A name
  // that does not exist is passed over.
  for (const char* name :
       {"KX57ServerIpSetting.bmp", "KX57WlanSSIDSetting.bmp", "KX57WlanPasswdSetting.bmp"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setlocale(LC_ALL, "");
  Flags flags(argc, argv, "rendering the three setting codes: in process vs the zint command line");
  // At least one round, so the time lists are not empty when back() is called on them.
  const long repeats = std::max(1L, flags.Int("repeats", 50, "rounds of three codes per method"));
  const std::string zint = flags.String("zint", "/usr/bin/zint", "the zint command line");
  flags.Finish();

  // A missing zint counts as a skip with status 0, not as a failure.
  if (access(zint.c_str(), X_OK) != 0) {
    std::printf("== setting codes: %s is missing, skipped\n", zint.c_str());
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so base is a modifiable string and the subdirectory names
  // are built from it only afterwards.
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kf-codes-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string ours = base + "/ours", theirs = base + "/zint";
  mkdir(ours.c_str(), 0700);
  mkdir(theirs.c_str(), 0700);

  if (InitBCDll() != 1) {
    std::fprintf(stderr, "InitBCDll: %s\n", BCLastError().c_str());
    return 1;
  }
  struct CodeSet {
    const char* name;
    // The order is fixed: server address, SSID, key. The in-process rounds pick the values by
    // index, not by kind.
    std::vector<Code> codes;
  };
  // Both SSIDs take 32 bytes in UTF-8: eight pairs of 3 + 1 bytes in the first set, sixteen
  // characters of 2 bytes in the second.
  const CodeSet sets[] = {
      {"the longest values the setup tool takes",
       {{SettingCodeKind::kServerAddress, u"255.255.255.255"},
        {SettingCodeKind::kSsid, u"\u4e2da\u4e2da\u4e2da\u4e2da\u4e2da\u4e2da\u4e2da\u4e2da"},
        {SettingCodeKind::kNetworkKey,
         u"Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7"}}},
      {"the longest values zint also renders",
       {{SettingCodeKind::kServerAddress, u"255.255.255.255"},
        {SettingCodeKind::kSsid,
         u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
         u"\u00e9\u00e9"},
        {SettingCodeKind::kNetworkKey, u"Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7!Kx7"}}},
  };
  int status = 0;
  for (const CodeSet& set : sets) {
    if (status != 0) break;
    // In process, through SettingCodeMaker exactly as the setup tool uses it.
    std::string failure;
    // The callback keeps the maker's message in failure, which also ends the loop below.
    SettingCodeMaker maker(ours, ours, [&](const std::string& m) { failure = m; });
    std::vector<double> oursMs;
    for (long i = 0; i < repeats && failure.empty(); ++i) {
      const Clock::time_point start = Clock::now();
      AdapterEntry entry;
      entry.ipAddress = set.codes[0].value;
      bool ok = maker.MakeIpSettingCode(entry);
      // The call stands before "&& ok" so that it runs even when an earlier code failed.
      ok = maker.MakeSsidSettingCode(&set.codes[1].value) && ok;
      ok = maker.MakePasswdSettingCode(&set.codes[2].value) && ok;
      oursMs.push_back(MillisecondsBetween(start, Clock::now()));
      // The maker's own message takes precedence; this general one only fills in when there is
      // none.
      if (!ok && failure.empty()) failure = "a code was not made";
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "in process: %s (%s)\n", failure.c_str(), BCLastError().c_str());
      status = 1;
      break;
    }

    // The command line, with the same texts into the same file names.
    std::vector<std::string> texts;
    // Composed once, before zint's clock starts, so composing counts in the in-process times but
    // not in zint's.
    for (const Code& c : set.codes) {
      std::string text, error;
      ComposeSettingCode(c.kind, c.value, &text, &error);
      texts.push_back(text);
    }
    std::vector<double> zintMs;
    // Each round overwrites these, so the width table goes by the last round.
    std::vector<ZintOutcome> outcomes(set.codes.size(), ZintOutcome::kMade);
    for (long i = 0; i < repeats && status == 0; ++i) {
      const Clock::time_point start = Clock::now();
      // A refusal does not stop the round, so the time of the refused process stays in zint's
      // figure.
      for (std::size_t k = 0; k < set.codes.size() && status == 0; ++k) {
        std::string error;
        const std::string out = theirs + "/" + SettingCodeFor(set.codes[k].kind).fileName;
        outcomes[k] =
            RunZint(zint, texts[k], out, set.codes[k].kind != SettingCodeKind::kNetworkKey, &error);
        if (outcomes[k] == ZintOutcome::kFailed) {
          std::fprintf(stderr, "%s\n", error.c_str());
          status = 1;
        }
      }
      zintMs.push_back(MillisecondsBetween(start, Clock::now()));
    }
    if (status != 0) break;

    // Sorting also makes back() the maximum printed below.
    std::sort(oursMs.begin(), oursMs.end());
    std::sort(zintMs.begin(), zintMs.end());
    std::printf("== Setting codes, %s: three BMPs per round, %ld rounds each\n", set.name, repeats);
    Table table({"method", "median ms", "p90 ms", "max ms"});
    table.Row({"in process (our encoder + BMP, fsync)", Fixed(Percentile(oursMs, 50), 3),
               Fixed(Percentile(oursMs, 90), 3), Fixed(oursMs.back(), 3)});
    table.Row({"zint command line (3 processes)", Fixed(Percentile(zintMs, 50), 3),
               Fixed(Percentile(zintMs, 90), 3), Fixed(zintMs.back(), 3)});
    table.Print();
    const double ours50 = Percentile(oursMs, 50);
    // Above 1 means zint is slower: medians of 6 ms and 2 ms print 3.0. A zero median prints n/a
    // instead of dividing.
    std::printf("ratio (zint command line / in process, medians): %s\n",
                ours50 > 0 ? Fixed(Percentile(zintMs, 50) / ours50, 1).c_str() : "n/a");
    Table widths({"code", "bytes", "ours px", "zint px"});
    for (std::size_t k = 0; k < set.codes.size(); ++k) {
      const std::string name = SettingCodeFor(set.codes[k].kind).fileName;
      // Read only if zint made the code, so a file left under the same name by an earlier set is
      // not measured for a refused one.
      const long theirWidth = outcomes[k] == ZintOutcome::kMade ? BmpWidth(theirs + "/" + name) : 0;
      widths.Row({SettingCodeFor(set.codes[k].kind).fieldName, std::to_string(texts[k].size()),
                  std::to_string(BmpWidth(ours + "/" + name)),
                  outcomes[k] == ZintOutcome::kMade ? std::to_string(theirWidth)
                                                    : std::string("refused: too long")});
    }
    widths.Print();
  }
  // Also reached after a failure inside the loop. The two subdirectories must go first, or the
  // rmdir of base would fail.
  RemoveAll(ours);
  RemoveAll(theirs);
  rmdir(base.c_str());
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }
