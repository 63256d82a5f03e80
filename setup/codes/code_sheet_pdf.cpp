// The sheet as a PDF, through libharu. The shapes are drawn as the layout
// gives them; the Chinese text in the Adobe-GB1 font SimSun, which every PDF
// reader provides (it is named, not embedded, so the file stays small), the
// Latin text in the standard Helvetica and Courier.
//
// libharu reports an error through its handler and then refuses further
// calls on the document; the first error is kept and stops the writing.
#include <hpdf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/file_replace.h"
#include "common/text.h"
#include "setup/codes/code_sheet.h"

namespace keyferry {
namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;

struct Failure {
  HPDF_STATUS status = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void OnError(HPDF_STATUS status, HPDF_STATUS detail, void* data) {
  auto* failure = static_cast<Failure*>(data);
  if (failure->status == HPDF_OK) {
    failure->status = status;
    failure->detail = detail;
  }
}

std::string Hex(HPDF_STATUS status) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04X", static_cast<unsigned>(status));
  return buffer;
}

// Owns one libharu document.
class Document {
 public:
  explicit Document(Failure* failure) : pdf_(HPDF_New(OnError, failure)) {}
  ~Document() {
    if (pdf_ != nullptr) HPDF_Free(pdf_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  HPDF_Doc get() const { return pdf_; }

 private:
  HPDF_Doc pdf_;
};

struct TextRun {
  SheetText::Font font;
  std::string utf8;
};

// A Chinese text's ASCII in the Latin font: SimSun's Latin letters in the
// GBK encoding are its full-width forms, which readers space out and copy
// as full-width characters ("ＫＸ５７").
std::vector<TextRun> RunsOf(const SheetText& text) {
  if (text.font != SheetText::kChinese) return {{text.font, text.utf8}};
  std::vector<TextRun> runs;
  for (char c : text.utf8) {
    const SheetText::Font font =
        static_cast<unsigned char>(c) < 0x80 ? SheetText::kLatin : SheetText::kChinese;
    if (runs.empty() || runs.back().font != font) runs.push_back({font, std::string()});
    runs.back().utf8 += c;
  }
  return runs;
}

}  // namespace

bool WriteCodeSheetPdf(const std::vector<SheetPage>& pages, const std::string& path, unsigned mode,
                       std::string* error) {
  Failure failure;
  Document document(&failure);
  HPDF_Doc pdf = document.get();
  if (pdf == nullptr) {
    *error = "the PDF library could not start a document";
    return false;
  }
  HPDF_SetInfoAttr(pdf, HPDF_INFO_CREATOR, "WlanSetupTool");
  HPDF_SetInfoAttr(pdf, HPDF_INFO_TITLE, "KX57 setting codes");
  HPDF_UseCNSFonts(pdf);
  HPDF_UseCNSEncodings(pdf);
  HPDF_Font chinese = HPDF_GetFont(pdf, "SimSun", "GBK-EUC-H");
  HPDF_Font latin = HPDF_GetFont(pdf, "Helvetica", nullptr);
  HPDF_Font mono = HPDF_GetFont(pdf, "Courier", nullptr);

  const double height = kSheetPageHeightMm * kPointsPerMm;
  for (const SheetPage& sheet : pages) {
    if (failure.status != HPDF_OK) break;
    HPDF_Page page = HPDF_AddPage(pdf);
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(kSheetPageWidthMm * kPointsPerMm));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height));
    // PDF's origin is the bottom-left corner, the layout's the top-left.
    HPDF_Page_SetRGBFill(page, 0, 0, 0);
    for (const SheetBar& bar : sheet.bars) {
      HPDF_Page_Rectangle(page, static_cast<HPDF_REAL>(bar.x * kPointsPerMm),
                          static_cast<HPDF_REAL>(height - (bar.y + bar.height) * kPointsPerMm),
                          static_cast<HPDF_REAL>(bar.width * kPointsPerMm),
                          static_cast<HPDF_REAL>(bar.height * kPointsPerMm));
    }
    if (!sheet.bars.empty()) HPDF_Page_Fill(page);
    for (const SheetText& text : sheet.texts) {
      HPDF_REAL x = static_cast<HPDF_REAL>(text.x * kPointsPerMm);
      const HPDF_REAL y = static_cast<HPDF_REAL>(height - text.baseline * kPointsPerMm);
      for (const TextRun& run : RunsOf(text)) {
        HPDF_Font font = run.font == SheetText::kChinese ? chinese
                         : run.font == SheetText::kLatin ? latin
                                                         : mono;
        const std::string bytes =
            run.font == SheetText::kChinese ? WideToGbk(Utf8ToUtf16(run.utf8)) : run.utf8;
        HPDF_Page_BeginText(page);
        HPDF_Page_SetFontAndSize(page, font, static_cast<HPDF_REAL>(text.points));
        HPDF_Page_TextOut(page, x, y, bytes.c_str());
        HPDF_Page_EndText(page);
        x += HPDF_Page_TextWidth(page, bytes.c_str());
      }
    }
  }
  if (failure.status == HPDF_OK) HPDF_SaveToStream(pdf);
  std::string content;
  if (failure.status == HPDF_OK) {
    content.resize(HPDF_GetStreamSize(pdf));
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(content.size());
    HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(content.data()), &size);
    content.resize(size);
  }
  // The end of the stream is told as an "error" too.
  if (failure.status != HPDF_OK && failure.status != HPDF_STREAM_EOF) {
    *error = "the PDF library failed (error " + Hex(failure.status) + ", detail " +
             std::to_string(failure.detail) + ")";
    return false;
  }
  RemoveLeftoverTempFiles(path, 60);
  return WriteFileContent(path, content, mode, error);
}

}  // namespace keyferry
