#include "server/server_options.h"

#include <gtest/gtest.h>

namespace keyferry {
namespace {

using Args = std::vector<std::string>;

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
  EXPECT_TRUE(options.allowedPeers.Allows(0xC0A80114));   // 192.168.1.20
  EXPECT_FALSE(options.allowedPeers.Allows(0x08080808));  // 8.8.8.8
}

TEST(ParseServerOptions, AcceptsEachOption) {
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(ParseServerOptions({"--injector", "log", "--port=8000", "--key-delay", "15",
                                  "--verbose"},
                                 &options, &error))
      << error;
  EXPECT_EQ(options.injector, "log");
  EXPECT_EQ(options.port, 8000);
  EXPECT_EQ(options.keyDelay.count(), 15);
  EXPECT_TRUE(options.verbose);

  for (auto [arg, action] : {std::pair{"--stop", ServerOptions::Action::kStop},
                             {"--status", ServerOptions::Action::kStatus},
                             {"--help", ServerOptions::Action::kHelp},
                             {"--version", ServerOptions::Action::kVersion}}) {
    ServerOptions o;
    ASSERT_TRUE(ParseServerOptions({arg}, &o, &error)) << arg;
    EXPECT_EQ(o.action, action) << arg;
  }
}

TEST(ParseServerOptions, LayoutAndVariant) {
  const struct {
    Args args;
    const char* layout;
    const char* variant;
  } cases[] = {
      {{"--layout", "de"}, "de", ""},
      {{"--layout", "de:nodeadkeys"}, "de", "nodeadkeys"},
      {{"--layout=de(nodeadkeys)"}, "de", "nodeadkeys"},
      {{"--layout", "us:dvorak-intl"}, "us", "dvorak-intl"},
      {{"--injector", "uinput", "--layout", "fr"}, "fr", ""},
      {{"--layout", "fr", "--injector", "auto"}, "fr", ""},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(ParseServerOptions(c.args, &options, &error)) << c.args.back() << ": " << error;
    EXPECT_EQ(options.layout, c.layout) << c.args.back();
    EXPECT_EQ(options.layoutVariant, c.variant) << c.args.back();
  }
}

TEST(ParseServerOptions, AllowReplacesTheDefaultList) {
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(ParseServerOptions({"--allow", "203.0.113.0/24", "--allow=198.51.100.7"}, &options,
                                 &error))
      << error;
  EXPECT_TRUE(options.allowedPeers.Allows(0xCB007105));   // 203.0.113.5
  EXPECT_TRUE(options.allowedPeers.Allows(0xC6336407));   // 198.51.100.7
  EXPECT_FALSE(options.allowedPeers.Allows(0xC6336408));  // 198.51.100.8
  EXPECT_FALSE(options.allowedPeers.Allows(0x7F000001));  // loopback is no longer in the list
}

TEST(ParseServerOptions, RejectsBadArgumentsWithAMessage) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{"--port"}, "option --port needs a value"},
      {{"--port", "0"}, "--port needs a port number from 1 to 65535, not '0'"},
      {{"--port", "65536"}, "--port needs a port number from 1 to 65535, not '65536'"},
      {{"--port", "77x"}, "--port needs a port number from 1 to 65535, not '77x'"},
      {{"--injector", "wayland"}, "unknown injector 'wayland' (use auto, uinput, x11 or log)"},
      {{"--key-delay", "-1"}, "--key-delay needs milliseconds from 0 to 10000, not '-1'"},
      {{"--verbose=yes"}, "option --verbose takes no value"},
      {{"--frobnicate"}, "unknown argument '--frobnicate'"},
      {{"--layout"}, "option --layout needs a value"},
      {{"--layout", ""},
       "--layout needs one keyboard layout as LAYOUT or LAYOUT:VARIANT, e.g. de or de:nodeadkeys, "
       "not ''"},
      {{"--layout", "us,ru"},
       "--layout needs one keyboard layout as LAYOUT or LAYOUT:VARIANT, e.g. de or de:nodeadkeys, "
       "not 'us,ru'"},
      {{"--layout", "de:"},
       "--layout needs one keyboard layout as LAYOUT or LAYOUT:VARIANT, e.g. de or de:nodeadkeys, "
       "not 'de:'"},
      {{"--layout", "../de"},
       "--layout needs one keyboard layout as LAYOUT or LAYOUT:VARIANT, e.g. de or de:nodeadkeys, "
       "not '../de'"},
      {{"--injector", "x11", "--layout", "de"},
       "--layout is for the uinput injector; --injector x11 types with the X server's own layout"},
      {{"--layout", "de", "--injector=log"},
       "--layout is for the uinput injector; --injector log presses no layout's keys"},
      {{"7757"}, "unknown argument '7757'"},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(ParseServerOptions(c.args, &options, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
  ServerOptions options;
  std::string error;
  EXPECT_FALSE(ParseServerOptions({"--allow", "10.0.0.0/33"}, &options, &error));
  EXPECT_EQ(error.rfind("--allow 10.0.0.0/33: ", 0), 0u) << error;
}

}  // namespace
}  // namespace keyferry
