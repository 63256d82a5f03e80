// The `log` backend: types nothing, prints the events instead. For machines
// without keyboard access, and for watching what a scan would type.
#include <cstdio>
#include <memory>
#include <string>

#include "server/key_injector_backends.h"

namespace keyferry {

namespace {

class LogInjector : public KeyInjector {
 public:
  explicit LogInjector(std::FILE* out) : out_(out) {}

  // Nothing is held down by us, and we cannot see the user's keyboard.
  ModifierState ReadModifierState() override { return ModifierState{}; }

  // Lines are gathered and written once per frame: printf per event would
  // cost more than all the rest of a frame's handling.
  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool extended, char /*character*/) override {
    static const char kDigits[] = "0123456789abcdef";
    pending_ += keyUp ? "up 0x" : "down 0x";
    if (vk > 0xff) pending_ += kDigits[(vk >> 12) & 15], pending_ += kDigits[(vk >> 8) & 15];
    pending_ += kDigits[(vk >> 4) & 15];
    pending_ += kDigits[vk & 15];
    if (extended) pending_ += " extended";
    pending_ += '\n';
    return true;
  }

  void Flush() override {
    std::fwrite(pending_.data(), 1, pending_.size(), out_);
    pending_.clear();
    std::fflush(out_);
  }

 private:
  std::FILE* out_;  // not owned
  std::string pending_;
};

}  // namespace

std::unique_ptr<KeyInjector> CreateLogInjector(std::FILE* out) {
  return std::make_unique<LogInjector>(out);
}

}  // namespace keyferry
