// The `uinput` backend: a virtual keyboard of our own, made through
// /dev/uinput. Its keys reach whatever has the focus in any session (X11,
// Wayland, the console), because the kernel treats it as one more keyboard.
//
// The desktop turns its evdev codes into characters with its own layout,
// which we cannot ask it for. So the layout the desktop is configured with
// is compiled here too (xkb_layout.h), and the keyboard model
// (keyboard_model.h) names the key and level that give each character
// there: the US key the typing logic asked for when that gives the
// character (always, on a US layout), else the key the model prefers, one
// of the main block wherever the layout has one ('@' is AltGr+Q on de, '1'
// is Shift+& on fr); a dead key is followed by the space bar. A character
// the layout lacks is not pressed at all.
//
// Caps Lock and Num Lock come from the LED state the system sends to our
// own device (EV_LED), which needs no access to the user's keyboards; which
// keys the user holds cannot be seen that way, so none count as held.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/key_injector_backends.h"
#include "server/keyboard_model.h"
#include "server/xkb_layout.h"

namespace keyferry {

namespace {

constexpr char kDeviceName[] = "Keyferry virtual keyboard";
constexpr char kUinputPath[] = "/dev/uinput";

constexpr char kUdevRule[] = "60-keyferry-uinput.rules";

// evdev codes are XKB keycodes minus 8.
constexpr std::uint32_t kEvdevOffset = 8;

constexpr char kOtherBackends[] =
    ". Choose another backend: --injector x11 in an X session, "
    "or --injector log to print the keys instead of typing them";

}  // namespace

std::string UinputAccessHelp(const std::vector<std::string>& ruleDirs) {
  std::string rule;
  for (const std::string& dir : ruleDirs) {
    const std::string path = dir + "/" + kUdevRule;
    if (access(path.c_str(), F_OK) == 0) {
      rule = path;
      break;
    }
  }
  // The rule gives the device to the user of the active local session
  // (uaccess), as logind hands out a seat's devices: no group to join.
  std::string help = "To type through a virtual keyboard, load the uinput module (sudo modprobe uinput), ";
  if (rule.empty()) {
    help += std::string("install Keyferry's udev rule (copy ") + kUdevRule +
            " from the packaging folder of its sources to /etc/udev/rules.d/ and run sudo "
            "udevadm trigger --sysname-match=uinput), ";
  }
  help += "then log out and in again: " + (rule.empty() ? std::string("the rule") : rule) +
          " gives /dev/uinput to the user of the active local session";
  return help + ". Or choose another backend: --injector x11 in an X session, "
                "or --injector log to print the keys instead of typing them";
}

namespace {

// The one place where this backend turns an OS error into text.
std::string UinputError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

struct VkToKey {
  std::uint16_t vk;
  std::uint16_t key;
};

// The keys of the US layout that the key table and TypeKey may press.
constexpr VkToKey kKeys[] = {
    {'A', KEY_A}, {'B', KEY_B}, {'C', KEY_C}, {'D', KEY_D}, {'E', KEY_E}, {'F', KEY_F},
    {'G', KEY_G}, {'H', KEY_H}, {'I', KEY_I}, {'J', KEY_J}, {'K', KEY_K}, {'L', KEY_L},
    {'M', KEY_M}, {'N', KEY_N}, {'O', KEY_O}, {'P', KEY_P}, {'Q', KEY_Q}, {'R', KEY_R},
    {'S', KEY_S}, {'T', KEY_T}, {'U', KEY_U}, {'V', KEY_V}, {'W', KEY_W}, {'X', KEY_X},
    {'Y', KEY_Y}, {'Z', KEY_Z},
    {'0', KEY_0}, {'1', KEY_1}, {'2', KEY_2}, {'3', KEY_3}, {'4', KEY_4},
    {'5', KEY_5}, {'6', KEY_6}, {'7', KEY_7}, {'8', KEY_8}, {'9', KEY_9},
    {0x09, KEY_TAB},          // VK_TAB
    {0x0D, KEY_ENTER},        // VK_RETURN
    {0x20, KEY_SPACE},        // VK_SPACE
    {0x26, KEY_UP},           // VK_UP
    {0x28, KEY_DOWN},         // VK_DOWN
    {0x6A, KEY_KPASTERISK},   // VK_MULTIPLY
    {0x6B, KEY_KPPLUS},       // VK_ADD
    {0x6D, KEY_KPMINUS},      // VK_SUBTRACT
    // VK_DECIMAL: the keypad's dot types Delete while Num Lock is off, and we
    // cannot know or change Num Lock without side effects, so the full stop
    // comes from the main block's dot key. Keypad * + - / give their
    // characters whatever the Num Lock state and stay on the keypad.
    {0x6E, KEY_DOT},
    {0x6F, KEY_KPSLASH},      // VK_DIVIDE
    {0xBA, KEY_SEMICOLON},    // VK_OEM_1
    {0xBB, KEY_EQUAL},        // VK_OEM_PLUS
    {0xBC, KEY_COMMA},        // VK_OEM_COMMA
    {0xBD, KEY_MINUS},        // VK_OEM_MINUS
    {0xBE, KEY_DOT},          // VK_OEM_PERIOD
    {0xBF, KEY_SLASH},        // VK_OEM_2
    {0xC0, KEY_GRAVE},        // VK_OEM_3
    {0xDB, KEY_LEFTBRACE},    // VK_OEM_4
    {0xDC, KEY_BACKSLASH},    // VK_OEM_5
    {0xDD, KEY_RIGHTBRACE},   // VK_OEM_6
    {0xDE, KEY_APOSTROPHE},   // VK_OEM_7
    {VK_SHIFT_KEY, KEY_LEFTSHIFT},
    {VK_CONTROL_KEY, KEY_LEFTCTRL},
    {VK_MENU_KEY, KEY_LEFTALT},
};

constexpr std::array<std::uint16_t, 256> MakeKeyByVk() {
  std::array<std::uint16_t, 256> by_vk{};
  for (const VkToKey& k : kKeys) by_vk[k.vk] = k.key;
  return by_vk;
}
constexpr std::array<std::uint16_t, 256> kKeyByVk = MakeKeyByVk();

// 0 when the vk has no key here.
std::uint16_t KeyFor(std::uint16_t vk) { return vk < kKeyByVk.size() ? kKeyByVk[vk] : 0; }

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Declares our keys and creates the device. On failure *step names the call
// that failed and errno holds its error.
bool CreateDevice(int fd, const std::vector<std::uint16_t>& keys, std::string* step) {
  if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0 ||
      ioctl(fd, UI_SET_EVBIT, EV_LED) < 0) {
    *step = "UI_SET_EVBIT";
    return false;
  }
  // The LEDs the system lights on every keyboard, ours included: how we
  // learn Caps Lock and Num Lock.
  if (ioctl(fd, UI_SET_LEDBIT, LED_CAPSL) < 0 || ioctl(fd, UI_SET_LEDBIT, LED_NUML) < 0) {
    *step = "UI_SET_LEDBIT";
    return false;
  }
  for (const std::uint16_t key : keys) {
    if (ioctl(fd, UI_SET_KEYBIT, static_cast<int>(key)) < 0) {
      *step = "UI_SET_KEYBIT";
      return false;
    }
  }
  input_id id{};
  id.bustype = BUS_VIRTUAL;
  id.vendor = 0x4b46;  // "KF"
  id.product = 0x0001;
  id.version = 1;

