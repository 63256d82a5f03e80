// Rendering the three setting codes: our layer over libzint, in process
// (compose, encode, write each BMP whole with its mode and fsync, as the
// generate button does), beside the `zint` command line writing the same
// three BMPs (Code 128, binary data, 2-pixel modules, 50-pixel bars, quiet
// zones, no text under the key), one process per code. Both in the same run.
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

extern char** environ;

namespace keyferry::bench {
namespace {

struct Code {
  SettingCodeKind kind;
  std::u16string value;
};

bool RunZint(const std::string& zint, const std::string& text, const std::string& out,
             bool showText, std::string* error) {
  std::vector<std::string> args = {zint,          "--barcode=20", "--binary",   "--scale=1",
                                   "--height=25", "--quietzones", "--data=" + text,
                                   "--output=" + out};
  if (!showText) args.push_back("--notext");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, zint.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    *error = "cannot start " + zint;
    return false;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = zint + " failed for " + out;
    return false;
  }
  return true;
}

void RemoveAll(const std::string& dir) {
  for (const char* name : {"KX57ServerIpSetting.bmp", "KX57WlanSSIDSetting.bmp",
                           "KX57WlanPasswdSetting.bmp"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setlocale(LC_ALL, "");
  Flags flags(argc, argv, "rendering the three setting codes: in process vs the zint command line");
  const long repeats = std::max(1L, flags.Int("repeats", 50, "rounds of three codes per method"));
  const std::string zint = flags.String("zint", "/usr/bin/zint", "the zint command line");
  flags.Finish();

  if (access(zint.c_str(), X_OK) != 0) {
    std::printf("== setting codes: %s is missing, skipped\n", zint.c_str());
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kf-codes-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string ours = base + "/ours", theirs = base + "/zint";
  mkdir(ours.c_str(), 0700);
  mkdir(theirs.c_str(), 0700);

  const std::vector<Code> codes = {
      {SettingCodeKind::kServerAddress, u"192.168.1.20"},
      {SettingCodeKind::kSsid, u"my_net_5G"},
      {SettingCodeKind::kNetworkKey, u"correct horse battery staple"},
  };
  int status = 0;
  if (InitBCDll() != 1) {
    std::fprintf(stderr, "InitBCDll: %s\n", BCLastError().c_str());
    return 1;
  }

  // In process, through SettingCodeMaker exactly as the setup tool uses it.
  std::string failure;
  SettingCodeMaker maker(ours, ours, [&](const std::string& m) { failure = m; });
  std::vector<double> oursMs;
  for (long i = 0; i < repeats && failure.empty(); ++i) {
    const Clock::time_point start = Clock::now();
    AdapterEntry entry;
    entry.ipAddress = codes[0].value;
    bool ok = maker.MakeIpSettingCode(entry);
    ok = maker.MakeSsidSettingCode(&codes[1].value) && ok;
    ok = maker.MakePasswdSettingCode(&codes[2].value) && ok;
    oursMs.push_back(MillisecondsBetween(start, Clock::now()));
    if (!ok && failure.empty()) failure = "a code was not made";
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "in process: %s (%s)\n", failure.c_str(), BCLastError().c_str());
    status = 1;
  }

  // The command line, with the same texts into the same file names.
  std::vector<std::string> texts;
  for (const Code& c : codes) {
    std::string text, error;
    ComposeSettingCode(c.kind, c.value, &text, &error);
    texts.push_back(text);
  }
  std::vector<double> zintMs;
  for (long i = 0; i < repeats && status == 0; ++i) {
    const Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k < codes.size() && status == 0; ++k) {
      std::string error;
      const std::string out = theirs + "/" + SettingCodeFor(codes[k].kind).fileName;
      if (!RunZint(zint, texts[k], out, codes[k].kind != SettingCodeKind::kNetworkKey, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        status = 1;
      }
    }
    zintMs.push_back(MillisecondsBetween(start, Clock::now()));
  }

  if (status == 0) {
    std::sort(oursMs.begin(), oursMs.end());
    std::sort(zintMs.begin(), zintMs.end());
    std::printf("== Setting codes: three BMPs per round, %ld rounds each\n", repeats);
    Table table({"method", "median ms", "p90 ms", "max ms"});
    table.Row({"in process (libzint + our BMP, fsync)", Fixed(Percentile(oursMs, 50), 3),
               Fixed(Percentile(oursMs, 90), 3), Fixed(oursMs.back(), 3)});
    table.Row({"zint command line (3 processes)", Fixed(Percentile(zintMs, 50), 3),
               Fixed(Percentile(zintMs, 90), 3), Fixed(zintMs.back(), 3)});
    table.Print();
    const double ours50 = Percentile(oursMs, 50);
    std::printf("ratio (zint command line / in process, medians): %s\n",
                ours50 > 0 ? Fixed(Percentile(zintMs, 50) / ours50, 1).c_str() : "n/a");
  }
  RemoveAll(ours);
  RemoveAll(theirs);
  rmdir(base.c_str());
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }
