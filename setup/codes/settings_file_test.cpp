// The settings file on every platform: its default document, loading,
// merging and updating, and what is left of documents it cannot read (the
// fixture: settings_file_testing.h).
#include "setup/codes/settings_file.h"

#include "setup/codes/settings_file_testing.h"

namespace keyferry {
namespace {

// Pins the exact bytes of the default document. Other tests start from kDefaultDocument and spell
// out the whole file an update makes of it, so a change to the default must be carried into those
// expected strings too.
TEST_F(SettingsFileTest, DefaultDocumentBytes) {
  EXPECT_EQ(CreateDefaultWlanConfig(path_), 1);
  EXPECT_EQ(Read(), kDefaultDocument);
}

// The content is deliberately not XML: a file that could never load still counts as being there,
// so the decision rests on the file's presence and not on whether it parses.
TEST_F(SettingsFileTest, DefaultLeavesAFileThatIsThere) {
  // Another copy of the tool may have made the file, and saved choices in
  // it, between the caller's look and this call.
  Write("not xml at all");
  // The result is 1 here as well, although nothing was written, so a caller cannot tell from it
  // whether the file was made or found.
  EXPECT_EQ(CreateDefaultWlanConfig(path_), 1);
  EXPECT_EQ(Read(), "not xml at all");
  // The lock is taken before the look for the file, so a lock file lies beside it even when
  // nothing is written. A third entry would be a leftover temporary file.
  EXPECT_EQ(DirectoryEntries(), FileAndLock());
}

// With the parent directory missing, neither the settings file nor its lock can be made, and the
// call must not create the directory on its own.
TEST_F(SettingsFileTest, DefaultIntoMissingDirectoryWritesNothing) {
  const std::string path = JoinPath(JoinPath(dir_, "no-such-dir"), kSettingsFileName);
  EXPECT_EQ(CreateDefaultWlanConfig(path), 1);  // the outcome is not reported
  WlanConfig config;
  // Since the call above returns 1 either way, the failing load is what shows that no file came
  // into being.
  EXPECT_FALSE(LoadWlanConfig(path, &config, protection_));
}

// Follows the default document through both steps, load and merge, because its empty extra address
// is kept as a value and has a visible effect on the address list.
TEST_F(SettingsFileTest, LoadingTheDefaultDocument) {
  CreateDefaultWlanConfig(path_);
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_EQ(config.serverAddress, u"");
  // One empty string, not an empty list: the ServerIp element inside ExtraSvrIpList counts as an
  // address even without text.
  EXPECT_EQ(config.extraServerAddresses, std::vector<std::u16string>{u""});
  EXPECT_TRUE(config.savedNetworks.empty());

  // Its empty extra address adds an entry with an empty address, unless the
  // list already holds one.
  std::vector<AdapterEntry> addresses(1);
  addresses[0].ipAddress = u"192.168.1.20";
  std::vector<WlanNetworkEntry> networks;
  // No entry has an empty address yet, so the empty extra address is appended as a second entry.
  // In the description below it is the one with nothing between its bars.
  EXPECT_EQ(ApplyWlanConfig(config, addresses, networks), 1);
  EXPECT_EQ(Describe(addresses), "[192.168.1.20||||][||||]");
  EXPECT_TRUE(networks.empty());
  // A default-constructed entry already has an empty address. The comparison finds it and nothing
  // is appended, so the size stays 1.
  std::vector<AdapterEntry> with_empty(1);
  ApplyWlanConfig(config, with_empty, networks);
  EXPECT_EQ(with_empty.size(), 1u);
}

// One document and what loading must make of it. The expected text lists the networks in the order
// of the map, which is by UTF-16 code unit and not the order in the document.
struct LoadCase {
  const char* name;
  std::string document;
  std::string expected;  // Describe() of the loaded config
};

// The fixture's protection_ stores a key k as P(k). A password of that form loads as the text
// inside, so P(secret) gives secret, while "typed by hand" does not unprotect and is taken as it
// stands. A document whose root is not Root still loads and yields an empty config, because the
// elements are looked up by their path and missing ones are no failure.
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
    // A new config for each document, so that addresses and networks of the case before cannot
    // show up in this one's description.
    WlanConfig config;
    // Fatal on failure, as the description of a config that was not loaded would say nothing about
    // the document. It ends the whole test, so later cases do not run.
    ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
    EXPECT_EQ(Describe(config), c.expected);
  }
}

