/*
 * Drives the barcode layer through its public calls and judges it by the file it saves, which is
 * read back and decoded instead of being compared with a stored image. The order matters:
 * InitBCDll first, then SetBCBaseParam and SetBCEachParam, then GenBarCode, then BCSaveTo. The
 * fixture gives a test its own directory, but the renderer behind the calls is one per process, so
 * parameters set by an earlier test are still there when the next one starts. A test therefore
 * sets what it depends on, and checks BCLastError before another call can replace the message.
 */
#include "setup/codes/barcode.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/codes/code_reader_for_tests.h"

namespace keyferry {
namespace {

using testing::Bitmap;
using testing::DecodeCode128File;
using testing::Hex;
using testing::ReadBitmap;

class BarcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/kf-barcode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the first call in a process creates the zint symbol; later ones find it, return 1 and
    // leave the stored parameters alone.
    ASSERT_EQ(InitBCDll(), 1) << BCLastError();
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. unlink does not remove a
    // subdirectory; a test that makes one has to remove it itself.
    for (const std::string& name : Files()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  // Names come in whatever order readdir yields, so a caller that expects more than one must sort
  // them. A directory that cannot be opened gives an empty list.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    return names;
  }

  // The steps RenderSettingCode takes, with the layer's defaults.
  static int Generate(const std::string& text, bool showText = true) {
    BarcodeBaseParam base;
    base.text = text.data();
    // The length is passed explicitly, so a zero byte inside the text counts as data and does not
    // end it.
    base.length = static_cast<std::int32_t>(text.size());
    base.showText = showText;
    // Stops at the first refusal, so BCLastError still holds the reason of the step that failed.
    if (SetBCBaseParam(&base) != 1) return 0;
    BarcodeEachParam each;
    if (SetBCEachParam(&each, kBarcodeTypeCode128) != 1) return 0;
    return GenBarCode();
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
};

// Both ends are included: 0xe0 to 0xff gives 32 bytes. The counter is an int because an unsigned
// char would wrap from 0xff to 0 and the loop would not end.
std::string AllBytes(int from, int to) {
  std::string s;
  for (int c = from; c <= to; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// Every text is rendered, saved, read back from the file by an independent
// reader and compared byte for byte; the geometry is what a scanner needs
// from a screen: 2-pixel modules, bars of at least 50 pixels, quiet zones.
TEST_F(BarcodeTest, RendersExactBytes) {
  struct Case {
    const char* name;
    std::string text;
    bool showText;
  };
  const Case cases[] = {
      {"server address", "$$%^6002_192.168.1.20", true},
      {"prefix only", "$$%^6005_", false},
      {"underscores and punctuation", "$$%^6004_my_net $%^&*()-+=[]{};:'\",.<>/?\\|`~!@#", true},
      {"digits (set C)", "$$%^6002_1234567890123456", true},
      {"control bytes (set A)", std::string("\x01\t\r\n\x1b\x1f", 6), false},
      {"a zero byte", std::string("a\0b", 3), false},
      {"0x80 to 0x9f", AllBytes(0x80, 0x9f), true},
      {"0xe0 to 0xff", AllBytes(0xe0, 0xff), false},
      {"UTF-8 Chinese", "$$%^6004_\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4", true},
      {"longest lower-case run zint takes", "$$%^6004_" + std::string(51, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so each save after the first also has to replace the previous
    // case's image.
    const std::string path = dir_ + "/code.bmp";
    ASSERT_EQ(Generate(c.text, c.showText), 1) << BCLastError();
    ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();

    const testing::Decoded decoded = DecodeCode128File(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // Compared as hex so that a mismatch in control or high bytes can be read in the failure
    // message.
    EXPECT_EQ(Hex(decoded.bytes), Hex(c.text));

    Bitmap bmp;
    std::string error;
    ASSERT_TRUE(ReadBitmap(path, &bmp, &error)) << error;
    EXPECT_EQ(bmp.fileSize, bmp.actualSize);
    EXPECT_EQ(bmp.headerSize, 40u);
    EXPECT_EQ(bmp.bitsPerPixel, 1);
    // File header, info header and two palette entries of 4 bytes: the pixels start at byte 62.
    EXPECT_EQ(bmp.pixelOffset, 14u + 40u + 8u);

    // Through the bars: white quiet zone, then bars and spaces that are all
    // whole modules of 2 pixels, the narrowest one module wide.
    const std::vector<int> runs = testing::RowRuns(bmp, 0);
    // Quiet zone, at least one bar, quiet zone. The accesses to front, back and runs[1] below rely
    // on this.
    ASSERT_GE(runs.size(), 3u);
    EXPECT_GE(runs.front(), 20) << "left quiet zone of 10 modules";
    EXPECT_GE(runs.back(), 20) << "right quiet zone of 10 modules";
    int narrowest = runs[1];
    // The first and last runs are the quiet zones and are skipped. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
      EXPECT_EQ(runs[i] % 2, 0) << "run " << i << " is " << runs[i] << " px";
      narrowest = std::min(narrowest, runs[i]);
    }
    EXPECT_EQ(narrowest, 2);
    // Code 128: 11 modules a character, 13 for the stop; width in modules.
    const int barModules = (bmp.width - runs.front() - runs.back()) / 2;
    // The stop's 13 modules are 11 + 2, so taking 2 away must leave a multiple of 11. Start, one
    // data character, check and stop make 33 + 13 = 46 modules, and 44 is 4 * 11.
    EXPECT_EQ((barModules - 2) % 11, 0) << barModules << " modules";

    // Height 50 at module width 2 becomes ceil(50 / 2) = 25 modules of 2 pixels, so 50 pixels. The
    // upper bound catches a height that is scaled twice.
    EXPECT_GE(testing::BarHeight(bmp), 50);
    EXPECT_LT(testing::BarHeight(bmp), 60);
  }
}

// Human-readable text goes under the bars when asked for and printable; a
// code of other bytes would show garbage, so it gets none.
TEST_F(BarcodeTest, HumanReadableText) {
  struct Case {
    const char* name;
    std::string text;
    bool showText;
    bool textShown;
  };
  const Case cases[] = {
      {"address with text", "$$%^6002_192.168.1.20", true, true},
      {"address without", "$$%^6002_192.168.1.20", false, false},
      {"non-ASCII asked for", "$$%^6004_caf\xc3\xa9", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/code.bmp";
    ASSERT_EQ(Generate(c.text, c.showText), 1) << BCLastError();
    ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
    Bitmap bmp;
    std::string error;
    ASSERT_TRUE(ReadBitmap(path, &bmp, &error)) << error;
    const int bars = testing::BarHeight(bmp);
    // Below the bars: all white without text, some black with it.
    bool inkBelow = false;
    for (int y = bars; y < bmp.height && !inkBelow; ++y) {
      for (int x = 0; x < bmp.width; ++x) inkBelow = inkBelow || bmp.Black(x, y);
    }
    EXPECT_EQ(inkBelow, c.textShown) << bmp.height << " px high, bars " << bars;
    // Without text the image ends with the bars, so the loop above has no rows to visit and
    // inkBelow stays false.
    EXPECT_EQ(bmp.height > bars, c.textShown);
  }
}

TEST_F(BarcodeTest, FileModes) {
  struct Case {
    const char* name;
    unsigned mode;
    bool existingBefore;
  };
  const Case cases[] = {
      {"new public code", 0644, false},
      {"new key code", 0600, false},
      {"key code over a public file", 0600, true},
      {"public code over a key file", 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/code.bmp";
    // The previous case left its file here, and the "new" cases need the path free.
    unlink(path.c_str());
    if (c.existingBefore) {
      std::ofstream(path) << "old";
      // The old file gets the opposite mode, so a save that inherited it would be noticed.
      chmod(path.c_str(), c.mode == 0600 ? 0644 : 0600);
    }
    ASSERT_EQ(Generate("$$%^6005_secret", false), 1) << BCLastError();
    ASSERT_EQ(BCSaveTo(path.c_str(), "bmp", c.mode), 1) << BCLastError();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(Files(), std::vector<std::string>{"code.bmp"}) << "a temp file was left behind";
    EXPECT_EQ(DecodeCode128File(path).bytes, "$$%^6005_secret");
  }
}

TEST_F(BarcodeTest, DefaultModeIsPublic) {
  const std::string path = dir_ + "/code.bmp";
  ASSERT_EQ(Generate("$$%^6002_10.0.0.1"), 1) << BCLastError();
  ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A text zint cannot put in one Code 128 symbol fails to generate, with
// zint's own reason, and leaves nothing to save: the file of an earlier code
// stays as it was.
TEST_F(BarcodeTest, TooLongForCode128) {
  const std::string path = dir_ + "/code.bmp";
  std::ofstream(path) << "earlier code";
  // 9 + 246 = 255 bytes. Both parameter calls accept this; the refusal comes from zint inside
  // GenBarCode.
  const std::string text = "$$%^6004_" + std::string(246, 'a');
  EXPECT_EQ(Generate(text), 0);
  EXPECT_NE(BCLastError().find("Input too long"), std::string::npos) << BCLastError();
  // BCSaveTo clears the error on entry, so zint's reason had to be checked before this call.
  EXPECT_EQ(BCSaveTo(path.c_str(), "bmp"), 0);
  EXPECT_EQ(BCLastError(), "no code has been generated");
  EXPECT_EQ(Slurp(path), "earlier code");
  EXPECT_EQ(Files(), std::vector<std::string>{"code.bmp"});
}

TEST_F(BarcodeTest, RefusedParameters) {
  BarcodeBaseParam base;
  base.type = 7;
  base.text = "x";
  base.length = 1;
  EXPECT_EQ(SetBCBaseParam(&base), 0);
  EXPECT_EQ(BCLastError(), "barcode type 7 is not supported");
  // SetBCBaseParam drops the stored text before it checks the new one, so a refused call leaves
  // nothing to generate, not even a text from an earlier test.
  EXPECT_EQ(GenBarCode(), 0);
  EXPECT_EQ(BCLastError(), "no code text has been set");

  base.type = kBarcodeTypeCode128;
  // An empty text passes SetBCBaseParam and is refused only by GenBarCode.
  base.length = 0;
  EXPECT_EQ(SetBCBaseParam(&base), 1);
  EXPECT_EQ(GenBarCode(), 0);
  EXPECT_EQ(BCLastError(), "the code text is empty");

  BarcodeEachParam each;
  // Refused drawing parameters are not stored, so the bad values tried here do not reach later
  // tests.
  EXPECT_EQ(SetBCEachParam(&each, 20), 0);
  EXPECT_EQ(BCLastError(), "barcode type 20 is not supported");
  each.rotation = 45;
  EXPECT_EQ(SetBCEachParam(&each, kBarcodeTypeCode128), 0);
  EXPECT_EQ(BCLastError(), "rotation 45 is not a multiple of 90");
  each.rotation = 0;
  each.moduleWidth = 0;
  EXPECT_EQ(SetBCEachParam(&each, kBarcodeTypeCode128), 0);
  EXPECT_EQ(BCLastError(), "module width 0 or bar height 50 is out of range");
}

TEST_F(BarcodeTest, LeftoversOfAKilledSaveAreRemovedOnceOld) {
  ASSERT_EQ(Generate("$$%^6002_192.168.1.20"), 1) << BCLastError();
  const std::string code = dir_ + "/code.bmp";
  const std::string old_leftover = code + ".saving-Xy12Zq", young_leftover = code + ".saving-Ab34Cd";
  for (const std::string& name : {old_leftover, young_leftover}) std::ofstream(name) << "half a key code";
  // Access time, then modification time. 120 seconds is past the 60 that WriteWhole passes as the
  // age limit, while the other leftover is only moments old.
  const struct timespec two_minutes_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_leftover.c_str(), two_minutes_ago, 0), 0);
  ASSERT_EQ(BCSaveTo(code.c_str(), "bmp", 0600), 1) << BCLastError();
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"code.bmp", "code.bmp.saving-Ab34Cd"}))
      << "the old leftover goes; a young one may be another run's write under way";
}

TEST_F(BarcodeTest, SaveFailures) {
  ASSERT_EQ(Generate("$$%^6002_192.168.1.20"), 1) << BCLastError();
  const std::string good = dir_ + "/code.bmp";
  // The format is checked before anything is written, and a refused save keeps the generated
  // image.
  EXPECT_EQ(BCSaveTo(good.c_str(), "png"), 0);
  EXPECT_EQ(BCLastError(), "format png is not supported");

  const std::string missing = dir_ + "/no-such-dir/code.bmp";
  EXPECT_EQ(BCSaveTo(missing.c_str(), "bmp"), 0);
  EXPECT_EQ(BCLastError(),
            "cannot create a temporary file beside " + missing + ": No such file or directory");

  // A directory in the way is left, and no temp file stays behind.
  const std::string blocked = dir_ + "/blocked.bmp";
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  EXPECT_EQ(BCSaveTo(blocked.c_str(), "bmp"), 0);
  EXPECT_EQ(BCLastError(), blocked + " is not a regular file; it is left as it is");
  // Also shows that the refused png save and the failed one before it left nothing in the
  // directory.
  EXPECT_EQ(Files(), std::vector<std::string>{"blocked.bmp"});
  rmdir(blocked.c_str());

  // The image is still there for a save that works; "BMP" in any case.
  EXPECT_EQ(BCSaveTo(good.c_str(), "BMP"), 1) << BCLastError();
  EXPECT_EQ(DecodeCode128File(good).bytes, "$$%^6002_192.168.1.20");
}

// The layer keeps its own copy of the text: the caller's buffer may change
// between SetBCBaseParam and GenBarCode.
TEST_F(BarcodeTest, TextIsCopied) {
  std::string text = "$$%^6002_192.168.1.20";
  BarcodeBaseParam base;
  base.text = text.data();
  base.length = static_cast<std::int32_t>(text.size());
  ASSERT_EQ(SetBCBaseParam(&base), 1);
  BarcodeEachParam each;
  ASSERT_EQ(SetBCEachParam(&each, kBarcodeTypeCode128), 1);
  // Same length, so the 21 bytes are overwritten in the buffer base.text points to; a layer that
  // had kept the pointer would now encode a row of X.
  text.assign(text.size(), 'X');
  ASSERT_EQ(GenBarCode(), 1) << BCLastError();
  const std::string path = dir_ + "/code.bmp";
  ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
  EXPECT_EQ(DecodeCode128File(path).bytes, "$$%^6002_192.168.1.20");
}

}  // namespace
}  // namespace keyferry