  uinput_setup setup{};
  setup.id = id;
  std::strncpy(setup.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) {
    // Kernels before 4.5 lack UI_DEV_SETUP and take the description as a
    // write of struct uinput_user_dev instead.
    if (errno != EINVAL && errno != ENOTTY) {
      *step = "UI_DEV_SETUP";
      return false;
    }
    uinput_user_dev legacy{};
    legacy.id = id;
    std::strncpy(legacy.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
    if (!WriteAll(fd, &legacy, sizeof legacy)) {
      *step = "writing the device description";
      return false;
    }
  }
  if (ioctl(fd, UI_DEV_CREATE) < 0) {
    *step = "UI_DEV_CREATE";
    return false;
  }
  return true;
}

// The keys the virtual keyboard declares: the US keys of the table, Left
// Shift, the right Alt for AltGr, the space bar after dead keys, and every
// key of the layout that gives a character (KEY_102ND for < > | on de).
// The kernel drops keys a device has not declared.
std::vector<std::uint16_t> DeviceKeys(const KeyMap& map) {
  std::set<std::uint16_t> keys = {KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_SPACE};
  for (const VkToKey& k : kKeys) keys.insert(k.key);
  for (const KeyMapEntry& e : map.entries) {
    if (e.key >= kEvdevOffset && e.key - kEvdevOffset <= KEY_MAX) {
      keys.insert(static_cast<std::uint16_t>(e.key - kEvdevOffset));
    }
  }
  return std::vector<std::uint16_t>(keys.begin(), keys.end());
}

class UinputInjector : public KeyInjector {
 public:
  // Takes `fd`. With `destroy_device`, the fd holds a created uinput device
  // that the destructor removes before closing.
  // Without `state`, Caps Lock and Num Lock are read from the LED events on
  // `fd`; with it, Num Lock counts as off.
  UinputInjector(int fd, bool destroy_device, ModifierStateSource state, KeyMap map)
      : fd_(fd),
        destroy_device_(destroy_device),
        state_(std::move(state)),
        model_(std::move(map), {}, false) {}

