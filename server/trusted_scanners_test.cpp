/*
 * Checks the list's text form, its file and the --scanners and --forget commands, using real files
 * in a temporary directory. The first two tests work on strings alone; the others share a fixture
 * whose list directory is missing until a step makes it. What passes from one step to the next is
 * what lies on disk, because a new TrustedScannerFile is built at each use, so the order of steps
 * in a test is the history being tested. States that Update would not produce, such as damage or a
 * list without a record, are written straight to the path. Messages are mostly compared whole, so
 * rewording one means changing it here too.
 */
#include "server/trusted_scanners.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/file_replace.h"
#include "common/platform_testing.h"
#include "common/user_dirs.h"
#include "server/server_options.h"

namespace keyferry {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// A failed read is recorded but does not stop the test: the caller then gets whatever is in
// `text`, and its own comparison is likely to fail as well.
std::string ReadAll(const std::string& path) {
  std::string text, error;
  EXPECT_EQ(ReadWholeFile(path, &text, &error), FileReadResult::kRead) << error;
  return text;
}

// What a FILE* received, read back from a temporary file.
class Captured {
 public:
  // tmpfile opens the stream for both writing and reading, which text() relies on, and the file
  // vanishes when the destructor closes it.
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  // May be called between writes. The flush and rewind are what C requires before reading a stream
  // just written; the loop then reads to the end of the file, after which writing may go on, and
  // at the end. So a second call returns the earlier output as well as the new.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) all.append(buffer, n);
    return all;
  }

 private:
  std::FILE* file_;
};

TEST(TrustedScanners, ParsesWhatItFormats) {
  std::vector<TrustedScanner> scanners(2);
  scanners[0].hardwareAddress = "aa-bb-cc-dd-ee-01";
  scanners[0].lastAddress = 0xC0A8014D;  // 192.168.1.77
  scanners[0].paired = sys_days(std::chrono::year(2026) / 12 / 22) + 9h + 18min + 30s;
  scanners[1].hardwareAddress = "02-00-00-00-00-02";
  scanners[1].lastAddress = 0x0A000005;
  // A bare date is midnight, so this entry covers a time whose hours, minutes and seconds are all
  // zero.
  scanners[1].paired = sys_days(std::chrono::year(2027) / 1 / 1);
  const std::string text = FormatTrustedScanners(scanners);
  // The round trip alone would pass if formatting and parsing shared a mistake; this pins one line
  // to the documented form, its single spaces and line end included.
  EXPECT_NE(text.find("aa-bb-cc-dd-ee-01 192.168.1.77 2026-12-22T09:18:30Z\n"), std::string::npos)
      << text;
  std::vector<TrustedScanner> read;
  std::string error;
  ASSERT_TRUE(ParseTrustedScanners(text, &read, &error)) << error;
  // Fatal, because the loop below indexes both entries of `read`.
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].hardwareAddress, scanners[i].hardwareAddress);
    EXPECT_EQ(read[i].lastAddress, scanners[i].lastAddress);
    EXPECT_EQ(read[i].paired, scanners[i].paired);
  }
}

