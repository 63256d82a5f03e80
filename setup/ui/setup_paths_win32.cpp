// Where the setup tool keeps its files on Windows. The tool was made to keep
// them beside its program, and a copy unpacked into a folder of the user's
// own still does (so a VR30WlanConfig.xml already there keeps working); an
// install that this user may not write to (under Program Files) keeps them
// in %LOCALAPPDATA%\Keyferry instead. The key code never lies beside the
// program, whose folder other users of the PC may read: it always goes to
// %LOCALAPPDATA%\Keyferry, which only its user can open, and is removed
// when the viewer closes.
#include "setup/ui/setup_paths.h"

#include <windows.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "common/user_dirs.h"

namespace keyferry {
namespace {

// The folder of the running program, without a trailing backslash.
std::string ProgramDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      std::u16string path(reinterpret_cast<const char16_t*>(buffer.data()), n);
      const std::size_t slash = path.find_last_of(u"\\/");
      return slash == std::u16string::npos ? std::string() : Utf16ToUtf8(path.substr(0, slash));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool ResolveSetupPaths(const std::string& dataDir, SetupPaths* paths, std::string* error) {
  paths->secretCodesDir = PrivateRuntimeDirPath();
  paths->secretCodesGoAtLogout = false;
  if (!EnsureDirectory(paths->secretCodesDir, true, error)) return false;
  if (!dataDir.empty()) {
    std::string dir = dataDir;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    paths->settingsDir = paths->codesDir = dir;
    return EnsureDirectory(dir, false, error);
  }
  const std::string program = ProgramDirectory();
  if (!program.empty() && IsWritableDirectory(program)) {
    paths->settingsDir = paths->codesDir = program;
  } else {
    paths->settingsDir = paths->codesDir = paths->secretCodesDir;
  }
  return true;
}

std::string KeyCodePlaceHelp() {
  return "into %LOCALAPPDATA%\\Keyferry\n"
         "                    (with --data-dir too),";
}

std::string DataDirKeyCodeHelp() {
  return "the network key code stays in %LOCALAPPDATA%\\Keyferry, which\n"
         "                    only you can open";
}

}  // namespace keyferry
