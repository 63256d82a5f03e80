// The command line in process, with discovery supplied by the test and the
// files in a data directory of the test's own: the fixture of
// setup_cli_test.cpp (every platform) and setup_cli_posix_test.cpp (what
// only POSIX can show, and the codes read back with zxing-cpp).
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform_testing.h"
#include "common/text.h"
#include "common/file_replace.h"
#include "setup/ui/setup_cli.h"
#include "setup/ui/setup_paths.h"

namespace keyferry {

namespace fs = std::filesystem;

inline std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status;
  std::string out, err;
};

class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Text in the user's character set: UTF-8 here (on Windows the ANSI
    // code page is the system's, and setlocale leaves it alone).
    std::setlocale(LC_ALL, "C.UTF-8");
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = Path(tmp_.path());
    // On Windows the key code's folder is the user's one for every run (the
    // tests that make a key code take turns): none from another test.
    std::error_code ignored;
    fs::remove(Path(KeyCode()), ignored);
    // No server of this user's (one may run meanwhile) is probed, started,
    // asked to pair or read from: tests that need one say what it does.
    ports_.server = ServerControlPorts{};
    ports_.server.probe = [] { return EventPresence::kAbsent; };
    ports_.server.launch = [](const std::string&) { return false; };
    ports_.server.sleep = [](std::chrono::milliseconds) {};
    ports_.server.setExitEvent = [] {};
    ports_.discovery.getLocalAdapters = [this](std::vector<AdapterEntry>& list) { list = adapters_; };
    ports_.discovery.getStoredWlanNetworks = [this](std::vector<WlanNetworkEntry>& list) {
      list = networks_;
    };
    AdapterEntry eth;
    eth.ipAddress = u"192.168.1.20";
    eth.subnetMask = u"255.255.255.0";
    eth.gateway = u"192.168.1.1";
    eth.macAddress = u"02-00-00-AA-BB-01";
    eth.dnsServers = u"192.168.1.1;";
    AdapterEntry down;  // no address: not offered
    down.macAddress = u"02-00-00-AA-BB-02";
    adapters_ = {down, eth};
    WlanNetworkEntry home;
    home.ssid = u"HomeNet";
    home.authentication = u"wpa-psk";
    home.encryption = u"ccmp";
    home.key = u"stored-secret";
    home.connected = true;
    networks_ = {home};
  }
  // --generate leaves the key code until --remove-key-code.
  void TearDown() override {
    std::error_code ignored;
    fs::remove(Path(KeyCode()), ignored);
  }

  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--data-dir");
    args.push_back(tmp_.path());
    std::istringstream in(input);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::string dataDir;
    Outcome o;
    o.status = RunSetupCommandLine(args, ports_, in, out, err, &dataDir);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    std::fclose(out);
    std::fclose(err);
    return o;
  }

  std::string Settings() { return ReadFile(dir_ / "VR30WlanConfig.xml"); }
  // The file `name` in the data directory, as the tool names it (UTF-8).
  std::string File(const char* name) const { return JoinPath(tmp_.path(), name); }
  // Where the key code goes: the data directory on Linux, the user's own
  // %LOCALAPPDATA%\Keyferry on Windows.
  std::string KeyCodeDir() const {
    SetupPaths paths;
    std::string error;
    EXPECT_TRUE(ResolveSetupPaths(tmp_.path(), &paths, &error)) << error;
    return paths.secretCodesDir;
  }
  std::string KeyCode() const { return JoinPath(KeyCodeDir(), "KX57WlanPasswdSetting.bmp"); }
  static fs::path Path(const std::string& utf8) { return fs::path(Utf8ToUtf16(utf8)); }
  // `utf8` as the tool hands it to its streams: in the user's character set
  // on Linux (UTF-8 here); on Windows UTF-8, which the process's streams
  // turn into what their destination takes.
  static std::string Printed(const std::string& utf8) { return TextForOutput(utf8); }

  testing::TempDir tmp_{"kf-cli-test"};
  fs::path dir_;
  SetupCliPorts ports_;
  std::vector<AdapterEntry> adapters_;
  std::vector<WlanNetworkEntry> networks_;
};

}  // namespace keyferry
