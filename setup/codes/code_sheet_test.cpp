// The printable sheet, judged as a user's printer would see it: the PDF is
// rendered by poppler's pdftoppm at 150 dpi, and every page's code read back
// by zxing-cpp byte for byte.
#include "setup/codes/code_sheet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "setup/codes/code_reader_for_tests.h"
#include "setup/codes/code_sheet_testing.h"

namespace keyferry {
namespace {

using testing::Hex;

// Takes setting codes through the layout and the PDF writer and judges both the shapes in
// millimetres and the finished file. Each test builds codes with Code() and passes them to
// LayOutCodeSheet; the pages it fills are then measured directly, or handed to WriteCodeSheetPdf
// and looked at from outside as pixels, text or file mode. The fixture gives each test a fresh
// directory, where the PDF and the helpers' output files are kept. Layout has to succeed before
// pages are indexed or written, so those steps are ASSERTs that end the test.
class CodeSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place with
    // the name it made.
    char pattern[] = "/tmp/kf-sheet-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // GoogleTest also calls this after a test body that failed, so the PDFs do not pile up in /tmp.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

// Puts the bytes together here rather than through ComposeSettingCode, so that a test can also
// pass a value longer than the fields allow. An empty value still gives the prefix and the
// underscore, which is a code of its own.
std::string Code(SettingCodeKind kind, const std::string& value) {
  return std::string(SettingCodeFor(kind).prefix) + "_" + value;
}

TEST_F(CodeSheetTest, EveryCodeReadsBackFromThePrintedPage) {
  struct Case {
    const char* name;
    std::vector<SheetCode> codes;
  };
  // The cases cover the extremes of width and content: the longest passphrase needs a narrow
  // module, bytes above 0x7f take more modules than ASCII, the hex key mixes digits with letters
  // of both cases that must come back unchanged, and an empty key must still get its page.
  const Case cases[] = {
      {"address, SSID and the longest passphrase",
       {{SettingCodeKind::kServerAddress, Code(SettingCodeKind::kServerAddress, "192.168.1.20")},
        {SettingCodeKind::kSsid, Code(SettingCodeKind::kSsid, "my_net 5G")},
        {SettingCodeKind::kNetworkKey, Code(SettingCodeKind::kNetworkKey, std::string(63, 'k'))}}},
      {"a 64-digit hex key and an SSID of 32 bytes above 0x7f",
       {{SettingCodeKind::kServerAddress, Code(SettingCodeKind::kServerAddress, "10.0.0.1")},
        {SettingCodeKind::kSsid, Code(SettingCodeKind::kSsid, std::string(32, '\xe9'))},
        {SettingCodeKind::kNetworkKey,
         Code(SettingCodeKind::kNetworkKey,
              "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF")}}},
      {"the address alone", {{SettingCodeKind::kServerAddress, Code(SettingCodeKind::kServerAddress, "172.16.0.9")}}},
      {"an empty key (open network)",
       {{SettingCodeKind::kServerAddress, Code(SettingCodeKind::kServerAddress, "192.168.0.2")},
        {SettingCodeKind::kSsid, Code(SettingCodeKind::kSsid, "cafe")},
        {SettingCodeKind::kNetworkKey, Code(SettingCodeKind::kNetworkKey, "")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SheetPage> pages;
    std::string error;
    ASSERT_TRUE(LayOutCodeSheet(c.codes, &pages, &error)) << error;
    ASSERT_EQ(pages.size(), c.codes.size());
    // The same path serves each case in turn. RenderPdfPages empties its own folder first, so a
    // page of an earlier case cannot be counted or decoded in a later one.
    const std::string pdf = dir_ + "/codes.pdf";
    ASSERT_TRUE(WriteCodeSheetPdf(pages, pdf, 0600, &error)) << error;

    std::vector<testing::RenderedPage> rendered;
    // 150 dpi is a hard test for the bars: the narrowest module, 0.254 mm, covers just 1.5 pixels,
    // so edges fall inside pixels and show as gray.
    ASSERT_TRUE(testing::RenderPdfPages(pdf, 150, &rendered, &error)) << error;
    ASSERT_EQ(rendered.size(), c.codes.size()) << "one page per code";
    for (std::size_t i = 0; i < rendered.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      // A4 landscape at 150 dpi: 1753.9 by 1240.2 pixels, as poppler rounds.
      EXPECT_NEAR(rendered[i].bitmap.width, 1754, 1);
      EXPECT_NEAR(rendered[i].bitmap.height, 1240, 1);
      const testing::Decoded decoded = testing::DecodeCode128(rendered[i].bitmap);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      // Compared as hex so that a failure message stays readable for bytes that are not text.
      // Using the same index on both sides also proves the page order.
      EXPECT_EQ(Hex(decoded.bytes), Hex(c.codes[i].text)) << "in scanning order";
      // The sheet's own limits lie just inside these bounds: 6 dots of 1/600 inch are 0.254 mm and
      // 11 dots are about 0.466 mm.
      EXPECT_GE(pages[i].moduleMm, 0.25);
      EXPECT_LE(pages[i].moduleMm, 0.5);
      // ISO/IEC 15417's least height for hand scanning.
      EXPECT_GE(pages[i].barsHeight, 0.15 * pages[i].barsWidth);
    }
  }
}

// The captions in scanning order, and the line about the key on the key's
// page only.
TEST_F(CodeSheetTest, CaptionsAndTheKeyWarning) {
  const std::vector<SheetCode> codes = {
      {SettingCodeKind::kServerAddress, Code(SettingCodeKind::kServerAddress, "192.168.1.20")},
      {SettingCodeKind::kSsid, Code(SettingCodeKind::kSsid, "home")},
      {SettingCodeKind::kNetworkKey, Code(SettingCodeKind::kNetworkKey, "secret-passphrase")}};
  std::vector<SheetPage> pages;
  std::string error;
  ASSERT_TRUE(LayOutCodeSheet(codes, &pages, &error)) << error;
  ASSERT_EQ(pages.size(), 3u);
  // Compares whole texts, so a caption is found only with its step number and punctuation, and a
  // text that merely contains the words does not count.
  auto has = [](const SheetPage& page, const std::string& text) {
    for (const SheetText& t : page.texts) {
      if (t.utf8 == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(pages[0], "第 1 / 3 个：IP设置码"));
  EXPECT_TRUE(has(pages[1], "第 2 / 3 个：wifi ssid 设置码"));
  EXPECT_TRUE(has(pages[2], "第 3 / 3 个：wifi密钥 设置码"));
  // The address and the SSID are printed as the bare value, without the prefix and underscore that
  // the bars carry.
  EXPECT_TRUE(has(pages[0], "192.168.1.20"));
  EXPECT_TRUE(has(pages[1], "home"));
  for (int i : {0, 1}) {
    EXPECT_FALSE(has(pages[i], kSheetKeyWarning)) << i;
  }
  EXPECT_TRUE(has(pages[2], kSheetKeyWarning));
  EXPECT_TRUE(has(pages[2], kSheetKeyWarningEnglish));
  EXPECT_FALSE(has(pages[2], "secret-passphrase")) << "the key is never printed in the clear";
  for (const SheetPage& page : pages) {
    for (const SheetText& t : page.texts) {
      EXPECT_GE(t.x, 0);
      // The page is 210 mm high with a 15 mm margin, so no baseline may lie below 195 mm.
      EXPECT_LE(t.baseline, kSheetPageHeightMm - kSheetMarginMm) << t.utf8;
    }
    // barsLeft is where the first bar starts, so the 10 blank modules a scanner needs before it
    // have to be subtracted.
    EXPECT_GE(page.barsLeft - 10 * page.moduleMm, kSheetMarginMm) << "quiet zone inside the margins";
    EXPECT_LE(page.barsTop + page.barsHeight, 170) << "clear of the warning lines";
  }

  // The PDF holds the key: only its owner may read it.
  const std::string pdf = dir_ + "/codes.pdf";
  ASSERT_TRUE(WriteCodeSheetPdf(pages, pdf, 0600, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(pdf.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text;
  ASSERT_TRUE(testing::PdfText(pdf, &text, &error)) << error;
  // Every text as a reader finds it, its Latin letters and digits as they
  // were written (not full-width forms).
  for (const std::string& line :
       {std::string("第 1 / 3 个：IP设置码"), std::string("第 2 / 3 个：wifi ssid 设置码"),
        std::string("第 3 / 3 个：wifi密钥 设置码"), std::string(kSheetHint),
        std::string(kSheetKeyWarning), std::string(kSheetKeyWarningEnglish)}) {
    // A Chinese caption is drawn as several runs, switching between the Chinese and the Latin
    // font. Finding it in one piece shows that each run starts where the one before ended; a wrong
    // advance would split or reorder the line.
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
}

TEST_F(CodeSheetTest, ModuleWidthShrinksOnlyAsFarAsTheCodeNeeds) {
  std::vector<SheetPage> pages;
  std::string error;
  ASSERT_TRUE(LayOutCodeSheet({{SettingCodeKind::kServerAddress, Code(SettingCodeKind::kServerAddress, "1.2.3.4")},
                               {SettingCodeKind::kNetworkKey,
                                Code(SettingCodeKind::kNetworkKey, std::string(63, '~'))}},
                              &pages, &error))
      << error;
  EXPECT_DOUBLE_EQ(pages[0].moduleMm, kSheetWidestModuleMm) << "a short code at the widest module";
  EXPECT_LT(pages[1].moduleMm, kSheetWidestModuleMm);
  // barsWidth leaves out the quiet zones, so 10 modules for each side are added before comparing
  // with the 267 mm between the margins.
  EXPECT_LE(pages[1].barsWidth + 20 * pages[1].moduleMm, kSheetPageWidthMm - 2 * kSheetMarginMm);
  // One wider step would not fit.
  const double wider = pages[1].moduleMm + 25.4 / 600;
  // Dividing by the module width gives back the number of modules, which does not depend on the
  // scale. With the 847 modules the header counts for such a code, 7 dots a module take about 251
  // mm and 8 dots about 287 mm, so 7 is the widest that fits in 267 mm.
  EXPECT_GT((pages[1].barsWidth / pages[1].moduleMm + 20) * wider, kSheetPageWidthMm - 2 * kSheetMarginMm);
}

TEST_F(CodeSheetTest, RefusesWhatDoesNotFitAndWhereItCannotWrite) {
  std::vector<SheetPage> pages;
  std::string error;
  // 246 bytes above 0x7f: far wider than any value the fields allow.
  EXPECT_FALSE(LayOutCodeSheet(
      {{SettingCodeKind::kSsid, Code(SettingCodeKind::kSsid, std::string(246, '\xe9'))}}, &pages, &error));
  EXPECT_NE(error.find("does not fit an A4 page"), std::string::npos) << error;
  // A refused layout must leave no pages behind that a caller could print as if the sheet were
  // complete.
  EXPECT_TRUE(pages.empty());

  ASSERT_TRUE(LayOutCodeSheet({{SettingCodeKind::kServerAddress, Code(SettingCodeKind::kServerAddress, "1.2.3.4")}},
                              &pages, &error));
  // Cleared so that the text found below can only come from the writer.
  error.clear();
  // Missing parent directories are not created: the write fails and says why.
  EXPECT_FALSE(WriteCodeSheetPdf(pages, dir_ + "/no/such/dir/codes.pdf", 0600, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace keyferry
