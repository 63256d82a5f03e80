#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server/key_injector_backends.h"
#include "server/key_typing.h"

namespace keyferry {
namespace {

std::string KeyName(unsigned code) {
  static const std::map<unsigned, std::string> names = {
      {KEY_A, "A"},           {KEY_Z, "Z"},           {KEY_0, "0"},
      {KEY_1, "1"},           {KEY_2, "2"},           {KEY_9, "9"},
      {KEY_TAB, "TAB"},       {KEY_ENTER, "ENTER"},   {KEY_SPACE, "SPACE"},
      {KEY_UP, "UP"},         {KEY_DOWN, "DOWN"},     {KEY_LEFTSHIFT, "LEFTSHIFT"},
      {KEY_LEFTCTRL, "LEFTCTRL"}, {KEY_LEFTALT, "LEFTALT"}, {KEY_SEMICOLON, "SEMICOLON"},
      {KEY_DOT, "DOT"},       {KEY_KPASTERISK, "KPASTERISK"},
  };
  auto it = names.find(code);
  return it != names.end() ? it->second : std::to_string(code);
}

// Types through the backend into a pipe and reads the event stream back as
// one line per event: "KEY A 1", "SYN".
class UinputStream : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    ASSERT_EQ(fcntl(read_fd_, F_SETFL, O_NONBLOCK), 0);
    injector_ = CreateUinputInjector(fds[1], [this] { return state_; });
  }
  void TearDown() override {
    injector_.reset();
    if (read_fd_ >= 0) close(read_fd_);
  }

  std::vector<input_event> ReadEvents() {
    std::vector<input_event> events;
    input_event ev;
    ssize_t n;
    while ((n = read(read_fd_, &ev, sizeof ev)) == static_cast<ssize_t>(sizeof ev)) {
      events.push_back(ev);
    }
    EXPECT_LE(n, 0) << "a partial input_event in the stream";
    return events;
  }

  std::string Lines() {
    std::string text;
    for (const input_event& ev : ReadEvents()) {
      if (ev.type == EV_KEY) {
        text += "KEY " + KeyName(ev.code) + " " + std::to_string(ev.value) + "\n";
      } else if (ev.type == EV_SYN && ev.code == SYN_REPORT && ev.value == 0) {
        text += "SYN\n";
      } else {
        text += "type " + std::to_string(ev.type) + " code " + std::to_string(ev.code) + " value " +
                std::to_string(ev.value) + "\n";
      }
    }
    return text;
  }