// The document carries no XML declaration, so the byte order mark is the sole sign of its
// encoding. The reader has to recognise it before it looks for any markup.
TEST_F(SettingsFileTest, LoadReadsUtf16Documents) {
  const std::u16string text = u"<Root><ServerConfig><ServerIp>10.0.0.8</ServerIp></ServerConfig></Root>";
  // FF FE is the little-endian mark, so the low byte of each unit goes first below: '<' (U+003C)
  // becomes 3C 00. The zero bytes are why the text is built as a std::string by appending, not as
  // a C string.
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

// A failed load must not touch the config at all, whether it fails before parsing (no file) or
// after part of the document was read (an unclosed element). A loader that fills the caller's
// config as it goes would break this; the result has to be complete before it is handed over.
TEST_F(SettingsFileTest, LoadFailureLeavesTheRecord) {
  const struct {
    // An absent document and an empty one are different cases: std::nullopt leaves no file at the
    // path, while "" writes a file of zero bytes.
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
    // Clears what the previous case wrote, so that a case without a document finds no file
    // wherever it stands in the table. Removing a file that is not there is no error.
    std::filesystem::remove(path_);
    if (c.document) Write(*c.document);
    WlanConfig config;
    // All three fields are filled, so that clearing or overwriting any one of them changes the
    // description compared below.
    config.serverAddress = u"kept";
    config.extraServerAddresses = {u"1.2.3.4"};
    config.savedNetworks[u"net"] = u"key";
    const std::string before = Describe(config);
    EXPECT_FALSE(LoadWlanConfig(path_, &config, protection_));
    EXPECT_EQ(Describe(config), before);
  }
}

// A directory exists at the path, so a check for existence alone would let it through. It is
// refused because it is not a regular file.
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

// Makes a discovered network. Authentication and encryption are filled in so that the merge cases
// can show that lending a saved key leaves them alone, whereas an entry made purely from a saved
// network has both empty.
WlanNetworkEntry Network(const std::u16string& ssid, const std::u16string& key, bool connected = false) {
  WlanNetworkEntry e;
  e.ssid = ssid;
  e.authentication = u"wpa-psk";
  e.encryption = u"ccmp";
  e.key = key;
  e.connected = connected;
  return e;
}

// The addresses and networks are the lists as discovered, before the merge; the expected strings
// describe the same lists afterwards. A network reads as SSID, authentication, encryption, key,
// and then "connected" or "-".
struct MergeCase {
  const char* name;
  WlanConfig config;
  std::vector<AdapterEntry> addresses;
  std::vector<WlanNetworkEntry> networks;
  std::string expected_addresses;
  std::string expected_networks;
};

// Uses no fixture, since the merge works on values in memory and needs no file. For networks it
// has two ways: when some were discovered, saved ones merely lend their keys to entries with the
// same SSID; when none were, the saved ones themselves become the list.
TEST(ApplyWlanConfigTest, Merges) {
  // 37 units, cut to 31 when stored. Given twice it must yield one entry, so the comparison has to
  // use the cut form: the full text would not equal the stored one, and the address would be
  // appended again.
  const std::u16string long_address = u"10.0.0.1-and-a-lot-more-than-31-units";
  // 40 units, cut to 32 when an entry is made from it. Matching works differently from addresses:
  // the full saved SSID is compared, so it does not lend its key to a discovered network named
  // with 32 S, which keeps pk.
  const std::u16string long_ssid(40, u'S');
  // 70 units, cut to 64 both when the key is lent to a discovered network and when it goes into a
  // new entry.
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
       std::string("[") + std::string(32, 'S') + "|||" + std::string(64, 'k') + "|-]"},
      {"long saved key cut when lent", {u"", {}, {{u"lab", long_key}}}, {}, {Network(u"lab", u"")}, "",
       "[lab|wpa-psk|ccmp|" + std::string(64, 'k') + "|-]"},
      {"long saved SSID matches no discovered network", {u"", {}, {{long_ssid, u"x"}}}, {},
       {Network(std::u16string(32, u'S'), u"pk")}, "",
       std::string("[") + std::string(32, 'S') + "|wpa-psk|ccmp|pk|-]"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies, because the merge changes the lists in place and the cases are const.
    std::vector<AdapterEntry> addresses = c.addresses;
    std::vector<WlanNetworkEntry> networks = c.networks;
    EXPECT_EQ(ApplyWlanConfig(c.config, addresses, networks), 1);
    // The order is part of the check: discovered adapters keep their places at the front and extra
    // addresses follow in document order.
    EXPECT_EQ(Describe(addresses), c.expected_addresses);
    // For the SSID found twice, both office entries get the saved key while lab between them keeps
    // lk, so the overlay must not stop at the first match.
    EXPECT_EQ(Describe(networks), c.expected_networks);
  }
}

