// A Win32 program to scan into, for a test on the Linux side that sends the
// scans itself (scan_from_linux_test.sh): its EDIT control has the keyboard
// focus, and its standard input and output are the test's handles on it.
// It prints "ready" once the window is up, then answers each command line
// with one line:
//   caps on | caps off  Caps Lock set with the key, as a user would: "ok",
//                       or a line saying it did not take
//   clear               the text emptied: "ok"
//   text N              the text (UTF-8) once it has N characters, or
//                       whatever it has after 10 s
//   quit                ends the program
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/text.h"
#include "tests/win32/edit_window.h"

int main() {
  using keyferry::testing::EditWindow;
  constexpr std::chrono::seconds kWait{10};
  EditWindow target;
  if (!target.ok()) {
    std::cout << "the scan target's window could not be made" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "caps on" || line == "caps off") {
      const bool on = line == "caps on";
      std::cout << (keyferry::testing::SetCapsLock(on, kWait) ? "ok" : "Caps Lock did not change")
                << std::endl;
    } else if (line == "clear") {
      target.Clear();
      std::cout << "ok" << std::endl;
    } else if (line.rfind("text ", 0) == 0) {
      const std::size_t length = std::stoul(line.substr(5));
      const std::wstring text = target.WaitForLength(length, kWait);
      std::cout << keyferry::Utf16ToUtf8(std::u16string(text.begin(), text.end())) << std::endl;
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "unknown command: " << line << std::endl;
    }
  }
  keyferry::testing::SetCapsLock(false, kWait);
  return 0;
}