  void Type(const std::string& text) {
    TypeText(*injector_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  ModifierState state_;
  int read_fd_ = -1;
  std::unique_ptr<KeyInjector> injector_;
};

TEST_F(UinputStream, TypesCharactersAsEvdevKeys) {
  Type("aA:.\r");
  EXPECT_EQ(Lines(),
            // a
            "KEY A 1\nSYN\nKEY A 0\nSYN\n"
            // A
            "KEY LEFTSHIFT 1\nSYN\nKEY A 1\nSYN\nKEY A 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
            // :
            "KEY LEFTSHIFT 1\nSYN\nKEY SEMICOLON 1\nSYN\nKEY SEMICOLON 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
            // . (the main block's dot, not the keypad's: see the backend)
            "KEY DOT 1\nSYN\nKEY DOT 0\nSYN\n"
            // carriage return
            "KEY ENTER 1\nSYN\nKEY ENTER 0\nSYN\n");
}

TEST_F(UinputStream, CapsLockComesFromTheStateSource) {
  state_.capsLockOn = true;
  Type("aA");
  EXPECT_EQ(Lines(),
            "KEY LEFTSHIFT 1\nSYN\nKEY A 1\nSYN\nKEY A 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
            "KEY A 1\nSYN\nKEY A 0\nSYN\n");
}

TEST_F(UinputStream, ModifiersAreTheLeftKeys) {
  injector_->SendKeyEvent(VK_CONTROL_KEY, false, true, 0);
  injector_->SendKeyEvent(VK_MENU_KEY, false, true, 0);
  injector_->SendKeyEvent(VK_MENU_KEY, true, true, 0);
  injector_->SendKeyEvent(VK_CONTROL_KEY, true, true, 0);
  EXPECT_EQ(Lines(), "KEY LEFTCTRL 1\nSYN\nKEY LEFTALT 1\nSYN\nKEY LEFTALT 0\nSYN\nKEY LEFTCTRL 0\nSYN\n");
}

TEST_F(UinputStream, UnknownKeyWritesNothing) {
  injector_->SendKeyEvent(0x07, false, false, 0);
  injector_->SendKeyEvent(0xFF, true, true, 0);
  EXPECT_EQ(Lines(), "");
}

// Every character the key table types lands on the key of the US layout
// that carries it, with Shift where that layout needs it.
TEST_F(UinputStream, EveryTypedCharacterHasItsUsKey) {
  struct Row {
    char c;
    unsigned key;
    bool shift;
  };
  const Row rows[] = {
      {'\t', KEY_TAB, false},       {'\r', KEY_ENTER, false},       {'\x1e', KEY_UP, false},
      {'\x1f', KEY_DOWN, false},    {' ', KEY_SPACE, false},        {'!', KEY_1, true},
      {'"', KEY_APOSTROPHE, true},  {'#', KEY_3, true},             {'$', KEY_4, true},
      {'%', KEY_5, true},           {'&', KEY_7, true},             {'(', KEY_9, true},
      {')', KEY_0, true},           {'*', KEY_KPASTERISK, false},   {'+', KEY_KPPLUS, false},
      {',', KEY_COMMA, false},      {'-', KEY_KPMINUS, false},      {'.', KEY_DOT, false},
      {'/', KEY_KPSLASH, false},    {'0', KEY_0, false},            {'5', KEY_5, false},
      {'9', KEY_9, false},          {':', KEY_SEMICOLON, true},     {';', KEY_SEMICOLON, false},
      {'<', KEY_COMMA, true},       {'=', KEY_EQUAL, false},        {'>', KEY_DOT, true},
      {'?', KEY_SLASH, true},       {'@', KEY_2, true},             {'A', KEY_A, true},
      {'M', KEY_M, true},           {'Q', KEY_Q, true},             {'Z', KEY_Z, true},
      {'[', KEY_LEFTBRACE, false},  {'\\', KEY_BACKSLASH, false},   {']', KEY_RIGHTBRACE, false},
      {'^', KEY_6, true},           {'_', KEY_MINUS, true},         {'`', KEY_GRAVE, false},
      {'a', KEY_A, false},          {'p', KEY_P, false},            {'w', KEY_W, false},
      {'y', KEY_Y, false},          {'{', KEY_LEFTBRACE, true},     {'|', KEY_BACKSLASH, true},
      {'}', KEY_RIGHTBRACE, true},  {'~', KEY_GRAVE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("character 0x") + "0123456789abcdef"[(row.c >> 4) & 0xF] +
                 "0123456789abcdef"[row.c & 0xF]);
    Type(std::string(1, row.c));
    std::vector<unsigned> keys;
    for (const input_event& ev : ReadEvents()) {
      if (ev.type == EV_KEY) keys.push_back(ev.code);
    }
    std::vector<unsigned> want = {row.key, row.key};
    if (row.shift) want = {KEY_LEFTSHIFT, row.key, row.key, KEY_LEFTSHIFT};
    EXPECT_EQ(keys, want);
  }
}

// And no character of the table is left without a key by this backend.
TEST_F(UinputStream, EveryTableKeyIsMapped) {
  for (int c = 0; c < 128; ++c) {
    if (g_KeyTable[c].vk == 0) continue;
    SCOPED_TRACE("character " + std::to_string(c));
    TypeKey(*injector_, g_KeyTable[c].flags, g_KeyTable[c].vk);
    int keys = 0;
    for (const input_event& ev : ReadEvents()) {
      if (ev.type == EV_KEY) {
        EXPECT_NE(ev.code, 0);
        ++keys;
      }
    }
    EXPECT_GE(keys, 2);
  }
}

TEST(UinputOpenTest, MissingDeviceSaysHowToGetAccess) {
  std::string error;
  EXPECT_EQ(OpenUinputInjector("/nonexistent/uinput", &error), nullptr);
  EXPECT_EQ(error,
            "cannot open /nonexistent/uinput: No such file or directory. To type through a "
            "virtual keyboard, load the uinput module (sudo modprobe uinput), copy "
            "packaging/60-keyferry-uinput.rules to /etc/udev/rules.d/, add your user to the "
            "'input' group (sudo usermod -aG input $USER) and log out and in again. Or choose "
            "another backend: --injector x11 in an X session, or --injector log to print the "
            "keys instead of typing them");
}

TEST(UinputOpenTest, DefaultDeviceOnThisMachine) {
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has a writable /dev/uinput";
  std::string error;
  EXPECT_EQ(OpenUinputInjector(&error), nullptr);
  EXPECT_NE(error.find("cannot open /dev/uinput: "), std::string::npos) << error;
  EXPECT_NE(error.find("60-keyferry-uinput.rules"), std::string::npos) << error;
  EXPECT_NE(error.find("--injector log"), std::string::npos) << error;
}

TEST(UinputOpenTest, NotAUinputDevice) {
  std::string error;
  EXPECT_EQ(OpenUinputInjector("/dev/null", &error), nullptr);
  EXPECT_EQ(error,
            "cannot create a virtual keyboard on /dev/null (UI_SET_EVBIT): Inappropriate ioctl "
            "for device. Choose another backend: --injector x11 in an X session, or --injector "
            "log to print the keys instead of typing them");
}

TEST(EvdevStateTest, NothingReadableMeansReleasedAndOff) {
  char dir_template[] = "/tmp/kf-evdev-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  // Files that look like event devices but answer no evdev ioctl.
  const std::string fake = std::string(dir) + "/event0";
  std::ofstream(fake) << "not a device";
  const std::string unreadable = std::string(dir) + "/event1";
  std::ofstream(unreadable) << "";
  chmod(unreadable.c_str(), 0);

  for (const std::string& path : {std::string(dir), std::string("/nonexistent/input")}) {
    SCOPED_TRACE(path);
    const ModifierState s = ReadEvdevModifierState(path, "Keyferry virtual keyboard");
    EXPECT_FALSE(s.capsLockOn);
    EXPECT_FALSE(s.shiftDown);
    EXPECT_FALSE(s.ctrlDown);
    EXPECT_FALSE(s.altDown);
  }
  unlink(fake.c_str());
  unlink(unreadable.c_str());
  rmdir(dir);
}

TEST(UinputInjectorFailure, AFailedWriteIsReportedOnce) {
  // /dev/full refuses every write, as a removed device would.
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::unique_ptr<KeyInjector> injector = CreateUinputInjector(fd, nullptr);
  EXPECT_EQ(injector->Failure(), "");
  injector->SendKeyEvent(0x41, false, false, 0);
  EXPECT_EQ(injector->Failure(), "the virtual keyboard stopped taking keys: No space left on device");
}

}  // namespace
}  // namespace keyferry