  ~UinputInjector() override {
    if (destroy_device_) ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
  }

  UinputInjector(const UinputInjector&) = delete;
  UinputInjector& operator=(const UinputInjector&) = delete;

  // The typing logic reads the state once per character, right before its
  // key events; they are judged against this same reading.
  ModifierState ReadModifierState() override {
    if (state_) {
      held_ = state_();
    } else {
      ReadLeds();
      held_ = ModifierState{};
      held_.capsLockOn = caps_led_;
    }
    return held_;
  }

  bool TypeCharacter(char32_t character) override {
    const Stroke stroke = model_.StrokeFor(character, Locks());
    if (stroke.kind != Stroke::kKey && stroke.kind != Stroke::kDeadKey) {
      why_ = stroke.why;
      return false;
    }
    Release(Press(stroke));
    return true;
  }

  // Each event goes out at once with its own SYN_REPORT, so Flush has
  // nothing left to do. The extended flag has no meaning here: evdev codes
  // already tell the keypad and arrow keys apart.
  //
  // Shift is pressed with the key it is for, not when the typing logic asks:
  // the layout may want the key without it ('@' on de), and a Shift pressed
  // and released alone would switch many input methods (fcitx, ibus)
  // between their languages. On a US layout the events come out the same.
  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool /*extended*/, char character) override {
    if (vk == VK_SHIFT_KEY) {
      logicalShift_ = !keyUp;
      if (keyUp && shiftDown_) SetShift(false);
      return true;
    }
    const std::uint16_t key = KeyFor(vk);
    if (key == 0) return true;
    if (vk == VK_CONTROL_KEY || vk == VK_MENU_KEY) {
      Emit(key, !keyUp);
      return true;
    }
    Pressed& pressed = pressed_[vk & 0xFF];
    if (keyUp) {
      if (pressed.key == 0) return true;  // its press typed nothing
      Release(pressed);
      pressed = Pressed{};
      return true;
    }
    // The US key with the Shift the typing logic holds, where that gives
    // the character (TypeText has lifted a Shift the user holds for the
    // frame). Without a character there is nothing to check: the key goes
    // as asked.
    Stroke stroke;
    stroke.kind = Stroke::kKey;
    stroke.key = key + kEvdevOffset;
    stroke.mods = logicalShift_ ? KM_SHIFT : 0;
    if (character != 0) {
      stroke = model_.StrokeFor(static_cast<unsigned char>(character), Locks(), stroke.key,
                                stroke.mods);
      if (stroke.kind != Stroke::kKey && stroke.kind != Stroke::kDeadKey) {
        why_ = stroke.why;
        pressed = Pressed{};
        return false;
      }
    }
    pressed = Press(stroke);
    return true;
  }

  std::string WhyNotTyped(char32_t character) const override {
    return why_.empty() ? KeyInjector::WhyNotTyped(character) : why_;
  }

  std::string Failure() const override { return failure_; }

  // A Shift the typing logic pressed for the user's (which we cannot press
  // on the user's keyboard) is not carried into the next frame.
  void EndFrame() override {
    logicalShift_ = false;
    SetShift(false);
  }

 private:
  // What a key press left down, to be released with the key.
  struct Pressed {
    std::uint16_t key = 0;  // 0: nothing was pressed
    bool altGr = false;
  };

  // The locks as the last reading found them; a virtual keyboard types in
  // the layout's first group only.
  KeyboardState Locks() const {
    KeyboardState state;
    state.capsLock = held_.capsLockOn;
    state.numLock = num_led_;
    return state;
  }