TEST(TrustedScanners, DamageIsNamedByItsLine) {
  const struct {
    const char* name;
    // A std::string rather than a char pointer, so that the last case can hold a NUL: its entry
    // takes 48 characters with the line end, and the explicit length 49 keeps the NUL after it.
    // That byte must count as a damaged second line, not as the end of the text.
    std::string text;
    const char* error;  // empty: taken
  } cases[] = {
      {"empty", "", ""},
      {"comments and blank lines", "# mine\n\n#aa\n", ""},
      {"upper case with colons", "AA:BB:CC:DD:EE:0F 10.0.0.5 2026-01-02T03:04:05Z\n", ""},
      {"no line end at the end", "aa-bb-cc-dd-ee-0f 10.0.0.5 2026-01-02T03:04:05Z", ""},
      {"two fields", "# x\naa-bb-cc-dd-ee-0f 10.0.0.5\n",
       "line 2: expected a hardware address, an IPv4 address and a time, one space apart"},
      {"four fields", "aa-bb-cc-dd-ee-0f 10.0.0.5 2026-01-02T03:04:05Z x\n",
       "line 1: expected a hardware address, an IPv4 address and a time, one space apart"},
      {"short hardware address", "aa-bb-cc-dd-ee 10.0.0.5 2026-01-02T03:04:05Z\n",
       "line 1: \"aa-bb-cc-dd-ee\" is not a hardware address aa-bb-cc-dd-ee-ff"},
      {"mixed separators", "aa-bb:cc-dd-ee-0f 10.0.0.5 2026-01-02T03:04:05Z\n",
       "line 1: \"aa-bb:cc-dd-ee-0f\" is not a hardware address aa-bb-cc-dd-ee-ff"},
      {"bad address", "aa-bb-cc-dd-ee-0f 10.0.0.256 2026-01-02T03:04:05Z\n",
       "line 1: \"10.0.0.256\" is not an IPv4 address"},
      {"bad date", "aa-bb-cc-dd-ee-0f 10.0.0.5 2026-02-30T03:04:05Z\n",
       "line 1: \"2026-02-30T03:04:05Z\" is not a time YYYY-MM-DDTHH:MM:SSZ"},
      {"listed twice",
       "aa-bb-cc-dd-ee-0f 10.0.0.5 2026-01-02T03:04:05Z\nAA-BB-CC-DD-EE-0F 10.0.0.6 "
       "2026-01-02T03:04:05Z\n",
       "line 2: aa-bb-cc-dd-ee-0f is listed twice"},
      {"a NUL byte", std::string("aa-bb-cc-dd-ee-0f 10.0.0.5 2026-01-02T03:04:05Z\n\0", 49),
       "line 2: expected a hardware address, an IPv4 address and a time, one space apart"},
  };
  for (const auto& c : cases) {
    std::vector<TrustedScanner> read;
    std::string error;
    const bool ok = ParseTrustedScanners(c.text, &read, &error);
    // An empty expected error stands for success, so one column gives both the result and the
    // message; the text is compared only after a refusal.
    EXPECT_EQ(ok, c.error[0] == '\0') << c.name << ": " << error;
    if (!ok) {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

class TrustedScannerFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, which would otherwise build
  // its paths from an empty directory name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // The list's directory, not yet made.
  std::string ListDir() const { return JoinPath(dir_.path(), "config"); }
  // Returned by value and built anew at each call, so nothing remembered in one object can hide
  // what a save did or did not put on disk.
  TrustedScannerFile File() const { return TrustedScannerFile(ListDir()); }

  // Appends without looking for duplicates, so a test must give each scanner its own hardware
  // address. `paired` stays at its default, the epoch, which listings show as
  // 1970-01-01T00:00:00Z. A failed ASSERT leaves only this helper; the calling test goes on.
  void Add(const std::string& hardware, std::uint32_t address) {
    std::string error;
    ASSERT_TRUE(File().Update(
        [&](std::vector<TrustedScanner>& list) {
          TrustedScanner s;
          s.hardwareAddress = hardware;
          // Host order, as in TrustedScanner: the first part of the address is the highest byte.
          s.lastAddress = address;
          list.push_back(s);
          // True asks Update to save; with false the edited list would be dropped.
          return true;
        },
        &error))
        << error;
  }

  // googletest makes a new fixture for each test, so no test sees another's list or record.
  testing::TempDir dir_{"kf-trusted-test"};
};

TEST_F(TrustedScannerFileTest, MissingIsEmptyAndTheFirstSaveMakesAPrivateFile) {
  // Starts with one entry, so that the emptiness check below proves that Load clears what the
  // caller passed in.
  std::vector<TrustedScanner> list{TrustedScanner()};
  std::string error;
  ASSERT_TRUE(File().Load(&list, &error)) << error;
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(PathExists(ListDir())) << "a read made the directory";

  Add("aa-bb-cc-dd-ee-01", 0xC0A8014D);
  // Where there are permission bits; on Windows the folder's access list
  // keeps others out.
  EXPECT_EQ(testing::PermissionBits(ListDir()).value_or(0700), 0700u);
  // Where permission bits cannot be told, value_or supplies the expected value and the check
  // passes.
  EXPECT_EQ(testing::PermissionBits(File().path()).value_or(0600), 0600u);
  ASSERT_TRUE(File().Load(&list, &error)) << error;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hardwareAddress, "aa-bb-cc-dd-ee-01");
}

TEST_F(TrustedScannerFileTest, ADamagedListIsReportedAndLeftAsItIs) {
  const std::string damaged = "aa-bb-cc-dd-ee-01 192.168.1.77 2026-12-22T09:18:30Z\ngarbage\n";
  std::string error;
  // The fixture leaves the directory unmade, and writing the file directly goes around the save
  // that would make it.
  ASSERT_TRUE(EnsureDirectory(ListDir(), false, &error)) << error;
  ASSERT_TRUE(WriteFileContent(File().path(), damaged, 0600, &error)) << error;

  std::vector<TrustedScanner> list;
  EXPECT_FALSE(File().Load(&list, &error));
  EXPECT_EQ(error, File().path() +
                       " is damaged (line 2: expected a hardware address, an IPv4 address and a "
                       "time, one space apart); it is left as it is");
  bool called = false;
  // The assignment also returns true, so if the callback did run it would ask for a save, and the
  // comparison of the file's text below would have a chance to catch it.
  EXPECT_FALSE(File().Update([&](std::vector<TrustedScanner>&) { return called = true; }, &error));
  EXPECT_FALSE(called) << "a damaged list was handed out for editing";
  EXPECT_EQ(ReadAll(File().path()), damaged);

  Captured out, err;
  EXPECT_EQ(ListTrustedScanners(File(), out.get(), err.get()), kExitFailure);
  // `error` now holds what Update reported, so this also checks that the command and Update
  // describe the damage in the same words.
  EXPECT_EQ(err.text(), "KeyferryServer: " + error + "\n");
  EXPECT_EQ(ForgetTrustedScanners(File(), "aa-bb-cc-dd-ee-01", out.get(), err.get()), kExitFailure);
  EXPECT_EQ(ReadAll(File().path()), damaged);
  // Only the user's own --forget all replaces it.
  EXPECT_EQ(ForgetTrustedScanners(File(), "all", out.get(), err.get()), kExitOk);
  ASSERT_TRUE(File().Load(&list, &error)) << error;
  EXPECT_TRUE(list.empty());
}

// What is left when something other than this program truncated the list or
// took its file away from under a link: neither is an empty list.
TEST_F(TrustedScannerFileTest, AnEmptyFileAndADanglingLinkAreDamageNotAnEmptyList) {
  std::string error;
  ASSERT_TRUE(EnsureDirectory(ListDir(), false, &error)) << error;
  ASSERT_TRUE(WriteFileContent(File().path(), "", 0600, &error)) << error;
  std::vector<TrustedScanner> list;
  bool found = false;
  // The parser accepts empty text, so this refusal is Load's own: a list saved here has at least
  // its header.
  EXPECT_FALSE(File().Load(&list, &error, &found));
  EXPECT_EQ(error, File().path() +
                       " is damaged (empty: not even its header line is left); it is left as it is");
  // Formatting an empty list gives just the header, the smallest file that is not damage.
  ASSERT_TRUE(WriteFileContent(File().path(), FormatTrustedScanners({}), 0600, &error)) << error;
  EXPECT_TRUE(File().Load(&list, &error, &found)) << error;
  EXPECT_TRUE(found) << "a list that names no scanner is still a list";
  ASSERT_EQ(RemoveFile(File().path(), &error), FileRemoveResult::kRemoved) << error;
  EXPECT_TRUE(File().Load(&list, &error, &found)) << error;
  // `found` was true from the load before, so Load must set it to false for a missing file and not
  // merely leave it alone.
  EXPECT_FALSE(found);

  // Never created, so the link made to it dangles; if it appears later, something wrote through
  // the link.
  const std::filesystem::path target = std::filesystem::path(ListDir()) / "elsewhere.txt";
  std::error_code failed;
  std::filesystem::create_symlink(target, File().path(), failed);
  // Making links may need a privilege, on Windows for one. The error_code overload reports that
  // without throwing, and the checks above have already run by then.
  if (failed) GTEST_SKIP() << "no symbolic links here: " << failed.message();
  EXPECT_FALSE(File().Load(&list, &error));
  EXPECT_EQ(error, File().path() + " is a link to a file that is not there; it is left as it is");
  bool called = false;
  EXPECT_FALSE(File().Update([&](std::vector<TrustedScanner>&) { return called = true; }, &error));
  EXPECT_FALSE(called);
  EXPECT_FALSE(PathExists(target.string())) << "a pairing made the link's file";
  // --forget all starts a new list in place of the link, not at its end.
  Captured out, err;
  EXPECT_EQ(ForgetTrustedScanners(File(), "all", out.get(), err.get()), kExitOk) << err.text();
  EXPECT_FALSE(PathExists(target.string()));
  // is_symlink looks at the name itself without following it, so this tells a replaced link from
  // one that merely gained a target.
  EXPECT_FALSE(std::filesystem::is_symlink(File().path()));
  EXPECT_TRUE(File().Load(&list, &error, &found)) << error;
  EXPECT_TRUE(found && list.empty());
}

// The states a directory's list can be in, each after a history of its
// own, and what the list and the pairing record beside it say: only a list
// that never named a scanner, or one the user started over, is without a
// record.
TEST_F(TrustedScannerFileTest, TheRecordKeepsWhatTheListLosesUntilTheUserStartsOver) {
  const std::string header = FormatTrustedScanners({});
  std::string error;
  // Expects success, so it suits only histories in which the scanner is listed or `what` is "all".
  auto forget = [&](const char* what) {
    Captured out, err;
    EXPECT_EQ(ForgetTrustedScanners(File(), what, out.get(), err.get()), kExitOk) << err.text();
  };
  // Writes past Update, as another program would, and so leaves the pairing record as it was.
  auto write = [&](const std::string& text) {
    ASSERT_TRUE(WriteFileContent(File().path(), text, 0600, &error)) << error;
  };
  // Takes away the list only. The record stays, which is what separates a lost list from a new
  // installation.
  auto remove = [&] {
    ASSERT_EQ(RemoveFile(File().path(), &error), FileRemoveResult::kRemoved) << error;
  };
  const std::string lost =
      "no trusted scanners, though scanners have been paired here (" + File().recordPath() +
      "): no scanner is paired by itself; pair yours again with KeyferryServer --pair, or start "
      "over with KeyferryServer --forget all\n";
  const std::string none =
      "no trusted scanners: a scanner is paired by its first scan while the pairing window is "
      "open (the first 10 minutes of a server that starts with no trusted scanner, or "
      "KeyferryServer --pair)\n";
  // Each row gives a history and the state it must leave. Forgetting the last scanner by its
  // address keeps the record, so the listing is the `lost` text; "all" removes it, so the listing
  // is `none`, even when the list itself was deleted before.
  const struct {
    const char* name;
    bool paired;  // a scanner was paired first
    std::function<void()> then;
    // `found` is checked even where `loads` is false: a file emptied to nothing fails to load but
    // must still be reported as there.
    bool loads, found, pairedBefore;
    // Not looked at when the list names a scanner or does not load, so those rows leave it empty.
    std::string scanners;  // what --scanners says, when it loads and lists none
  } cases[] = {
      {"never paired", false, [] {}, true, false, false, none},
      {"started over before any pairing", false, [&] { forget("all"); }, true, true, false, none},
      {"paired", true, [] {}, true, true, true, ""},
      {"paired, then the list deleted", true, remove, true, false, true, lost},
      {"paired, then emptied to its header", true, [&] { write(header); }, true, true, true, lost},
      {"paired, then its one scanner forgotten", true, [&] { forget("aa-bb-cc-dd-ee-01"); }, true,
       true, true, lost},
      {"paired, then emptied to nothing", true, [&] { write(""); }, false, true, true, ""},
      {"paired, then started over", true, [&] { forget("all"); }, true, true, false, none},
      {"paired, deleted, then started over", true, [&] { remove(); forget("all"); }, true, true,
       false, none},
  };
  for (const auto& c : cases) {
    // Takes the record along with the list. Without this, a row would inherit the pairing of the
    // row before it, and "started over before any pairing" would begin from the wrong state.
    std::filesystem::remove_all(ListDir());
    // Through Update, not a direct write, since saving a list that names a scanner is what makes
    // the record.
    if (c.paired) Add("aa-bb-cc-dd-ee-01", 0xC0A8014D);
    c.then();
    std::vector<TrustedScanner> list;
    bool found = false;
    EXPECT_EQ(File().Load(&list, &error, &found), c.loads) << c.name << ": " << error;
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(File().PairedBefore(), c.pairedBefore) << c.name;
    if (c.loads && list.empty()) {
      Captured out, err;
      EXPECT_EQ(ListTrustedScanners(File(), out.get(), err.get()), kExitOk) << c.name;
      EXPECT_EQ(out.text(), c.scanners) << c.name;
    }
  }
  // What a user who opens the record reads, and that it is as private as the list.
  std::filesystem::remove_all(ListDir());
  Add("aa-bb-cc-dd-ee-01", 0xC0A8014D);
  EXPECT_NE(ReadAll(File().recordPath()).find("KeyferryServer --forget all starts over"),
            std::string::npos);
  EXPECT_EQ(testing::PermissionBits(File().recordPath()).value_or(0600), 0600u);
}

// A dangling link stays damage beside the record, and --forget all still
// replaces the link, not its target, and takes the record.
TEST_F(TrustedScannerFileTest, ADanglingLinkBesideTheRecordIsDamageUntilForgetAll) {
  Add("aa-bb-cc-dd-ee-01", 0xC0A8014D);
  std::string error;
  // The name has to be free before a link can be made there; the record beside it is untouched.
  ASSERT_EQ(RemoveFile(File().path(), &error), FileRemoveResult::kRemoved) << error;
  const std::filesystem::path target = std::filesystem::path(ListDir()) / "elsewhere.txt";
  std::error_code failed;
  std::filesystem::create_symlink(target, File().path(), failed);
  if (failed) GTEST_SKIP() << "no symbolic links here: " << failed.message();
  std::vector<TrustedScanner> list;
  EXPECT_FALSE(File().Load(&list, &error));
  // The record is a file of its own, so it can be asked for even while the list cannot be loaded.
  EXPECT_TRUE(File().PairedBefore());
  Captured out, err;
  EXPECT_EQ(ForgetTrustedScanners(File(), "all", out.get(), err.get()), kExitOk) << err.text();
  EXPECT_FALSE(File().PairedBefore());
  EXPECT_FALSE(PathExists(target.string()));
}

// A list saved before records were kept gets one when a server starts over
// it; a list that names no scanner gets none.
TEST_F(TrustedScannerFileTest, AListFromBeforeRecordsGetsItsRecordAtTheStart) {
  std::string error;
  ASSERT_TRUE(EnsureDirectory(ListDir(), false, &error)) << error;
  // Written directly to imitate a list without a record; Update would make one as soon as a
  // scanner was listed.
  ASSERT_TRUE(WriteFileContent(File().path(), FormatTrustedScanners({}), 0600, &error)) << error;
  // Having nothing to record counts as success, so the return value alone does not say that a
  // record exists.
  ASSERT_TRUE(File().RecordPairing(&error)) << error;
  EXPECT_FALSE(File().PairedBefore());
  TrustedScanner scanner;
  scanner.hardwareAddress = "aa-bb-cc-dd-ee-01";
  ASSERT_TRUE(WriteFileContent(File().path(), FormatTrustedScanners({scanner}), 0600, &error))
      << error;
  // Confirms that the direct write made no record, so that the one found below must come from
  // RecordPairing.
  EXPECT_FALSE(File().PairedBefore());
  ASSERT_TRUE(File().RecordPairing(&error)) << error;
  EXPECT_TRUE(File().PairedBefore());
}

// A directory the user named is made only as its last level, and only by
// what writes: a mistyped --data-dir becomes no chain of directories.
TEST_F(TrustedScannerFileTest, ANamedDirectoryIsMadeOnlyAsItsLastLevelAndOnlyByAWrite) {
  // Not there, so `deep` lacks two levels above its own: "mistyped" and "mistyped/deep". Finding
  // `parent` later would mean that a chain was begun.
  const std::string parent = JoinPath(dir_.path(), "mistyped");
  const TrustedScannerFile deep(JoinPath(JoinPath(parent, "deep"), "dir"),
                                TrustedScannerFile::Parents::kMustExist);
  std::string error;
  std::vector<TrustedScanner> list;
  Captured out, err;
  // With kMustExist a missing parent is still an empty list to a reader; only making the directory
  // is refused.
  EXPECT_TRUE(deep.Load(&list, &error)) << error;
  EXPECT_EQ(ListTrustedScanners(deep, out.get(), err.get()), kExitOk);
  EXPECT_FALSE(deep.PairedBefore());
  // Fails because no scanner has that address, and must find this out without making the directory
  // for a lock or a save.
  EXPECT_EQ(ForgetTrustedScanners(deep, "aa-bb-cc-dd-ee-01", out.get(), err.get()), kExitFailure);
  EXPECT_FALSE(PathExists(parent)) << "a command that changes nothing made a directory";
  // What a server checks at its start.
  EXPECT_FALSE(deep.DirectoryReachable(&error));
  EXPECT_EQ(error, "cannot make " + JoinPath(JoinPath(parent, "deep"), "dir") + ": " +
                       JoinPath(parent, "deep") +
                       " is not there (of a directory you name, only the last level is made)");
  // The same missing parent, but with the default Parents::kMake, under which it is no obstacle.
  // Asking makes nothing, as the last check on `parent` confirms.
  EXPECT_TRUE(TrustedScannerFile(JoinPath(parent, "deep")).DirectoryReachable(&error))
      << "the usual directory's parents are made";

  // The entry's content does not matter: returning true asks for a save, and the missing parent
  // must stop it.
  EXPECT_FALSE(deep.Update([](std::vector<TrustedScanner>& l) {
    l.emplace_back();
    return true;
  }, &error));
  EXPECT_NE(error.find("only the last level is made"), std::string::npos) << error;
  EXPECT_EQ(ForgetTrustedScanners(deep, "all", out.get(), err.get()), kExitFailure);
  // Searched, not compared whole, because `err` still holds the message of the earlier --forget.
  EXPECT_NE(err.text().find("only the last level is made"), std::string::npos) << err.text();
  EXPECT_FALSE(PathExists(parent));

  // Its last level is made, privately.
  const TrustedScannerFile named(parent, TrustedScannerFile::Parents::kMustExist);
  EXPECT_TRUE(named.DirectoryReachable(&error)) << error;
  EXPECT_EQ(ForgetTrustedScanners(named, "all", out.get(), err.get()), kExitOk) << err.text();
  EXPECT_EQ(testing::PermissionBits(parent).value_or(0700), 0700u);
  EXPECT_TRUE(named.Load(&list, &error)) << error;
}

TEST_F(TrustedScannerFileTest, ScannersAndForget) {
  Add("aa-bb-cc-dd-ee-01", 0xC0A8014D);  // 192.168.1.77
  Add("aa-bb-cc-dd-ee-02", 0xC0A8014E);  // 192.168.1.78
  Add("aa-bb-cc-dd-ee-03", 0xC0A8014F);  // 192.168.1.79
  {
    Captured out, err;
    EXPECT_EQ(ListTrustedScanners(File(), out.get(), err.get()), kExitOk);
    EXPECT_EQ(out.text(),
              "aa-bb-cc-dd-ee-01  192.168.1.77     paired 1970-01-01T00:00:00Z\n"
              "aa-bb-cc-dd-ee-02  192.168.1.78     paired 1970-01-01T00:00:00Z\n"
              "aa-bb-cc-dd-ee-03  192.168.1.79     paired 1970-01-01T00:00:00Z\n");
  }
  // The rows run in order on one list, so they cannot be rearranged freely. The first removes
  // ...-02, which is why the second no longer finds it; the third removes ...-03 by its IPv4
  // address; the usage error changes nothing; and "all" takes the remaining ...-01.
  const struct {
    const char* what;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"AA:BB:CC:DD:EE:02", kExitOk, "forgot aa-bb-cc-dd-ee-02 (last seen at 192.168.1.78)\n", ""},
      {"aa-bb-cc-dd-ee-02", kExitFailure, "",
       "KeyferryServer: no trusted scanner has the address aa-bb-cc-dd-ee-02 (see --scanners)\n"},
      {"192.168.1.79", kExitOk, "forgot aa-bb-cc-dd-ee-03 (last seen at 192.168.1.79)\n", ""},
      {"scanner", kExitUsage, "",
       "KeyferryServer: --forget needs a hardware address (aa-bb-cc-dd-ee-ff), an IPv4 address or "
       "all, not 'scanner'\nTry 'KeyferryServer --help' for more information.\n"},
      {"all", kExitOk,
       "forgot every trusted scanner: the first scanner to scan in the first 10 minutes of the "
       "next server start is paired (or while KeyferryServer --pair holds the window open)\n",
       ""},
  };
  for (const auto& c : cases) {
    // New captures for each row, since text() returns everything written so far and the
    // comparisons are exact.
    Captured out, err;
    EXPECT_EQ(ForgetTrustedScanners(File(), c.what, out.get(), err.get()), c.status) << c.what;
    EXPECT_EQ(out.text(), c.out) << c.what;
    EXPECT_EQ(err.text(), c.err) << c.what;
  }
  Captured out, err;
  // The text for a directory never paired in, not the one for a lost list: --forget all took the
  // record along with the scanners.
  EXPECT_EQ(ListTrustedScanners(File(), out.get(), err.get()), kExitOk);
  EXPECT_EQ(out.text(),
            "no trusted scanners: a scanner is paired by its first scan while the pairing window "
            "is open (the first 10 minutes of a server that starts with no trusted scanner, or "
            "KeyferryServer --pair)\n");
}

}  // namespace
}  // namespace keyferry
