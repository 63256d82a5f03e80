// Where the setup tool keeps its files on Windows.
#include "setup/ui/setup_paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "common/user_dirs.h"

namespace keyferry {
namespace {

std::string ProgramDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string dir(reinterpret_cast<const char16_t*>(path), n);
  return Utf16ToUtf8(dir.substr(0, dir.find_last_of(u"\\/")));
}

std::string LocalAppData() {
  const wchar_t* value = _wgetenv(L"LOCALAPPDATA");
  return value == nullptr ? "" : Utf16ToUtf8(reinterpret_cast<const char16_t*>(value));
}

TEST(SetupPathsWin32Test, BesideTheProgramWhenItsFolderIsWritable) {
  SetupPaths paths;
  std::string error;
  ASSERT_TRUE(ResolveSetupPaths("", &paths, &error)) << error;
  ASSERT_TRUE(IsWritableDirectory(ProgramDir()));
  EXPECT_EQ(paths.settingsDir, ProgramDir());
  EXPECT_EQ(paths.codesDir, ProgramDir());
  EXPECT_EQ(paths.SettingsFile(), ProgramDir() + "\\VR30WlanConfig.xml");
  // The key code never beside the program.
  EXPECT_EQ(paths.secretCodesDir, LocalAppData() + "\\Keyferry");
  EXPECT_FALSE(paths.secretCodesGoAtLogout);
}

TEST(SetupPathsWin32Test, ADataFolderKeepsAllButTheKeyCode) {
  const std::string dir = ProgramDir() + "\\paths-test \xe6\x95\xb0\xe6\x8d\xae";  // "数据"
  SetupPaths paths;
  std::string error;
  ASSERT_TRUE(ResolveSetupPaths(dir + "\\", &paths, &error)) << error;
  EXPECT_EQ(paths.settingsDir, dir);
  EXPECT_EQ(paths.codesDir, dir);
  EXPECT_EQ(paths.secretCodesDir, LocalAppData() + "\\Keyferry");
  EXPECT_NE(GetFileAttributesW(reinterpret_cast<const wchar_t*>(Utf8ToUtf16(dir).c_str())),
            INVALID_FILE_ATTRIBUTES);
  RemoveDirectoryW(reinterpret_cast<const wchar_t*>(Utf8ToUtf16(dir).c_str()));
}

TEST(SetupPathsWin32Test, AFolderThatIsAFileIsRefused) {
  const std::string file = ProgramDir() + "\\paths-test-file";
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(Utf8ToUtf16(file).c_str()), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  SetupPaths paths;
  std::string error;
  EXPECT_FALSE(ResolveSetupPaths(file, &paths, &error));
  EXPECT_EQ(error, file + " is not a folder");
  DeleteFileW(reinterpret_cast<const wchar_t*>(Utf8ToUtf16(file).c_str()));
}

}  // namespace
}  // namespace keyferry