  // Presses the stroke's key with its level modifiers; a dead key is
  // released again and followed by the space bar, which makes it give the
  // bare character, as when typing it by hand. Returns what is left down.
  Pressed Press(const Stroke& stroke) {
    const auto key = static_cast<std::uint16_t>(stroke.key - kEvdevOffset);
    const bool altGr = (stroke.mods & KM_LEVEL3) != 0;
    SetShift((stroke.mods & KM_SHIFT) != 0);
    if (altGr) Emit(KEY_RIGHTALT, true);
    Emit(key, true);
    if (stroke.kind != Stroke::kDeadKey) return Pressed{key, altGr};
    Emit(key, false);
    if (altGr) Emit(KEY_RIGHTALT, false);
    SetShift(false);
    Emit(KEY_SPACE, true);
    return Pressed{KEY_SPACE, false};
  }

  void Release(const Pressed& pressed) {
    Emit(pressed.key, false);
    if (pressed.altGr) Emit(KEY_RIGHTALT, false);
    if (shiftDown_ && !logicalShift_) SetShift(false);
  }

  // Takes the LED events the system has sent to our device since the last
  // look; the last state of each lock wins.
  void ReadLeds() {
    input_event event;
    for (;;) {
      const ssize_t n = read(fd_, &event, sizeof event);
      if (n != static_cast<ssize_t>(sizeof event)) break;
      if (event.type != EV_LED) continue;
      if (event.code == LED_CAPSL) caps_led_ = event.value != 0;
      if (event.code == LED_NUML) num_led_ = event.value != 0;
    }
  }

  void SetShift(bool down) {
    if (down == shiftDown_) return;
    Emit(KEY_LEFTSHIFT, down);
    shiftDown_ = down;
  }

  void Emit(std::uint16_t key, bool down) {
    input_event events[2] = {};
    events[0].type = EV_KEY;
    events[0].code = key;
    events[0].value = down ? 1 : 0;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    events[1].value = 0;
    // A failed write drops this key; the server learns of it from Failure
    // once the frame is typed.
    if (!WriteAll(fd_, events, sizeof events) && failure_.empty()) {
      failure_ = std::string("the virtual keyboard stopped taking keys: ") + std::strerror(errno);
    }
  }

  const int fd_;
  const bool destroy_device_;
  ModifierStateSource state_;
  const KeyboardModel model_;
  bool caps_led_ = false;       // the locks' LEDs as last sent to our device
  bool num_led_ = false;
  ModifierState held_;          // the last reading of the user's keyboards
  bool logicalShift_ = false;   // the typing logic holds Shift
  bool shiftDown_ = false;      // our Left Shift is down
  Pressed pressed_[256];        // by virtual key
  std::string why_;             // why the last character was not typed
  std::string failure_;
};

}  // namespace

std::unique_ptr<KeyInjector> CreateUinputInjector(int fd, ModifierStateSource state,
                                                  const KeyboardLayoutName& layout,
                                                  std::string* error) {
  KeyMap map;
  if (!CompileLayoutKeyMap(layout, &map, error)) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<UinputInjector>(fd, false, std::move(state), std::move(map));
}

std::vector<std::uint16_t> UinputDeviceKeys(const KeyboardLayoutName& layout) {
  KeyMap map;
  std::string error;
  if (!CompileLayoutKeyMap(layout, &map, &error)) return {};
  return DeviceKeys(map);
}

std::unique_ptr<KeyInjector> OpenUinputInjector(const char* path, const KeyboardLayoutName& layout,
                                                std::string* error, bool* layoutFailed) {
  if (layoutFailed != nullptr) *layoutFailed = false;
  // Read and write: the LED events come back on the same descriptor.
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = UinputError(std::string("cannot open ") + path, errno) + ". " + UinputAccessHelp();
    return nullptr;
  }
  // The layout decides which keys the device declares, so it comes first.
  KeyMap map;
  if (!CompileLayoutKeyMap(layout, &map, error)) {
    close(fd);
    if (layoutFailed != nullptr) *layoutFailed = true;
    return nullptr;
  }
  std::string step;
  if (!CreateDevice(fd, DeviceKeys(map), &step)) {
    const int err = errno;
    close(fd);
    *error = UinputError(std::string("cannot create a virtual keyboard on ") + path + " (" + step + ")",
                         err) +
             kOtherBackends;
    return nullptr;
  }
  // Desktops need a moment to pick up a new keyboard and drop keys sent
  // before; the device lives as long as the server, so only keys typed in
  // its first moments could be lost.
  return std::make_unique<UinputInjector>(fd, true, nullptr, std::move(map));
}

std::unique_ptr<KeyInjector> OpenUinputInjector(const KeyboardLayoutName& layout,
                                                std::string* error, bool* layoutFailed) {
  return OpenUinputInjector(kUinputPath, layout, error, layoutFailed);
}

}  // namespace keyferry
