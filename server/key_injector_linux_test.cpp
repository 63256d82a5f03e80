#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "server/key_injector.h"

namespace keyferry {
namespace {

TEST(CreateKeyInjectorTest, UnknownNameListsTheValidOnes) {
  for (const std::string name : {"", "xtest", "LOG", "uinput "}) {
    SCOPED_TRACE("name '" + name + "'");
    std::string error;
    EXPECT_EQ(CreateKeyInjector(name, &error), nullptr);
    EXPECT_EQ(error, "unknown injector '" + name + "': choose auto, uinput, x11 or log");
  }
}

TEST(CreateKeyInjectorTest, LogAlwaysOpens) {
  std::string error;
  auto injector = CreateKeyInjector("log", &error);
  ASSERT_NE(injector, nullptr) << error;
  EXPECT_FALSE(injector->ReadModifierState().capsLockOn);
}

// Restores $DISPLAY when the test ends.
class WithoutDisplay {
 public:
  WithoutDisplay() {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    unsetenv("DISPLAY");
  }
  ~WithoutDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CreateKeyInjectorTest, AutoWithNeitherBackendSaysWhatToDo) {
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has a writable /dev/uinput";
  WithoutDisplay no_display;
  std::string error;
  EXPECT_EQ(CreateKeyInjector("auto", &error), nullptr);
  EXPECT_EQ(error.rfind("no way to type keys was found.\nuinput: cannot open /dev/uinput: ", 0), 0u)
      << error;
  EXPECT_NE(error.find("60-keyferry-uinput.rules"), std::string::npos) << error;
  EXPECT_NE(error.find("\nx11: "), std::string::npos) << error;
  EXPECT_NE(error.find("use --injector log"), std::string::npos) << error;
}

}  // namespace
}  // namespace keyferry
