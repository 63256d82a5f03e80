// A settings file with many extra addresses: loading it and merging it into
// the address list, as every start of the setup tool does (--list, the
// dialog). Sizes 20,000 and 80,000 by default; beside the merge, the same
// merge done the way it was before, comparing each address with every entry
// (for the smaller sizes only: it is quadratic), so that both stand in one
// table.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/data_protection.h"
#include "common/text.h"
#include "setup/codes/settings_file.h"

namespace keyferry::bench {
namespace {

// For each size, writes a generated document to a temporary directory, then times loading it and
// merging it into a fresh list of three adapters. Sizes up to a limit also go through
// QuadraticMerge with the same loaded config, and both merges must end with the same number of
// entries. A failed load or a mismatch sets status, which stops the run and withholds the table.
// NoProtection fills the loader's protection parameter and refuses every call, and the generated
// document lists no wireless networks.
class NoProtection : public DataProtection {
 public:
  bool Protect(const std::string&, std::string*) override { return false; }
  bool Unprotect(const std::string&, std::string*) override { return false; }
};

// Addresses 10.x.y.z, every tenth one given twice, so the merge has
// duplicates to drop.
std::string Document(long count) {
  std::string doc = "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>10.0.0.1</ServerIp><ExtraSvrIpList>";
  for (long i = 0; i < count; ++i) {
    const long n = i % 10 == 9 ? i - 1 : i;
    // Splits n into three bytes: 70000 gives 10.1.17.112. Numbers from 16,777,216 on would wrap
    // round and repeat earlier addresses.
    doc += "<ServerIp>10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
           std::to_string(n % 256) + "</ServerIp>";
  }
  doc += "</ExtraSvrIpList></ServerConfig><WirelessConfig><WirelessNetworkList/></WirelessConfig></Root>";
  return doc;
}

std::vector<AdapterEntry> Adapters() {
  std::vector<AdapterEntry> list(3);
  list[0].ipAddress = u"192.168.1.20";
  // This address is also in the generated list (n = 5), so a merge has to match entries that were
  // there before it began.
  list[1].ipAddress = u"10.0.0.5";
  list[2].ipAddress = u"172.16.0.9";
  return list;
}

// The merge of extra addresses as it was: each compared with every entry.
void QuadraticMerge(const WlanConfig& config, std::vector<AdapterEntry>& addresses) {
  for (const std::u16string& extra : config.extraServerAddresses) {
    const std::u16string address = FieldText(extra, kAdapterFieldUnits);
    bool known = false;
    // The scan includes entries added earlier in this call, which is how repeats within the file
    // are found. For 18,000 different addresses that is about 18,000² / 2 = 162 million
    // comparisons, and four times the addresses cost sixteen times as much.
    for (const AdapterEntry& entry : addresses) {
      if (entry.ipAddress == address) {
        known = true;
        break;
      }
    }
    if (known) continue;
    AdapterEntry added;
    added.ipAddress = address;
    addresses.push_back(std::move(added));
  }
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Flags flags(argc, argv, "loading and merging a settings file with many extra addresses");
  const std::vector<long> sizes = flags.IntList("addresses", "20000,80000", "extra addresses in the file");
  // At least one round, so each size has a median.
  const long repeats = std::max(1L, flags.Int("repeats", 5, "rounds per size"));
  const long quadratic_up_to =
      flags.Int("quadratic-up-to", 20000, "largest size also merged the former, quadratic way");
  flags.Finish();

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kf-merge-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/" + kSettingsFileName;
  NoProtection protection;
  int status = 0;

  std::printf("== Settings file with many extra addresses: load + merge (median of %ld rounds)\n", repeats);
  Table table({"addresses", "file KiB", "load ms", "merge ms", "entries", "former merge ms"});
  for (long count : sizes) {
    const std::string doc = Document(count);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded. Truncating removes the previous size's document.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
    std::vector<double> load_ms, merge_ms, former_ms;
    std::size_t entries = 0;
    for (long r = 0; r < repeats; ++r) {
      // A new config each round, so nothing carries over from the previous load.
      WlanConfig config;
      Clock::time_point start = Clock::now();
      if (!LoadWlanConfig(path, &config, protection)) {
        std::fprintf(stderr, "the file of %ld addresses does not load\n", count);
        status = 1;
        break;
      }
      load_ms.push_back(MillisecondsBetween(start, Clock::now()));
      std::vector<AdapterEntry> addresses = Adapters();
      std::vector<WlanNetworkEntry> networks;
      // The clock restarts after the lists are built, so only the merge is timed.
      start = Clock::now();
      ApplyWlanConfig(config, addresses, networks);
      merge_ms.push_back(MillisecondsBetween(start, Clock::now()));
      entries = addresses.size();
      if (count <= quadratic_up_to) {
        // Merging appends in place, so the former way needs its own untouched list.
        std::vector<AdapterEntry> former = Adapters();
        start = Clock::now();
        QuadraticMerge(config, former);
        former_ms.push_back(MillisecondsBetween(start, Clock::now()));
        // Compares only the number of entries, not their contents or order.
        if (former.size() != addresses.size()) {
          std::fprintf(stderr, "the merges disagree: %zu vs %zu entries\n", former.size(), addresses.size());
          status = 1;
        }
      }
    }
    // Leaves before the medians, since a load that failed in the first round leaves the time lists
    // empty.
    if (status != 0) break;
    std::sort(load_ms.begin(), load_ms.end());
    std::sort(merge_ms.begin(), merge_ms.end());
    // Stays empty for sizes above the limit, and the row then shows "-".
    std::sort(former_ms.begin(), former_ms.end());
    table.Row({std::to_string(count), std::to_string(doc.size() / 1024), Fixed(Percentile(load_ms, 50), 1),
               Fixed(Percentile(merge_ms, 50), 2), std::to_string(entries),
               former_ms.empty() ? "-" : Fixed(Percentile(former_ms, 50), 1)});
  }
  if (status == 0) table.Print();
  unlink(path.c_str());
  // rmdir needs an empty directory, so a lock file beside the settings file has to go too; if
  // there is none, unlink merely fails.
  unlink((path + ".lock").c_str());
  rmdir(dir.c_str());
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }
