#include "setup/codes/settings_file.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_protection.h"
#include "common/text.h"
#include "common/file_replace.h"

namespace keyferry {
namespace {

// Protects a key as "P(" key ")"; unprotects only that shape, as a real
// protection unprotects only what it made. `fail_protect` stands for a
// protection that cannot protect (no key file).
class FakeProtection : public DataProtection {
 public:
  bool Protect(const std::string& secret, std::string* blob) override {
    if (fail_protect) return false;
    *blob = "P(" + secret + ")";
    return true;
  }
  bool Unprotect(const std::string& blob, std::string* secret) override {
    if (blob.size() < 3 || blob.compare(0, 2, "P(") != 0 || blob.back() != ')') return false;
    *secret = blob.substr(2, blob.size() - 3);
    return true;
  }
  bool fail_protect = false;
};

constexpr char kDefaultDocument[] =
    "<Root><WorkingMode/><ServerConfig><ServerIp/><ExtraSvrIpList><ServerIp/></ExtraSvrIpList>"
    "</ServerConfig><WirelessConfig><WirelessNetworkList/></WirelessConfig></Root>";

std::string U8(const std::u16string& text) { return Utf16ToUtf8(text); }

std::string Describe(const WlanConfig& config) {
  std::ostringstream out;
  out << "server=\"" << U8(config.serverAddress) << "\" extra=[";
  for (std::size_t i = 0; i < config.extraServerAddresses.size(); ++i) {
    out << (i ? ", " : "") << '"' << U8(config.extraServerAddresses[i]) << '"';
  }
  out << "] networks={";
  bool first = true;
  for (const auto& [ssid, key] : config.savedNetworks) {
    out << (first ? "" : ", ") << '"' << U8(ssid) << "\": \"" << U8(key) << '"';
    first = false;
  }
  out << "}";
  return out.str();
}

std::string Describe(const std::vector<AdapterEntry>& list) {
  std::string out;
  for (const AdapterEntry& e : list) {
    out += "[" + U8(e.ipAddress) + "|" + U8(e.macAddress) + "|" + U8(e.subnetMask) + "|" +
           U8(e.gateway) + "|" + U8(e.dnsServers) + "]";
  }
  return out;
}

std::string Describe(const std::vector<WlanNetworkEntry>& list) {
  std::string out;
  for (const WlanNetworkEntry& e : list) {
    out += "[" + U8(e.ssid) + "|" + U8(e.authentication) + "|" + U8(e.encryption) + "|" +
           U8(e.key) + "|" + (e.connected ? "connected" : "-") + "]";
  }
  return out;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "kf-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
    dir_ = name;
    path_ = dir_ + "/" + kSettingsFileName;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void Write(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path_;
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> DirectoryEntries() const { return EntriesOf(dir_); }
  static std::vector<std::string> EntriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // What a write leaves in the directory: the file and its lock file.
  static std::vector<std::string> FileAndLock() {
    return {kSettingsFileName, std::string(kSettingsFileName) + ".lock"};
  }

  std::string dir_;
  std::string path_;
  FakeProtection protection_;
};

TEST_F(SettingsFileTest, DefaultDocumentBytes) {
  EXPECT_EQ(CreateDefaultWlanConfig(path_), 1);
  EXPECT_EQ(Read(), kDefaultDocument);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new settings file is private";
}

TEST_F(SettingsFileTest, DefaultLeavesAFileThatIsThere) {
  // Another copy of the tool may have made the file, and saved choices in
  // it, between the caller's look and this call.
  Write("not xml at all");
  EXPECT_EQ(CreateDefaultWlanConfig(path_), 1);
  EXPECT_EQ(Read(), "not xml at all");
  EXPECT_EQ(DirectoryEntries(), FileAndLock());
}

TEST_F(SettingsFileTest, DefaultIntoMissingDirectoryWritesNothing) {
  const std::string path = dir_ + "/no-such-dir/" + kSettingsFileName;
  EXPECT_EQ(CreateDefaultWlanConfig(path), 1);  // the outcome is not reported
  WlanConfig config;
  EXPECT_FALSE(LoadWlanConfig(path, &config, protection_));
}

TEST_F(SettingsFileTest, LoadingTheDefaultDocument) {
  CreateDefaultWlanConfig(path_);
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_EQ(config.serverAddress, u"");
  EXPECT_EQ(config.extraServerAddresses, std::vector<std::u16string>{u""});
  EXPECT_TRUE(config.savedNetworks.empty());

  // Its empty extra address adds an entry with an empty address, unless the
  // list already holds one.
  std::vector<AdapterEntry> addresses(1);
  addresses[0].ipAddress = u"192.168.1.20";
  std::vector<WlanNetworkEntry> networks;
  EXPECT_EQ(ApplyWlanConfig(config, addresses, networks), 1);
  EXPECT_EQ(Describe(addresses), "[192.168.1.20||||][||||]");
  EXPECT_TRUE(networks.empty());
  std::vector<AdapterEntry> with_empty(1);
  ApplyWlanConfig(config, with_empty, networks);
  EXPECT_EQ(with_empty.size(), 1u);
}

struct LoadCase {
  const char* name;
  std::string document;
  std::string expected;  // Describe() of the loaded config
};

TEST_F(SettingsFileTest, LoadReadsDocuments) {
  const LoadCase cases[] = {
      {"default", kDefaultDocument, R"(server="" extra=[""] networks={})"},
      {"only a root", "<Root/>", R"(server="" extra=[] networks={})"},
      {"another document element", "<Settings><ServerConfig><ServerIp>1.2.3.4</ServerIp></ServerConfig></Settings>",
       R"(server="" extra=[] networks={})"},
      {"server address, declaration, indentation",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root>\n  <WorkingMode>1005</WorkingMode>\n"
       "  <ServerConfig>\n    <ServerIp>192.168.1.20</ServerIp>\n    <ExtraSvrIpList>\n"
       "      <ServerIp>10.0.0.5</ServerIp>\n    </ExtraSvrIpList>\n  </ServerConfig>\n"
       "  <WirelessConfig>\n    <WirelessNetworkList>\n"
       "      <Network ssid=\"office\" password=\"P(secret)\"/>\n"
       "    </WirelessNetworkList>\n  </WirelessConfig>\n</Root>\n",
       R"(server="192.168.1.20" extra=["10.0.0.5"] networks={"office": "secret"})"},
      {"byte order mark", "\xEF\xBB\xBF<Root><ServerConfig><ServerIp>10.1.1.1</ServerIp></ServerConfig></Root>",
       R"(server="10.1.1.1" extra=[] networks={})"},
      {"empty element in both forms",
       "<Root><ServerConfig><ServerIp></ServerIp><ExtraSvrIpList><ServerIp/><ServerIp></ServerIp>"
       "</ExtraSvrIpList></ServerConfig></Root>",
       R"(server="" extra=["", ""] networks={})"},
      {"the server address is only the direct child",
       "<Root><ServerConfig><ExtraSvrIpList><ServerIp>10.0.0.5</ServerIp></ExtraSvrIpList></ServerConfig></Root>",
       R"(server="" extra=["10.0.0.5"] networks={})"},
      {"first direct ServerIp wins",
       "<Root><ServerConfig><ServerIp>1.1.1.1</ServerIp><ServerIp>2.2.2.2</ServerIp></ServerConfig></Root>",
       R"(server="1.1.1.1" extra=[] networks={})"},
      {"text of all descendants, comments dropped",
       "<Root><ServerConfig><ServerIp>10.<!-- x -->0.<b>0</b>.<![CDATA[7]]></ServerIp></ServerConfig></Root>",
       R"(server="10.0.0.7" extra=[] networks={})"},
      {"text around an address is kept", "<Root><ServerConfig><ServerIp> 10.0.0.1 </ServerIp></ServerConfig></Root>",
       R"(server=" 10.0.0.1 " extra=[] networks={})"},
      {"extra addresses by any name, in order, duplicates kept",
       "<Root><ServerConfig><ExtraSvrIpList><ServerIp>10.0.0.5</ServerIp><Ip>10.0.0.6</Ip>"
       "<!-- a comment --><ServerIp>10.0.0.5</ServerIp>stray text<x><y>10.0.0.</y>9</x>"
       "</ExtraSvrIpList></ServerConfig></Root>",
       R"(server="" extra=["10.0.0.5", "10.0.0.6", "10.0.0.5", "10.0.0.9"] networks={})"},
      {"networks sorted by SSID, first of an SSID wins",
       "<Root><WirelessConfig><WirelessNetworkList>"
       "<Network ssid=\"office\" password=\"P(first)\"/>"
       "<Network ssid=\"Office\" password=\"P(upper)\"/>"
       "<Network ssid=\"office\" password=\"P(second)\"/>"
       "<Network ssid=\"off\" password=\"P(short)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>",
       R"(server="" extra=[] networks={"Office": "upper", "off": "short", "office": "first"})"},
      {"missing attributes read as empty",
       "<Root><WirelessConfig><WirelessNetworkList><Network ssid=\"lab\"/><Network password=\"P(k)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>",
       R"(server="" extra=[] networks={"": "k", "lab": ""})"},
      {"a password that does not unprotect is the key",
       "<Root><WirelessConfig><WirelessNetworkList><Network ssid=\"home\" password=\"typed by hand\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>",
       R"(server="" extra=[] networks={"home": "typed by hand"})"},
      {"escapes and non-ASCII",
       "<Root><WirelessConfig><WirelessNetworkList>"
       "<Network ssid=\"caf\xC3\xA9 &amp; &lt;bar&gt; &quot;x&quot;\" password=\"P(\xE5\xAF\x86\xE7\xA0\x81)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>",
       "server=\"\" extra=[] networks={\"caf\xC3\xA9 & <bar> \"x\"\": \"\xE5\xAF\x86\xE7\xA0\x81\"}"},
      {"comments and text in the network list are no networks",
       "<Root><WirelessConfig><WirelessNetworkList><!-- none yet -->text</WirelessNetworkList>"
       "</WirelessConfig></Root>",
       R"(server="" extra=[] networks={})"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.document);
    WlanConfig config;
    ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
    EXPECT_EQ(Describe(config), c.expected);
  }
}

TEST_F(SettingsFileTest, LoadReadsUtf16Documents) {
  const std::u16string text = u"<Root><ServerConfig><ServerIp>10.0.0.8</ServerIp></ServerConfig></Root>";
  std::string bytes = "\xFF\xFE";
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  Write(bytes);
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_EQ(config.serverAddress, u"10.0.0.8");
}

TEST_F(SettingsFileTest, LoadFailureLeavesTheRecord) {
  const struct {
    const char* name;
    std::optional<std::string> document;  // none: no file
  } cases[] = {
      {"no file", std::nullopt},
      {"empty file", ""},
      {"whitespace only", " \n"},
      {"not XML", "VR30"},
      {"unclosed element", "<Root><ServerConfig>"},
      {"mismatched end tag", "<Root></Rot>"},
      {"two document elements", "<Root/><Root/>"},
      {"text beside the document element", "<Root/>trailing"},
      {"bad attribute", "<Root><WirelessConfig><WirelessNetworkList><Network ssid=office/>"
                        "</WirelessNetworkList></WirelessConfig></Root>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    if (c.document) Write(*c.document);
    WlanConfig config;
    config.serverAddress = u"kept";
    config.extraServerAddresses = {u"1.2.3.4"};
    config.savedNetworks[u"net"] = u"key";
    const std::string before = Describe(config);
    EXPECT_FALSE(LoadWlanConfig(path_, &config, protection_));
    EXPECT_EQ(Describe(config), before);
  }
}

TEST_F(SettingsFileTest, LoadFailsOnADirectory) {
  std::filesystem::create_directory(path_);
  WlanConfig config;
  EXPECT_FALSE(LoadWlanConfig(path_, &config, protection_));
}

AdapterEntry Adapter(const std::u16string& ip) {
  AdapterEntry e;
  e.ipAddress = ip;
  e.macAddress = u"00-11-22-33-44-55";
  return e;
}

WlanNetworkEntry Network(const std::u16string& ssid, const std::u16string& key, bool connected = false) {
  WlanNetworkEntry e;
  e.ssid = ssid;
  e.authentication = u"wpa-psk";
  e.encryption = u"ccmp";
  e.key = key;
  e.connected = connected;
  return e;
}

struct MergeCase {
  const char* name;
  WlanConfig config;
  std::vector<AdapterEntry> addresses;
  std::vector<WlanNetworkEntry> networks;
  std::string expected_addresses;
  std::string expected_networks;
};

TEST(ApplyWlanConfigTest, Merges) {
  const std::u16string long_address = u"10.0.0.1-and-a-lot-more-than-31-units";
  const std::u16string long_ssid(40, u'S');
  const std::u16string long_key(70, u'k');
  const MergeCase cases[] = {
      {"nothing saved", {}, {Adapter(u"192.168.1.20")}, {Network(u"office", u"pk", true)},
       "[192.168.1.20|00-11-22-33-44-55|||]", "[office|wpa-psk|ccmp|pk|connected]"},
      {"extra address appended after the adapters, zero-filled",
       {u"", {u"10.0.0.5"}, {}}, {Adapter(u"192.168.1.20")}, {},
       "[192.168.1.20|00-11-22-33-44-55|||][10.0.0.5||||]", ""},
      {"extra address given twice yields one entry", {u"", {u"10.0.0.5", u"10.0.0.5"}, {}},
       {Adapter(u"192.168.1.20")}, {}, "[192.168.1.20|00-11-22-33-44-55|||][10.0.0.5||||]", ""},
      {"extra address an adapter has adds nothing", {u"", {u"192.168.1.20"}, {}},
       {Adapter(u"192.168.1.20")}, {}, "[192.168.1.20|00-11-22-33-44-55|||]", ""},
      {"extra addresses compared exactly", {u"", {u"10.0.0.5 ", u"10.0.0.50"}, {}},
       {Adapter(u"10.0.0.5")}, {},
       "[10.0.0.5|00-11-22-33-44-55|||][10.0.0.5 ||||][10.0.0.50||||]", ""},
      {"long extra address cut to its field, once", {u"", {long_address, long_address}, {}}, {}, {},
       "[10.0.0.1-and-a-lot-more-than-31||||]", ""},
      {"saved key lent to every entry of the SSID",
       {u"", {}, {{u"office", u"saved"}}}, {},
       {Network(u"office", u"pk", true), Network(u"lab", u"lk"), Network(u"office", u"")},
       "", "[office|wpa-psk|ccmp|saved|connected][lab|wpa-psk|ccmp|lk|-][office|wpa-psk|ccmp|saved|-]"},
      {"SSID compared exactly: office is not Office", {u"", {}, {{u"office", u"saved"}}}, {},
       {Network(u"Office", u"pk")}, "", "[Office|wpa-psk|ccmp|pk|-]"},
      {"saved network without a discovered one is not offered",
       {u"", {}, {{u"elsewhere", u"x"}, {u"lab", u"saved"}}}, {}, {Network(u"lab", u"")}, "",
       "[lab|wpa-psk|ccmp|saved|-]"},
      {"an empty saved key is laid over too", {u"", {}, {{u"lab", u""}}}, {}, {Network(u"lab", u"pk")}, "",
       "[lab|wpa-psk|ccmp||-]"},
      {"nothing discovered: saved networks in SSID order, not connected",
       {u"", {}, {{u"office", u"o"}, {u"Office", u"O"}, {u"off", u"f"}, {u"\u00e9t\u00e9", u"e"}}}, {}, {},
       "", "[Office|||O|-][off|||f|-][office|||o|-][\xC3\xA9t\xC3\xA9|||e|-]"},
      {"nothing discovered: long SSID and key cut to their fields",
       {u"", {}, {{long_ssid, long_key}}}, {}, {}, "",
       "[" + std::string(32, 'S') + "|||" + std::string(64, 'k') + "|-]"},
      {"long saved key cut when lent", {u"", {}, {{u"lab", long_key}}}, {}, {Network(u"lab", u"")}, "",
       "[lab|wpa-psk|ccmp|" + std::string(64, 'k') + "|-]"},
      {"long saved SSID matches no discovered network", {u"", {}, {{long_ssid, u"x"}}}, {},
       {Network(std::u16string(32, u'S'), u"pk")}, "",
       "[" + std::string(32, 'S') + "|wpa-psk|ccmp|pk|-]"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AdapterEntry> addresses = c.addresses;
    std::vector<WlanNetworkEntry> networks = c.networks;
    EXPECT_EQ(ApplyWlanConfig(c.config, addresses, networks), 1);
    EXPECT_EQ(Describe(addresses), c.expected_addresses);
    EXPECT_EQ(Describe(networks), c.expected_networks);
  }
}

struct UpdateCase {
  const char* name;
  std::string before;
  std::optional<std::u16string> address;
  std::optional<std::u16string> ssid;
  std::u16string key;
  std::string after;
};

TEST_F(SettingsFileTest, UpdateRecordsTheChoices) {
  const std::string two_offices =
      "<Root><WorkingMode>1</WorkingMode><ServerConfig><ServerIp>1.1.1.1</ServerIp></ServerConfig>"
      "<WirelessConfig><WirelessNetworkList><Network ssid=\"office\" password=\"P(a)\"/>"
      "<Network ssid=\"lab\" password=\"P(b)\"/><Network ssid=\"office\" password=\"P(c)\"/>"
      "</WirelessNetworkList></WirelessConfig></Root>";
  const UpdateCase cases[] = {
      {"default document: new network appended", kDefaultDocument, u"192.168.1.20", u"office", u"secret",
       "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>192.168.1.20</ServerIp>"
       "<ExtraSvrIpList><ServerIp/></ExtraSvrIpList></ServerConfig><WirelessConfig><WirelessNetworkList>"
       "<Network ssid=\"office\" password=\"P(secret)\"/></WirelessNetworkList></WirelessConfig></Root>"},
      {"known SSID: only the first one's password replaced", two_offices, u"2.2.2.2", u"office", u"new",
       "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>2.2.2.2</ServerIp></ServerConfig>"
       "<WirelessConfig><WirelessNetworkList><Network ssid=\"office\" password=\"P(new)\"/>"
       "<Network ssid=\"lab\" password=\"P(b)\"/><Network ssid=\"office\" password=\"P(c)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>"},
      {"SSID compared exactly: Office is appended", two_offices, u"1.1.1.1", u"Office", u"x",
       "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>1.1.1.1</ServerIp></ServerConfig>"
       "<WirelessConfig><WirelessNetworkList><Network ssid=\"office\" password=\"P(a)\"/>"
       "<Network ssid=\"lab\" password=\"P(b)\"/><Network ssid=\"office\" password=\"P(c)\"/>"
       "<Network ssid=\"Office\" password=\"P(x)\"/></WirelessNetworkList></WirelessConfig></Root>"},
      {"no SSID: networks left alone", two_offices, u"3.3.3.3", std::nullopt, u"ignored",
       "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>3.3.3.3</ServerIp></ServerConfig>"
       "<WirelessConfig><WirelessNetworkList><Network ssid=\"office\" password=\"P(a)\"/>"
       "<Network ssid=\"lab\" password=\"P(b)\"/><Network ssid=\"office\" password=\"P(c)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>"},
      {"empty SSID: networks left alone", kDefaultDocument, u"3.3.3.3", u"", u"ignored",
       "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>3.3.3.3</ServerIp>"
       "<ExtraSvrIpList><ServerIp/></ExtraSvrIpList></ServerConfig><WirelessConfig><WirelessNetworkList/>"
       "</WirelessConfig></Root>"},
      {"no address: ServerIp kept", two_offices, std::nullopt, std::nullopt, u"",
       "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>1.1.1.1</ServerIp></ServerConfig>"
       "<WirelessConfig><WirelessNetworkList><Network ssid=\"office\" password=\"P(a)\"/>"
       "<Network ssid=\"lab\" password=\"P(b)\"/><Network ssid=\"office\" password=\"P(c)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>"},
      {"missing elements are passed over", "<Root><Other>x</Other></Root>", u"1.2.3.4", u"office", u"k",
       "<Root><Other>x</Other></Root>"},
      {"text replaces all content; declaration and whitespace go, comments stay",
       "<?xml version=\"1.0\"?>\n<!-- mine -->\n<Root>\n <WorkingMode>7<sub>x</sub></WorkingMode>\n"
       " <ServerConfig>\n  <ServerIp>old</ServerIp>\n </ServerConfig>\n</Root>\n",
       u"10.0.0.1", std::nullopt, u"",
       "<!-- mine --><Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>10.0.0.1</ServerIp>"
       "</ServerConfig></Root>"},
      {"comments and processing instructions kept where they are",
       "<?xml-stylesheet href=\"a.css\"?><!--top--><Root><!-- mode --><WorkingMode/><ServerConfig>"
       "<?edit by hand?><ServerIp/><ExtraSvrIpList><!-- lab --><ServerIp>10.0.0.9</ServerIp>"
       "</ExtraSvrIpList></ServerConfig><WirelessConfig><WirelessNetworkList><!-- none yet -->"
       "</WirelessNetworkList></WirelessConfig></Root><!--end--><?tail?>",
       u"10.0.0.1", u"lab", u"k",
       "<?xml-stylesheet href=\"a.css\"?><!--top--><Root><!-- mode --><WorkingMode>1005</WorkingMode>"
       "<ServerConfig><?edit by hand?><ServerIp>10.0.0.1</ServerIp><ExtraSvrIpList><!-- lab -->"
       "<ServerIp>10.0.0.9</ServerIp></ExtraSvrIpList></ServerConfig><WirelessConfig><WirelessNetworkList>"
       "<!-- none yet --><Network ssid=\"lab\" password=\"P(k)\"/></WirelessNetworkList></WirelessConfig>"
       "</Root><!--end--><?tail?>"},
      {"a Network without password gets one; other attributes kept",
       "<Root><WirelessConfig><WirelessNetworkList><Network note=\"n\" ssid=\"lab\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>",
       std::nullopt, u"lab", u"k",
       "<Root><WirelessConfig><WirelessNetworkList><Network note=\"n\" ssid=\"lab\" password=\"P(k)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>"},
      {"SSID and key written escaped, in UTF-8", kDefaultDocument, u"", u"caf\u00e9 & <\"bar\">",
       u"\u5bc6 & \"q\"",
       "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp/><ExtraSvrIpList><ServerIp/>"
       "</ExtraSvrIpList></ServerConfig><WirelessConfig><WirelessNetworkList>"
       "<Network ssid=\"caf\xC3\xA9 &amp; &lt;&quot;bar&quot;>\" password=\"P(\xE5\xAF\x86 &amp; &quot;q&quot;)\"/>"
       "</WirelessNetworkList></WirelessConfig></Root>"},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.before);
    EXPECT_TRUE(UpdateWlanConfig(path_, c.address ? &*c.address : nullptr, c.ssid ? &*c.ssid : nullptr,
                                 c.key, protection_));
    EXPECT_EQ(Read(), c.after);
  }
}

TEST_F(SettingsFileTest, UpdatedFileLoadsBack) {
  CreateDefaultWlanConfig(path_);
  const std::u16string address = u"192.168.1.20";
  const std::u16string office = u"office", lab = u"\u5b9e\u9a8c\u5ba4";
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, &office, u"one", protection_));
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, &lab, u"\u5bc6\u7801", protection_));
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, &office, u"two", protection_));
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_EQ(config.serverAddress, address);
  EXPECT_EQ(config.savedNetworks.size(), 2u);
  EXPECT_EQ(config.savedNetworks[office], u"two");
  EXPECT_EQ(config.savedNetworks[lab], u"\u5bc6\u7801");
}

TEST_F(SettingsFileTest, UpdateLeavesAMalformedFileByteForByte) {
  const std::string cases[] = {
      "<Root><WorkingMode>1</WorkingMode>",
      "<Root/><Root/>",
      "\xEF\xBB\xBF<Root attr=\"unterminated></Root>",
      "",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    Write(bytes);
    const std::u16string address = u"10.0.0.1", ssid = u"office";
    EXPECT_FALSE(UpdateWlanConfig(path_, &address, &ssid, u"k", protection_));
    EXPECT_EQ(Read(), bytes);
    EXPECT_EQ(DirectoryEntries(), FileAndLock());
  }
}

TEST_F(SettingsFileTest, UpdateWithoutAFileCreatesNone) {
  const std::u16string address = u"10.0.0.1";
  EXPECT_FALSE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_));
  EXPECT_TRUE(DirectoryEntries().empty());
}

TEST_F(SettingsFileTest, UpdateKeepsTheFileModeAndLeavesNoTemporaryFile) {
  CreateDefaultWlanConfig(path_);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  const std::u16string address = u"10.0.0.1";
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(DirectoryEntries(), FileAndLock());
}

TEST_F(SettingsFileTest, KeyThatCannotBeProtectedIsNotRemembered) {
  Write("<Root><WorkingMode/><ServerConfig><ServerIp/></ServerConfig><WirelessConfig><WirelessNetworkList>"
        "<Network ssid=\"lab\" password=\"P(old)\"/></WirelessNetworkList></WirelessConfig></Root>");
  protection_.fail_protect = true;
  const std::u16string address = u"10.0.0.1", lab = u"lab", office = u"office";
  EXPECT_TRUE(UpdateWlanConfig(path_, &address, &lab, u"new-lab-key", protection_));
  EXPECT_TRUE(UpdateWlanConfig(path_, &address, &office, u"office-key", protection_));
  EXPECT_EQ(Read(),
            "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>10.0.0.1</ServerIp></ServerConfig>"
            "<WirelessConfig><WirelessNetworkList><Network ssid=\"lab\" password=\"P(old)\"/>"
            "</WirelessNetworkList></WirelessConfig></Root>");
}

TEST_F(SettingsFileTest, DocumentsThatAreNotWellFormedAreLeftByteForByte) {
  const std::string network_list =
      "<WirelessConfig><WirelessNetworkList><Network ssid=\"lab\" password=\"P(k)\"/></WirelessNetworkList>"
      "</WirelessConfig>";
  const struct {
    const char* name;
    std::string bytes;
    const char* why;  // part of the message
  } cases[] = {
      {"duplicate attribute",
       "<Root><WirelessConfig><WirelessNetworkList><Network ssid=\"a\" ssid=\"b\"/></WirelessNetworkList>"
       "</WirelessConfig></Root>",
       "the attribute ssid is given twice"},
      {"undefined entity", "<Root><ServerConfig><ServerIp>&bogus;</ServerIp></ServerConfig>" + network_list + "</Root>",
       "the entity &bogus; is not defined"},
      {"character reference to NUL", "<Root><ServerConfig><ServerIp>&#0;</ServerIp></ServerConfig></Root>",
       "a character reference to a character not allowed in XML"},
      {"control character", "<Root><ServerConfig><ServerIp>10.0.0.1\x07</ServerIp></ServerConfig></Root>",
       "character U+0007 is not allowed in XML"},
      {"bare ampersand", "<Root>" + network_list + "<Note>a & b</Note></Root>", "'&' that starts no reference"},
      {"'<' inside an attribute",
       "<Root><WirelessConfig><WirelessNetworkList><Network ssid=\"a<b\"/></WirelessNetworkList>"
       "</WirelessConfig></Root>",
       "'<' inside an attribute value"},
      {"second XML declaration", "<?xml version=\"1.0\"?>\n<?xml version=\"1.0\"?><Root>" + network_list + "</Root>",
       "an XML declaration may only open the document"},
      {"DOCTYPE with an entity offered as an address",
       "<!DOCTYPE Root [<!ENTITY ip \"10.0.0.1\">]><Root><ServerConfig><ServerIp/><ExtraSvrIpList>"
       "<ServerIp>&ip;</ServerIp></ExtraSvrIpList></ServerConfig></Root>",
       "a document type declaration (DOCTYPE) is not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.bytes);
    WlanConfig config;
    std::string error;
    EXPECT_FALSE(LoadWlanConfig(path_, &config, protection_, &error));
    EXPECT_NE(error.find(path_ + " is not well-formed XML (line "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_NE(error.find("; it is left as it is"), std::string::npos) << error;
    EXPECT_TRUE(config.extraServerAddresses.empty());

    const std::u16string address = u"10.0.0.1", ssid = u"office";
    EXPECT_FALSE(UpdateWlanConfig(path_, &address, &ssid, u"k", protection_, &error));
    EXPECT_NE(error.find("is not well-formed XML"), std::string::npos) << error;
    EXPECT_EQ(Read(), c.bytes);
    EXPECT_EQ(DirectoryEntries(), FileAndLock());
  }
}

TEST_F(SettingsFileTest, Latin1DocumentIsReadAsDeclared) {
  Write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Root><WirelessConfig><WirelessNetworkList>"
        "<Network ssid=\"caf\xE9\" password=\"k\"/></WirelessNetworkList></WirelessConfig></Root>");
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_EQ(config.savedNetworks.count(u"caf\u00e9"), 1u);
}

// Runs `body` in a child process, which must end within `seconds` (it is
// killed then) and exit 0. What it prints to stderr shows in a failure.
void InChild(unsigned seconds, const std::function<int()>& body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed (signal " << WTERMSIG(status)
                                 << "): it blocked or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SettingsFileTest, AFifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
  InChild(10, [&] {
    WlanConfig config;
    std::string load_error, update_error;
    const std::u16string address = u"10.0.0.1";
    const bool loaded = LoadWlanConfig(path_, &config, protection_, &load_error);
    const bool updated = UpdateWlanConfig(path_, &address, nullptr, u"", protection_, &update_error);
    const std::string expected = path_ + " is not a regular file; it is left as it is";
    if (loaded || updated || load_error != expected ||
        update_error != "the settings were not saved: " + expected) {
      std::fprintf(stderr, "load: %s\nupdate: %s\n", load_error.c_str(), update_error.c_str());
      return 1;
    }
    return 0;
  });
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SettingsFileTest, SixteenProcessesAtOnceAllKeepTheirNetwork) {
  // Each does what a --generate does to the file: create it when missing,
  // then update it; all start together on a directory without a file.
  constexpr int kWriters = 16;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 0) _exit(3);  // wait for the start (the write end closing)
      if (!std::filesystem::exists(path_)) CreateDefaultWlanConfig(path_);
      const std::u16string address = u"10.0.0." + Utf8ToUtf16(std::to_string(i));
      const std::u16string ssid = u"net-" + Utf8ToUtf16(std::to_string(i));
      std::string error;
      _exit(UpdateWlanConfig(path_, &address, &ssid, u"key", protection_, &error) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_EQ(config.savedNetworks.size(), static_cast<std::size_t>(kWriters)) << Describe(config);
  EXPECT_EQ(DirectoryEntries(), FileAndLock());
}

TEST_F(SettingsFileTest, ASymbolicLinkIsWrittenThroughToItsTarget) {
  // As a dotfile manager leaves it: the file lives elsewhere, the link is
  // where the tool looks; once with an absolute target, once relative.
  const std::string store = dir_ + "/dotfiles";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  const std::string target = store + "/" + kSettingsFileName;
  // The second time the kept file is 0644, as a git checkout makes it: it
  // comes out private too.
  const struct {
    std::string link;
    mode_t mode;
  } cases[] = {{target, 0600}, {std::string("dotfiles/") + kSettingsFileName, 0644}};
  for (const auto& [link, mode] : cases) {
    SCOPED_TRACE(link);
    std::filesystem::remove(path_);
    { std::ofstream(target, std::ios::trunc) << kDefaultDocument; }
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    ASSERT_EQ(symlink(link.c_str(), path_.c_str()), 0);

    const std::u16string address = u"10.0.0.1", ssid = u"office";
    std::string error;
    ASSERT_TRUE(UpdateWlanConfig(path_, &address, &ssid, u"k", protection_, &error)) << error;
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the target stays private";
    WlanConfig config;
    ASSERT_TRUE(LoadWlanConfig(target, &config, protection_));
    EXPECT_EQ(config.savedNetworks.count(ssid), 1u);
    EXPECT_EQ(EntriesOf(store), std::vector<std::string>{kSettingsFileName}) << "no temporary file left";
  }
}

TEST_F(SettingsFileTest, ADanglingLinkGetsItsTargetMade) {
  const std::string target = dir_ + "/elsewhere.xml";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  CreateDefaultWlanConfig(path_);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(), kDefaultDocument);
}

TEST_F(SettingsFileTest, AReadOnlyFileIsLeftAndSaysSo) {
  Write(kDefaultDocument);
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  const std::u16string address = u"10.0.0.1";
  std::string error;
  EXPECT_FALSE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_, &error));
  EXPECT_EQ(error, "the settings were not saved: " + path_ +
                       " is read-only; it is left as it is (make it writable to save)");
  EXPECT_EQ(Read(), kDefaultDocument);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(SettingsFileTest, LeftoversOfAnInterruptedSaveAreRemoved) {
  Write(kDefaultDocument);
  const std::string leftover = path_ + ".saving-Ab3xZ9";
  // A user's copies, and names that are not of the form, stay.
  const std::string others[] = {path_ + ".backup", path_ + ".Ab3xZ9", dir_ + "/notes.txt.saving-Ab3xZ9",
                                path_ + ".saving-Ab3xZ9.x", path_ + ".saving-Ab3"};
  std::ofstream(leftover) << "<Root>";
  for (const std::string& name : others) std::ofstream(name) << "<Root>";
  const std::u16string address = u"10.0.0.1";
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(name)) << name;

  // A start that only reads takes leftovers too, once they are old enough
  // not to be another copy's save under way.
  const std::string old_leftover = path_ + ".saving-Old123", young_leftover = path_ + ".saving-New456";
  std::ofstream(old_leftover) << "<Root>";
  std::ofstream(young_leftover) << "<Root>";
  const struct timespec two_minutes_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_leftover.c_str(), two_minutes_ago, 0), 0);
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_FALSE(std::filesystem::exists(old_leftover));
  EXPECT_TRUE(std::filesystem::exists(young_leftover));
}

// A child writes a large file and is killed while it writes: nothing of
// the new file may be left, and the old content stays.
TEST_F(SettingsFileTest, AWriterKilledBeforeItsFileIsWholeLeavesNothing) {
  const int probe = open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on this file system: " << std::strerror(errno);
  close(probe);
  Write(kDefaultDocument);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string huge(512 << 20, 'x');  // long enough to be caught writing
    std::string error;
    ReplaceFileContent(path_, huge, 0600, &error);
    _exit(0);
  }
  // Killed once it holds an unnamed file in the directory open, which is
  // after it has begun and before the file could get a name.
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(fds, ignored)) {
      const std::string to = std::filesystem::read_symlink(e.path(), ignored).string();
      if (to.rfind(dir_ + "/#", 0) == 0 && to.find("(deleted)") != std::string::npos) caught = true;
    }
    if (!caught) usleep(100);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(caught) << "the writer was not seen writing";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
  EXPECT_EQ(Read(), kDefaultDocument);
  EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{kSettingsFileName});
}

TEST_F(SettingsFileTest, WithoutProcTheNamedWayIsTaken) {
  // No /proc (a bare container): an unnamed file cannot get its name, so a
  // named temporary file is written instead, and none is left.
  InChild(30, [&]() -> int {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) {
      std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
      return 0;  // not a failure of ours; said on stderr
    }
    CreateDefaultWlanConfig(path_);
    const std::u16string address = u"10.0.0.1";
    std::string error;
    const bool saved = UpdateWlanConfig(path_, &address, nullptr, u"", protection_, &error);
    const bool clean = DirectoryEntries() == FileAndLock();
    const bool recorded = Read().find("<ServerIp>10.0.0.1</ServerIp>") != std::string::npos;
    umount("/proc");
    if (!saved || !clean || !recorded) {
      std::fprintf(stderr, "saved=%d clean=%d recorded=%d error=%s\n", saved, clean, recorded, error.c_str());
      return 1;
    }
    return 0;
  });
}

TEST_F(SettingsFileTest, AFullDiskIsReported) {
  // A small tmpfs over the test's directory, in a mount namespace of the
  // child's own, filled up before the save.
  InChild(30, [&]() -> int {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      std::fprintf(stderr, "no private tmpfs: %s\n", std::strerror(errno));
      return 0;  // not a failure of ours; said on stderr
    }
    CreateDefaultWlanConfig(path_);
    {
      std::ofstream filler(dir_ + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const std::u16string address = u"10.0.0.1", ssid = u"office";
    std::string error;
    const bool saved = UpdateWlanConfig(path_, &address, &ssid, std::u16string(60, u'k'), protection_, &error);
    const bool untouched = Read() == kDefaultDocument;
    const bool said = error.rfind("the settings were not saved: ", 0) == 0 &&
                      error.find("No space left on device") != std::string::npos;
    std::vector<std::string> names = DirectoryEntries();
    std::vector<std::string> expected = FileAndLock();
    expected.push_back("filler");
    const bool clean = names == expected;
    umount(dir_.c_str());
    if (saved || !untouched || !said || !clean) {
      std::fprintf(stderr, "saved=%d untouched=%d error=%s entries=%zu\n", saved, untouched, error.c_str(),
                   names.size());
      return 1;
    }
    return 0;
  });
}

// The real per-user protection, through the file.
class SettingsFileProtectionTest : public SettingsFileTest {
 protected:
  void SetUp() override {
    SettingsFileTest::SetUp();
    std::string error;
    real_ = OpenUserDataProtection(dir_ + "/keys", &error);
    ASSERT_NE(real_, nullptr) << error;
  }
  std::unique_ptr<DataProtection> real_;
};

TEST_F(SettingsFileProtectionTest, KeyIsNotStoredInClear) {
  CreateDefaultWlanConfig(path_);
  const std::u16string ssid = u"office";
  const std::u16string key = u"correct horse battery staple";
  ASSERT_TRUE(UpdateWlanConfig(path_, nullptr, &ssid, key, *real_));
  const std::string file = Read();
  EXPECT_EQ(file.find("correct horse"), std::string::npos) << file;
  EXPECT_NE(file.find("password=\"kf1:"), std::string::npos) << file;

  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, *real_));
  EXPECT_EQ(config.savedNetworks[ssid], key);
}

TEST_F(SettingsFileProtectionTest, HandEnteredPasswordIsTheKey) {
  Write("<Root><WirelessConfig><WirelessNetworkList>"
        "<Network ssid=\"home\" password=\"hunter2\"/>"
        "<Network ssid=\"fake\" password=\"kf1:AAAA\"/>"
        "</WirelessNetworkList></WirelessConfig></Root>");
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, *real_));
  EXPECT_EQ(config.savedNetworks[u"home"], u"hunter2");
  EXPECT_EQ(config.savedNetworks[u"fake"], u"kf1:AAAA");
}

}  // namespace
}  // namespace keyferry
