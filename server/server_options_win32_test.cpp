// The keyboard options of Windows: keys follow the layout of the window in
// focus, so only auto and log are injectors and --layout is no option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_options.h"

namespace keyferry {
namespace {

using Args = std::vector<std::string>;

// Values that Linux takes must fail here with the Windows wording, including the shorter list of
// injectors.
TEST(ParseServerOptionsWin32, TheLinuxKeyboardOptionsAreBadArguments) {
  // Shared by three rows. The bare "--layout" gets it too, because the refusal comes before the
  // value is looked for.
  const char* const kLayout =
      "--layout is no option on Windows: keys are typed for the keyboard layout of the window in "
      "focus";
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{"--injector", "uinput"}, "unknown injector 'uinput' (use auto or log)"},
      {{"--injector=x11"}, "unknown injector 'x11' (use auto or log)"},
      {{"--layout", "de"}, kLayout},
      {{"--layout=de:nodeadkeys"}, kLayout},
      {{"--layout"}, kLayout},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(ParseServerOptions(c.args, &options, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
  ServerOptions options;
  std::string error;
  // Shows that --injector itself works here and only the foreign names were refused.
  EXPECT_TRUE(ParseServerOptions({"--injector", "log"}, &options, &error)) << error;
  EXPECT_EQ(options.injector, "log");
}

TEST(ParseServerOptionsWin32, TheHelpDescribesOnlyWhatWindowsHas) {
  const std::string usage = ServerUsage();
  EXPECT_NE(usage.find("--injector NAME   how keys are pressed: auto (default) or log"),
            std::string::npos)
      << usage;
  // The newline right after "error" matters: on Linux the sentence goes on with the layout, so
  // this matches the Windows line only.
  EXPECT_NE(usage.find("--verbose         print the status of every frame on standard error\n"),
            std::string::npos)
      << usage;
  // The whole help is searched, so the text shared by both platforms in ServerUsage must stay free
  // of these words as well.
  for (const char* word : {"uinput", "x11", "--layout", "localectl", "XKB", "$DISPLAY", "layout typed for"}) {
    EXPECT_EQ(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace keyferry
