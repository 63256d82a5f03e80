// The keyboard options of Linux: the injectors there and the layout that
// the uinput one types for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_options.h"

namespace keyferry {
namespace {

using Args = std::vector<std::string>;

// Covers both spellings of a variant, both ways to pass a value, and --layout before and after
// --injector.
TEST(ParseServerOptionsLinux, LayoutAndVariant) {
  // A layout without a variant must leave layoutVariant empty, hence the "" in those rows.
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
    // ASSERT ends the test at the first refused case, since the fields of a failed parse mean
    // nothing.
    ASSERT_TRUE(ParseServerOptions(c.args, &options, &error)) << c.args.back() << ": " << error;
    EXPECT_EQ(options.layout, c.layout) << c.args.back();
    EXPECT_EQ(options.layoutVariant, c.variant) << c.args.back();
  }
}

// The messages are compared whole, so a change of wording has to be made here too. A missing value
// and an empty one fail at different points: the first in takeValue, the second in ParseLayout.
TEST(ParseServerOptionsLinux, RejectsBadKeyboardOptionsWithAMessage) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{"--injector", "wayland"}, "unknown injector 'wayland' (use auto, uinput, x11 or log)"},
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
  };
  // Fresh options for each case keep a layout set by one row from clashing with the injector of
  // the next.
  for (const auto& c : cases) {
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(ParseServerOptions(c.args, &options, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

// Looks for words from both platform pieces: the last one stands only in verboseUsage, the others
// come from usage.
TEST(ParseServerOptionsLinux, TheHelpDescribesTheInjectorsAndTheLayout) {
  const std::string usage = ServerUsage();
  for (const char* word : {"--injector NAME", "uinput", "/dev/uinput", "x11", "--layout", "localectl",
                           "the keyboard layout typed for"}) {
    // A phrase is found only if it stands on one line of the help, so rewrapping the text can fail
    // this.
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace keyferry
