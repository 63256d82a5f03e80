/*
 * Checks the parts of the command line that are the same on every platform: defaults, accepted
 * values, actions and the exact error messages. Each test feeds argument lists to
 * ParseServerOptions and reads the resulting ServerOptions or error, with table rows getting a
 * fresh object so that nothing carries over. The only injector named is "log", which both
 * platforms offer. The last test measures the help text of the platform it is built for.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace keyferry {
namespace {

using Args = std::vector<std::string>;

// An empty argument list must succeed and leave every default of ServerOptions as it was.
TEST(ParseServerOptions, DefaultsNeedNoArguments) {
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(ParseServerOptions({}, &options, &error));
  EXPECT_EQ(options.action, ServerOptions::Action::kRun);
  EXPECT_EQ(options.injector, "auto");
  EXPECT_EQ(options.port, 7757);
  EXPECT_EQ(options.keyDelay.count(), 0);
  EXPECT_EQ(options.layout, "");
  EXPECT_EQ(options.layoutVariant, "");
  EXPECT_FALSE(options.verbose);
  // Nobody is served without pairing but loopback, which is not in the list.
  EXPECT_TRUE(options.allowedNetworks.networks().empty());
  EXPECT_FALSE(options.pairing.has_value());
  EXPECT_EQ(options.dataDir, "");
}

TEST(ParseServerOptions, AcceptsEachOption) {
  ServerOptions options;
  std::string error;
  // Read before parsing, so that the true value afterwards is known to come from the option.
  EXPECT_FALSE(options.asciiOnly);
  // Mixes "--port=8000" with values in separate words, which also shows that a consumed value is
  // not parsed again as an argument.
  ASSERT_TRUE(ParseServerOptions({"--injector", "log", "--port=8000", "--key-delay", "15",
                                  "--verbose", "--ascii-only"},
                                 &options, &error))
      << error;
  EXPECT_TRUE(options.asciiOnly);
  EXPECT_EQ(options.injector, "log");
  EXPECT_EQ(options.port, 8000);
  EXPECT_EQ(options.keyDelay.count(), 15);
  EXPECT_TRUE(options.verbose);

  // Only the first entry spells out std::pair; it gives the list its element type, which the
  // braces after it are converted to.
  for (auto [arg, action] : {std::pair{"--stop", ServerOptions::Action::kStop},
                             {"--status", ServerOptions::Action::kStatus},
                             {"--help", ServerOptions::Action::kHelp},
                             {"--version", ServerOptions::Action::kVersion}}) {
    ServerOptions o;
    ASSERT_TRUE(ParseServerOptions({arg}, &o, &error)) << arg;
    EXPECT_EQ(o.action, action) << arg;
  }
}

TEST(ParseServerOptions, AllowNamesTheNetworksServedWithoutPairing) {
  ServerOptions options;
  std::string error;
  // The two options add up to one list, and an entry without a prefix length stands for that
  // single address.
  ASSERT_TRUE(ParseServerOptions({"--allow", "203.0.113.0/24", "--allow=198.51.100.7"}, &options,
                                 &error))
      << error;
  // Addresses are numbers with the first octet in the highest byte: 0xCB is 203 and 0x71 is 113.
  // The /24 covers every last octet, while the bare address admits 7 but not its neighbour 8.
  EXPECT_TRUE(options.allowedNetworks.Allows(0xCB007105));   // 203.0.113.5
  EXPECT_TRUE(options.allowedNetworks.Allows(0xC6336407));   // 198.51.100.7
  EXPECT_FALSE(options.allowedNetworks.Allows(0xC6336408));  // 198.51.100.8
  EXPECT_FALSE(options.allowedNetworks.Allows(0xC0A80114));  // 192.168.1.20: paired scanners only
}

TEST(ParseServerOptions, PairWithAndWithoutMinutes) {
  using std::chrono::minutes;
  // The rows cover the default, the upper limit of 1440 and "off", which still selects kPair but
  // with zero minutes. The last row shows that --pair takes one word and parsing goes on with
  // --port.
  const struct {
    Args args;
    ServerOptions::Action action;
    minutes pairing;
  } cases[] = {
      {{"--pair"}, ServerOptions::Action::kPair, minutes(10)},
      {{"--pair", "3"}, ServerOptions::Action::kPair, minutes(3)},
      {{"--pair=1440"}, ServerOptions::Action::kPair, minutes(1440)},
      {{"--pair", "off"}, ServerOptions::Action::kPair, minutes(0)},
      // An option after --pair is not its minutes.
      {{"--pair", "--verbose"}, ServerOptions::Action::kPair, minutes(10)},
      {{"--injector", "log", "--pair", "5", "--port", "8000"}, ServerOptions::Action::kPair,
       minutes(5)},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(ParseServerOptions(c.args, &options, &error)) << c.args.back() << ": " << error;
    EXPECT_EQ(options.action, c.action) << c.args.back();
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(options.pairing.has_value()) << c.args.back();
    EXPECT_EQ(*options.pairing, c.pairing) << c.args.back();
  }
}

TEST(ParseServerOptions, ScannersForgetAndDataDir) {
  ServerOptions options;
  std::string error;
  // The address is stored as typed, colons and capitals included; the parser does not normalise
  // it.
  ASSERT_TRUE(ParseServerOptions({"--forget", "AA:BB:CC:DD:EE:FF", "--data-dir", "/tmp/kf"},
                                 &options, &error))
      << error;
  EXPECT_EQ(options.action, ServerOptions::Action::kForget);
  EXPECT_EQ(options.forget, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(TrustedScannersDir(options), "/tmp/kf");
  // A second object is needed because the first already holds the kForget action.
  ServerOptions list;
  ASSERT_TRUE(ParseServerOptions({"--scanners"}, &list, &error)) << error;
  EXPECT_EQ(list.action, ServerOptions::Action::kScanners);
}

// The numbers sit just outside their ranges, such as 0 and 65536 for the port or 1441 for the
// minutes. "--forget" and "--forget=" get different messages, as the first has no value and the
// second an empty one.
TEST(ParseServerOptions, RejectsBadArgumentsWithAMessage) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{"--port"}, "option --port needs a value"},
      {{"--port", "0"}, "--port needs a port number from 1 to 65535, not '0'"},
      {{"--port", "65536"}, "--port needs a port number from 1 to 65535, not '65536'"},
      {{"--port", "77x"}, "--port needs a port number from 1 to 65535, not '77x'"},
      {{"--key-delay", "-1"}, "--key-delay needs milliseconds from 0 to 10000, not '-1'"},
      {{"--verbose=yes"}, "option --verbose takes no value"},
      {{"--ascii-only=1"}, "option --ascii-only takes no value"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"7757"}, "unexpected argument '7757'"},
      {{"--pair", "0"}, "--pair needs minutes from 1 to 1440, or off, not '0'"},
      {{"--pair", "1441"}, "--pair needs minutes from 1 to 1440, or off, not '1441'"},
      {{"--pair", "soon"}, "--pair needs minutes from 1 to 1440, or off, not 'soon'"},
      {{"--forget"}, "option --forget needs a value"},
      {{"--forget="}, "--forget needs a hardware address, an IPv4 address or all"},
      {{"--scanners=all"}, "option --scanners takes no value"},
      {{"--data-dir="}, "--data-dir needs a directory"},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    std::string error;
    // Neither the returned false nor the message is enough alone: the error string is compared in
    // full below.
    EXPECT_FALSE(ParseServerOptions(c.args, &options, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
  ServerOptions options;
  std::string error;
  // A prefix length of 33 is more than the 32 bits of an IPv4 address.
  EXPECT_FALSE(ParseServerOptions({"--allow", "10.0.0.0/33"}, &options, &error));
  // Only the start is compared, since the reason after the colon is worded by AddressFilter. rfind
  // with position 0 matches at the start or not at all.
  EXPECT_EQ(error.rfind("--allow 10.0.0.0/33: ", 0), 0u) << error;
}

// The help of each platform reads in an 80-column console, and the man
// page is made from it.
TEST(ServerUsage, FitsEightyColumns) {
  // getline drops the newline, so 79 counts only the text of a line.
  std::istringstream lines(ServerUsage());
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

}  // namespace
}  // namespace keyferry
