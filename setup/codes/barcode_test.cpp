#include "setup/codes/barcode.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "setup/codes/barcode_image.h"
#include "setup/codes/code128.h"
#include "setup/codes/code_reader_for_tests.h"
#include "common/text_testing_posix.h"

namespace keyferry {
namespace {

using testing::Bitmap;
using testing::DecodeCode128File;
using testing::Hex;
using testing::ReadBitmap;

std::string Repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

class BarcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kf-barcode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(InitBCDll(), 1) << BCLastError();
  }
  void TearDown() override {
    for (const std::string& name : Files()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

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
  static int Generate(const std::string& text, bool showText = true, int moduleWidth = 2,
                      int barHeight = 50) {
    BarcodeBaseParam base;
    base.text = text.data();
    base.length = static_cast<std::int32_t>(text.size());
    base.showText = showText;
    if (SetBCBaseParam(&base) != 1) return 0;
    BarcodeEachParam each;
    each.moduleWidth = moduleWidth;
    each.barHeight = barHeight;
    if (SetBCEachParam(&each, kBarcodeTypeCode128) != 1) return 0;
    return GenBarCode();
  }

  // Generates, saves and reads back `text`; the bytes the reader found.
  testing::Decoded RoundTrip(const std::string& text, bool showText) {
    const std::string path = dir_ + "/code.bmp";
    testing::Decoded failed;
    if (Generate(text, showText) != 1 || BCSaveTo(path.c_str(), "bmp") != 1) {
      failed.error = BCLastError();
      return failed;
    }
    return DecodeCode128File(path);
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
};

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
      {"a 63-character passphrase", "$$%^6005_" + std::string(63, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/code.bmp";
    ASSERT_EQ(Generate(c.text, c.showText), 1) << BCLastError();
    ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();

    const testing::Decoded decoded = DecodeCode128File(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(Hex(decoded.bytes), Hex(c.text));

    Bitmap bmp;
    std::string error;
    ASSERT_TRUE(ReadBitmap(path, &bmp, &error)) << error;
    EXPECT_EQ(bmp.fileSize, bmp.actualSize);
    EXPECT_EQ(bmp.headerSize, 40u);
    EXPECT_EQ(bmp.bitsPerPixel, 1);
    EXPECT_EQ(bmp.pixelOffset, 14u + 40u + 8u);

    // Through the bars: white quiet zone, then bars and spaces that are all
    // whole modules of 2 pixels, the narrowest one module wide.
    const std::vector<int> runs = testing::RowRuns(bmp, 0);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_GE(runs.front(), 20) << "left quiet zone of 10 modules";
    EXPECT_GE(runs.back(), 20) << "right quiet zone of 10 modules";
    int narrowest = runs[1];
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
      EXPECT_EQ(runs[i] % 2, 0) << "run " << i << " is " << runs[i] << " px";
      narrowest = std::min(narrowest, runs[i]);
    }
    EXPECT_EQ(narrowest, 2);
    // Code 128: 11 modules a character, 13 for the stop; width in modules.
    const int barModules = (bmp.width - runs.front() - runs.back()) / 2;
    EXPECT_EQ((barModules - 2) % 11, 0) << barModules << " modules";

    // At least 50 px, and at least 15% of the symbol with its quiet zones
    // (ISO/IEC 15417's least for hand scanning), in whole modules.
    const int symbolPixels = 2 * (barModules + 20);
    const int least = std::max(50, (symbolPixels * 15 + 99) / 100);
    EXPECT_GE(testing::BarHeight(bmp), least) << symbolPixels << " px wide";
    EXPECT_LT(testing::BarHeight(bmp), least + 2);
  }
}

// A long code's bars grow with it; a short one keeps the least height. The
// 63-character passphrase is the longest value a WPA network takes.
TEST_F(BarcodeTest, BarsGrowWithTheSymbol) {
  struct Case {
    const char* name;
    std::string text;
    int modules;  // with quiet zones
    int barPixels;
  };
  const Case cases[] = {
      // An empty key: 50 px is more than 15% of its 308 px.
      {"prefix only", "$$%^6005_", 154, 50},
      // 286 modules: 15% of 572 px is 85.8 px, rounded up to 43 modules.
      {"server address", "$$%^6002_192.168.1.20", 286, 86},
      // 72 characters of set B, start, check and stop: 827 modules, 847 with
      // the quiet zones; 15% of 1694 px is 254.1, rounded up to 128 modules.
      {"63-character passphrase", "$$%^6005_" + std::string(63, 'k'), 847, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/code.bmp";
    ASSERT_EQ(Generate(c.text, false), 1) << BCLastError();
    ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
    Bitmap bmp;
    std::string error;
    ASSERT_TRUE(ReadBitmap(path, &bmp, &error)) << error;
    EXPECT_EQ(bmp.width, 2 * c.modules);
    EXPECT_EQ(testing::BarHeight(bmp), c.barPixels);
    EXPECT_EQ(bmp.height, c.barPixels) << "no text under the key's bars";
    EXPECT_EQ(Hex(DecodeCode128File(path).bytes), Hex(c.text));
  }
}

// Human-readable text goes under the bars when asked for, and only then.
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
      {"non-ASCII asked for", "$$%^6004_caf\xc3\xa9", true, true},
      {"non-ASCII not asked for", "$$%^6004_caf\xc3\xa9", false, false},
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
    EXPECT_EQ(bmp.height > bars, c.textShown);
  }
}

// The values at the limits of what the setup tool accepts, each read back
// byte for byte: a user with any of these networks can set up the scanner.
TEST_F(BarcodeTest, ValuesAtTheLimitsReadBack) {
  struct Case {
    std::string name;
    std::string text;
    bool showText;
  };
  std::vector<Case> cases = {
      {"the longest address", "$$%^6002_255.255.255.255", true},
      {"a 63-character passphrase of every printable character", "$$%^6005_" + AllBytes(0x20, 0x5e),
       false},
      {"a 63-character passphrase of lower case", "$$%^6005_" + std::string(63, 'z'), false},
      {"a 64-digit hex key", "$$%^6005_" + Repeat("0123456789abcdef", 4), false},
      {"a 64-digit hex key in capitals", "$$%^6005_" + Repeat("FEDCBA9876543210", 4), false},
      {"a 32-byte SSID of UTF-8 Chinese (and one emoji)",
       "$$%^6004_" + Repeat("\xe5\x8a\x9e", 10) + "\xf0\x9f\x93\xb6", true},
      {"a 32-byte SSID of e-acute", "$$%^6004_" + Repeat("\xc3\xa9", 16), true},
      {"a 32-byte SSID of Chinese and letters",
       "$$%^6004_" + Repeat("\xe4\xb8\xad"
                            "a",
                            8),
       true},
      {"a 32-byte SSID of GBK Chinese", "$$%^6004_" + Repeat("\xb0\xec\xb9\xab", 8), true},
      {"a 32-byte SSID of bytes 0xe0 and up", "$$%^6004_" + AllBytes(0xe0, 0xff), true},
      {"a 32-byte SSID of control bytes", "$$%^6004_" + AllBytes(0x01, 0x1f) + "\x7f", true},
  };
  // All 256 byte values, in four codes of 64.
  for (int from = 0; from < 256; from += 64) {
    cases.push_back({"bytes " + std::to_string(from) + " to " + std::to_string(from + 63),
                     AllBytes(from, from + 63), from % 128 == 0});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + c.name);
    const testing::Decoded decoded = RoundTrip(c.text, c.showText);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(Hex(decoded.bytes), Hex(c.text));
  }
}

// Random values of every length up to each field's limit, from a fixed
// seed so that a failure repeats; each read back byte for byte, none too
// wide. Values of up to 246 bytes of any kind either read back or are
// refused for their width, and only when the symbol is wider than a screen
// can show.
TEST_F(BarcodeTest, RandomValuesReadBack) {
  std::mt19937 random(8);
  auto draw = [&](const std::string& alphabet, std::size_t length) {
    std::string value;
    for (std::size_t i = 0; i < length; ++i) value.push_back(alphabet[random() % alphabet.size()]);
    return value;
  };
  const std::string printable = AllBytes(0x20, 0x7e);
  const std::string anyByte = AllBytes(1, 255);
  struct Field {
    const char* name;
    const char* prefix;
    std::string alphabet;
    std::size_t longest;
    bool showText;
    bool mayBeTooWide;  // only values past what a network has
  };
  const Field fields[] = {
      {"address", "$$%^6002_", "0123456789.", 15, true, false},
      {"SSID", "$$%^6004_", anyByte, 32, true, false},
      {"passphrase", "$$%^6005_", printable, 63, false, false},
      {"hex key", "$$%^6005_", "0123456789abcdefABCDEF", 64, false, false},
      {"any value", "$$%^6004_", anyByte, 246, true, true},
  };
  int refused = 0;
  for (const Field& field : fields) {
    for (std::size_t length = 0; length <= field.longest; ++length) {
      for (int k = 0; k < 2; ++k) {
        const std::string text = field.prefix + draw(field.alphabet, length);
        SCOPED_TRACE(std::string(field.name) + " " + Hex(text));
        const int wide = static_cast<int>(Code128Modules(Code128SymbolValues(text)).size()) + 20;
        if (wide > kMaxBarcodeModules) {
          EXPECT_TRUE(field.mayBeTooWide) << wide << " modules";
          EXPECT_EQ(Generate(text, field.showText), 0);
          EXPECT_NE(BCLastError().find("modules wide"), std::string::npos) << BCLastError();
          ++refused;
          continue;
        }
        const testing::Decoded decoded = RoundTrip(text, field.showText);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        ASSERT_EQ(Hex(decoded.bytes), Hex(text));
      }
    }
  }
  EXPECT_GT(refused, 0) << "the longest values are wider than a screen";
}

// What the line under the bars shows, cell by cell ('#' for a box).
TEST(HumanReadableCells, CharactersOfTheLocale) {
  struct Case {
    const char* name;
    const char* locale;
    std::string bytes;
    std::string cells;
  };
  const Case cases[] = {
      {"printable ASCII as it is", "C.UTF-8", "$$%^6002_10.0.0.1", "$$%^6002_10.0.0.1"},
      {"a UTF-8 character is one box", "C.UTF-8", "Caf\xc3\xa9 \xe5\x8a\x9e\xe5\x85\xac",
       "Caf# ##"},
      {"a byte that is not UTF-8 is one box", "C.UTF-8",
       "a\xff"
       "b\xe5\x8a",
       "a#b##"},
      {"control characters are boxes", "C.UTF-8", std::string("\t\x7f\0z", 4), "###z"},
      {"in ASCII every high byte is a box", "C", "\xc3\xa9", "##"},
      {"a GBK character is one box", "zh_CN.GBK", "\xb0\xec\xb9\xab-5G", "##-5G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    auto show = [&] {
      for (char cell : HumanReadableCells(c.bytes)) shown.push_back(cell == 0 ? '#' : cell);
    };
    if (std::string(c.locale) == "zh_CN.GBK") {
      testing::GbkLocale locale;
      ASSERT_TRUE(locale.ok()) << "zh_CN.GBK could not be compiled (package locales)";
      show();
    } else {
      testing::CtypeLocale locale(c.locale);
      ASSERT_TRUE(locale.ok());
      show();
    }
    EXPECT_EQ(shown, c.cells);
  }
}

// The viewer shows a code at its own size, or shrunk by a whole divisor of
// the module width without smoothing. Shrunk by 2, the picture of 2-pixel
// modules is exactly the picture of 1-pixel modules, letters and all, and
// both read back.
TEST_F(BarcodeTest, EveryScaleOfTheViewer) {
  const std::string texts[] = {"$$%^6002_192.168.1.20",
                               "$$%^6004_" + Repeat("\xe4\xb8\xad"
                                                    "a",
                                                    8),
                               "$$%^6004_my_net_5G-gjpqy"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Bitmap full, small;
    std::string error;
    for (int module : {2, 1}) {
      const std::string path = dir_ + "/code" + std::to_string(module) + ".bmp";
      ASSERT_EQ(Generate(text, true, module, 25 * module), 1) << BCLastError();
      ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
      ASSERT_TRUE(ReadBitmap(path, module == 2 ? &full : &small, &error)) << error;
      EXPECT_EQ(Hex(DecodeCode128File(path).bytes), Hex(text)) << module << " px modules";
    }
    ASSERT_EQ(full.width, small.width * 2);
    ASSERT_EQ(full.height, small.height * 2);
    for (int offset : {0, 1}) {  // whichever pixel of each pair the viewer samples
      int differ = 0;
      for (int y = 0; y < small.height; ++y) {
        for (int x = 0; x < small.width; ++x) {
          differ += full.Black(2 * x + offset, 2 * y + offset) != small.Black(x, y);
        }
      }
      EXPECT_EQ(differ, 0) << "sampling offset " << offset;
    }
    EXPECT_GT(small.height, testing::BarHeight(small)) << "the text is there at 1 px too";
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
    unlink(path.c_str());
    if (c.existingBefore) {
      std::ofstream(path) << "old";
      chmod(path.c_str(), c.mode == 0600 ? 0644 : 0600);
    }
    ASSERT_EQ(Generate("$$%^6005_secret", false), 1) << BCLastError();
    ASSERT_EQ(BCSaveTo(path.c_str(), "bmp", c.mode), 1) << BCLastError();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(Files(), std::vector<std::string>{"code.bmp"}) << "a temp file was left behind";
    EXPECT_EQ(DecodeCode128File(path).bytes, "$$%^6005_secret");
  }
}

// What a save killed half-way left beside the code is removed by the next
// save once it is a minute old (a younger one may be another run's write
// under way); names that are not our temp names for it stay.
TEST_F(BarcodeTest, LeftoversOfAKilledSaveAreRemovedOnceOld) {
  const std::string path = dir_ + "/code.bmp";
  const struct timespec two_minutes_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  for (const char* name : {"code.bmp.saving-Xy12Zq", "code.bmp.saving-Ab34Cd", "code.bmp.Ab12Cd",
                           "code.bmp.backup", "other.bmp.saving-Xy12Zq", "code.bmp~"}) {
    std::ofstream(dir_ + "/" + name) << "half a key code";
    if (std::string(name) != "code.bmp.saving-Ab34Cd") {
      ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), two_minutes_ago, 0), 0);
    }
  }
  ASSERT_EQ(Generate("$$%^6002_10.0.0.1"), 1) << BCLastError();
  ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"code.bmp", "code.bmp.Ab12Cd", "code.bmp.backup",
                                             "code.bmp.saving-Ab34Cd", "code.bmp~",
                                             "other.bmp.saving-Xy12Zq"}));
}

// Saves killed at random moments never leave a half-written file: the code
// is the old one or the new one, whole, and anything else beside it is a
// whole copy (killed between naming and renaming), gone after the next save.
TEST_F(BarcodeTest, KilledWhileSavingLeavesNoHalfFile) {
  const std::string path = dir_ + "/code.bmp";
  const std::string text = "$$%^6005_" + std::string(63, 'k');
  ASSERT_EQ(Generate(text, false), 1) << BCLastError();
  ASSERT_EQ(BCSaveTo(path.c_str(), "bmp", 0600), 1) << BCLastError();
  const std::string whole = Slurp(path);
  std::mt19937 random(4);
  for (int round = 0; round < 60; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) BCSaveTo(path.c_str(), "bmp", 0600);
    }
    usleep(static_cast<useconds_t>(random() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (const std::string& name : Files()) {
      SCOPED_TRACE("round " + std::to_string(round) + ": " + name);
      EXPECT_EQ(Slurp(dir_ + "/" + name), whole);
    }
  }
  // A whole copy left between naming and renaming goes with the next save
  // once it is old enough not to be another run's write under way.
  const struct timespec two_minutes_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  for (const std::string& name : Files()) {
    utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), two_minutes_ago, 0);
  }
  ASSERT_EQ(BCSaveTo(path.c_str(), "bmp", 0600), 1) << BCLastError();
  EXPECT_EQ(Files(), std::vector<std::string>{"code.bmp"});
}