// An absent address or SSID is passed as a null pointer, which differs from an empty one: no
// address keeps the old ServerIp, an empty address empties it. The key counts only along with a
// non-empty SSID; the cases that pass "ignored" would show it in the file otherwise. The last
// field is the complete file, byte for byte.
struct UpdateCase {
  const char* name;
  std::string before;
  std::optional<std::u16string> address;
  std::optional<std::u16string> ssid;
  std::u16string key;
  std::string after;
};

TEST_F(SettingsFileTest, UpdateRecordsTheChoices) {
  // Holds the SSID office twice, with keys a and c. An update has to change the first, because
  // loading takes the first entry of an SSID: if the second were changed instead, the file would
  // go on giving the old key. WorkingMode starts as 1 so that the change to 1005 can be seen.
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
  // An update fills elements that exist and adds none but a Network inside an existing list. The
  // document with just an Other element therefore comes back unchanged and the call still
  // succeeds, so a true result means saved, not that every choice found a place.
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.before);
    // Taking the address of the optional's content gives a pointer into the case itself, which
    // outlives the call.
    EXPECT_TRUE(UpdateWlanConfig(path_, c.address ? &*c.address : nullptr, c.ssid ? &*c.ssid : nullptr,
                                 c.key, protection_));
    // Exact bytes also pin the writer's form: no declaration, no whitespace between elements,
    // empty elements as <ServerIp/>, and in attributes &, < and the double quote escaped but >
    // left plain.
    EXPECT_EQ(Read(), c.after);
  }
}

// A round trip over several updates: office, then lab, then office again with another key. The
// non-ASCII SSID and key must survive being written as UTF-8 and read back as UTF-16.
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
  // Two and not three: the third update replaced the key of office instead of adding an entry.
  // This is checked before the lookups below, because operator[] on the map would insert an SSID
  // that is missing and change the size.
  EXPECT_EQ(config.savedNetworks.size(), 2u);
  EXPECT_EQ(config.savedNetworks[office], u"two");
  EXPECT_EQ(config.savedNetworks[lab], u"\u5bc6\u7801");
}

// The update has to parse the whole document before it writes anything. The case with a byte order
// mark would also show a file that was decoded and written back, since its first three bytes would
// be the first to go.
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
    // The lock file is expected even after a failed update, because loading takes place under the
    // lock. What must not be there is a temporary file.
    EXPECT_EQ(DirectoryEntries(), FileAndLock());
  }
}

