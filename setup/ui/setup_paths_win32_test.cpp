// Where the setup tool keeps its files on Windows.
#include "setup/ui/setup_paths.h"

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>

#include "common/file_replace.h"
#include "common/text.h"
#include "common/user_dirs.h"

namespace keyferry {
namespace {

// The running program's path up to its last separator: "C:\t\a.exe" gives "C:\t". wchar_t has 16
// bits on Windows, which is what allows the casts to and from char16_t in these tests.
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
  // The expectations below hold only where this user may write beside the program; elsewhere the
  // settings go to another directory, and this line then tells the cause.
  ASSERT_TRUE(IsWritableDirectory(ProgramDir()));
  EXPECT_EQ(paths.settingsDir, ProgramDir());
  EXPECT_EQ(paths.codesDir, ProgramDir());
  EXPECT_EQ(paths.SettingsFile(), ProgramDir() + "\\VR30WlanConfig.xml");
  // The key code never beside the program.
  EXPECT_EQ(paths.secretCodesDir, LocalAppData() + "\\Keyferry");
  EXPECT_FALSE(paths.secretCodesGoAtLogout);
}

TEST(SetupPathsWin32Test, ADataFolderKeepsAllButTheKeyCode) {
  // A name beyond ASCII shows that the path goes through as UTF-8 and is not read in the ANSI code
  // page.
  const std::string dir = ProgramDir() + "\\paths-test \xe6\x95\xb0\xe6\x8d\xae";  // "数据"
  SetupPaths paths;
  std::string error;
  // The separator added at the end must be gone from the resolved paths, which are compared with
  // `dir` as it stands.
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
  // The handle was opened with no sharing, so it is closed before the path is examined.
  CloseHandle(h);
  SetupPaths paths;
  std::string error;
  EXPECT_FALSE(ResolveSetupPaths(file, &paths, &error));
  EXPECT_EQ(error, file + " is not a folder");
  DeleteFileW(reinterpret_cast<const wchar_t*>(Utf8ToUtf16(file).c_str()));
}

// A folder whose access list lets everyone add files is no place for the
// settings: anyone could swap them. Its own access list, not inherited.
TEST(SetupPathsWin32Test, AFolderOtherUsersMayWriteIsRefused) {
  const std::string dir = ProgramDir() + "\\paths-test-open";
  const std::wstring wide(reinterpret_cast<const wchar_t*>(Utf8ToUtf16(dir).c_str()));
  // A folder left by a run that broke off is accepted.
  ASSERT_TRUE(CreateDirectoryW(wide.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  std::string error;
  // Taken before the access list changes, so that the refusal further down can only come from the
  // new list.
  EXPECT_TRUE(CheckDirectoryForWriting(dir, &error)) << error << " (as it inherits the program folder's)";

  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESSW access = {};
  access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_ADD_FILE;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID this field holds the SID's pointer and not a name, hence the cast.
  access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  // The protected flag keeps the parent's entries from being inherited, which leaves the entry for
  // everyone as the only one.
  const DWORD set = SetNamedSecurityInfoW(const_cast<LPWSTR>(wide.c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, acl, nullptr);
  // Both are released before the branch, since GTEST_SKIP returns from the test.
  LocalFree(acl);
  FreeSid(everyone);
  if (set != ERROR_SUCCESS) {
    RemoveDirectoryW(wide.c_str());
    GTEST_SKIP() << "this file system keeps no access list (error " << set << ")";
  }
  EXPECT_FALSE(CheckDirectoryForWriting(dir, &error));
  // Only the start and the SID are compared, as Windows translates the group's name while S-1-1-0
  // is the same in every language.
  EXPECT_EQ(error.rfind(dir + " can be written by ", 0), 0u) << error;
  EXPECT_NE(error.find("(S-1-1-0); refusing to write there"), std::string::npos) << error;
  SetupPaths paths;
  std::string resolve_error;
  EXPECT_FALSE(ResolveSetupPaths(dir, &paths, &resolve_error));
  // The reason must reach the caller unchanged, in the words of CheckDirectoryForWriting.
  EXPECT_EQ(resolve_error, error);
  RemoveDirectoryW(wide.c_str());
}

}  // namespace
}  // namespace keyferry