TEST_F(BarcodeTest, DefaultModeIsPublic) {
  const std::string path = dir_ + "/code.bmp";
  ASSERT_EQ(Generate("$$%^6002_10.0.0.1"), 1) << BCLastError();
  ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A text whose symbol would be too wide to scan off a screen fails to
// generate, with the reason, and leaves nothing to save: the file of an
// earlier code stays as it was.
TEST_F(BarcodeTest, TooWideToScan) {
  const std::string path = dir_ + "/code.bmp";
  std::ofstream(path) << "earlier code";
  const std::string text = "$$%^6004_" + std::string(246, 'a');
  EXPECT_EQ(Generate(text), 0);
  EXPECT_EQ(BCLastError(),
            "its bar code would be 2860 modules wide; at most 1200 can be scanned off a screen");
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
  EXPECT_EQ(GenBarCode(), 0);
  EXPECT_EQ(BCLastError(), "no code text has been set");

  base.type = kBarcodeTypeCode128;
  base.length = 0;
  EXPECT_EQ(SetBCBaseParam(&base), 1);
  EXPECT_EQ(GenBarCode(), 0);
  EXPECT_EQ(BCLastError(), "the code text is empty");

  BarcodeEachParam each;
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

TEST_F(BarcodeTest, SaveFailures) {
  ASSERT_EQ(Generate("$$%^6002_192.168.1.20"), 1) << BCLastError();
  const std::string good = dir_ + "/code.bmp";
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
  text.assign(text.size(), 'X');
  ASSERT_EQ(GenBarCode(), 1) << BCLastError();
  const std::string path = dir_ + "/code.bmp";
  ASSERT_EQ(BCSaveTo(path.c_str(), "bmp"), 1) << BCLastError();
  EXPECT_EQ(DecodeCode128File(path).bytes, "$$%^6002_192.168.1.20");
}

}  // namespace
}  // namespace keyferry