// Updating does not stand in for creating: a caller that wants a new file has to call
// CreateDefaultWlanConfig first.
TEST_F(SettingsFileTest, UpdateWithoutAFileCreatesNone) {
  const std::u16string address = u"10.0.0.1";
  EXPECT_FALSE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_));
  // Not even a lock file may remain, unlike after an update that fails on a malformed file.
  EXPECT_TRUE(DirectoryEntries().empty());
}

// Saving writes a second file beside the first and renames it over the old one, so after a success
// the directory must hold just the settings file and its lock.
TEST_F(SettingsFileTest, UpdateLeavesNoTemporaryFile) {
  CreateDefaultWlanConfig(path_);
  const std::u16string address = u"10.0.0.1";
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_));
  EXPECT_EQ(DirectoryEntries(), FileAndLock());
}

// When protecting the key fails, the rest of the update still goes through and reports success.
// The key is dropped rather than written in plain text, which loading would otherwise accept as a
// key.
TEST_F(SettingsFileTest, KeyThatCannotBeProtectedIsNotRemembered) {
  Write("<Root><WorkingMode/><ServerConfig><ServerIp/></ServerConfig><WirelessConfig><WirelessNetworkList>"
        "<Network ssid=\"lab\" password=\"P(old)\"/></WirelessNetworkList></WirelessConfig></Root>");
  // Makes the fixture's protection refuse to protect from here on. GoogleTest builds a new fixture
  // object for each test, so the setting does not reach the others.
  protection_.fail_protect = true;
  const std::u16string address = u"10.0.0.1", lab = u"lab", office = u"office";
  // For an SSID already in the file, the old password stays: it is neither emptied nor removed.
  EXPECT_TRUE(UpdateWlanConfig(path_, &address, &lab, u"new-lab-key", protection_));
  // For an SSID not in the file, no Network element is added, not even one without a password.
  EXPECT_TRUE(UpdateWlanConfig(path_, &address, &office, u"office-key", protection_));
  EXPECT_EQ(Read(),
            "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp>10.0.0.1</ServerIp></ServerConfig>"
            "<WirelessConfig><WirelessNetworkList><Network ssid=\"lab\" password=\"P(old)\"/>"
            "</WirelessNetworkList></WirelessConfig></Root>");
}

// Each document breaks one rule that a lenient parser might let pass. Loading and updating must
// both refuse it with a reason, since an update that guessed at the meaning would write its guess
// over the user's file.
TEST_F(SettingsFileTest, DocumentsThatAreNotWellFormedAreLeftByteForByte) {
  // A valid network list put into several of the documents, so that a parser that skipped the
  // faulty part would still find something to load and to save back.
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
    // The message must name the file and give a line number; the number itself is left open here.
    EXPECT_NE(error.find(path_ + " is not well-formed XML (line "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_NE(error.find("; it is left as it is"), std::string::npos) << error;
    EXPECT_TRUE(config.extraServerAddresses.empty());

    const std::u16string address = u"10.0.0.1", ssid = u"office";
    // The same choices would be recorded in a well-formed file, so the unchanged bytes checked
    // below come from the refusal and not from having nothing to write.
    EXPECT_FALSE(UpdateWlanConfig(path_, &address, &ssid, u"k", protection_, &error));
    EXPECT_NE(error.find("is not well-formed XML"), std::string::npos) << error;
    EXPECT_EQ(Read(), c.bytes);
    EXPECT_EQ(DirectoryEntries(), FileAndLock());
  }
}

// The byte E9 is é in ISO-8859-1 but does not form a valid UTF-8 sequence before the closing
// quote, so the SSID can come out right only when the declared encoding is followed.
TEST_F(SettingsFileTest, Latin1DocumentIsReadAsDeclared) {
  Write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Root><WirelessConfig><WirelessNetworkList>"
        "<Network ssid=\"caf\xE9\" password=\"k\"/></WirelessNetworkList></WirelessConfig></Root>");
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  // Uses count rather than operator[], which would create the entry it is asked about.
  EXPECT_EQ(config.savedNetworks.count(u"caf\u00e9"), 1u);
}

}  // namespace
}  // namespace keyferry
