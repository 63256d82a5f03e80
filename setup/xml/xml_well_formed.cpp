// The well-formedness check: libexpat parses the document once, with
// handlers that stop it at what is refused here besides (a DOCTYPE, a
// version other than 1.x, a byte order mark that the declaration
// contradicts). The message is ours: the place counted in characters from
// the bytes, and for the faults a user makes by hand (a name given twice, an
// entity that is not defined, an end tag that does not match, a character
// that is not allowed) the names and characters themselves, read from the
// document at the place expat stopped.
#include "setup/xml/xml_well_formed.h"

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace keyferry {
namespace {

// The Char production of XML 1.0.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string CodePointText(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// Names go into messages that may be printed in any code page: ASCII only,
// '?' for each character beyond it.
std::string AsciiOfUtf8(std::string_view utf8) {
  std::string out;
  for (char c : utf8) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) out += c;
    else if (b >= 0xC0) out += '?';
  }
  return out;
}

// The document's bytes as expat reads them: 8-bit (UTF-8, US-ASCII or
// ISO-8859-1, as the declaration says) or UTF-16 in either byte order, as
// the first bytes tell, by the same rules as expat's.
class Document {
 public:
  Document(std::string_view bytes, bool utf16_le_given) : bytes_(bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (utf16_le_given) {
      unit_ = 2;
      if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) bom_ = 2;
    } else if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
      bom_ = 3;
    } else if (bytes.size() >= 2 && ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE))) {
      unit_ = 2, big_ = byte(0) == 0xFE, bom_ = 2;
    } else if (bytes.size() >= 2 && (byte(0) == 0 || byte(1) == 0)) {
      unit_ = 2, big_ = byte(0) == 0;
    }
  }

  bool utf16() const { return unit_ == 2; }
  bool utf8_bom() const { return bom_ == 3; }
  std::size_t size() const { return bytes_.size(); }

  // What the XML declaration named; "" before it is read or without one.
  void set_declared(std::string name) { declared_ = std::move(name); }
  const std::string& declared() const { return declared_; }

  XmlEncoding encoding() const {
    if (utf16()) return big_ ? XmlEncoding::kUtf16Be : XmlEncoding::kUtf16Le;
    return EqualsIgnoringCase(declared_, "ISO-8859-1") ? XmlEncoding::kLatin1 : XmlEncoding::kUtf8;
  }

  // The character at byte `at` and the bytes it takes; false when the bytes
  // there are no character (not UTF-8, a lone surrogate, the end).
  bool CharAt(std::size_t at, char32_t* c, std::size_t* length) const {
    if (at >= bytes_.size()) return false;
    if (utf16()) {
      const char32_t u = Unit(at);
      if (at + 2 > bytes_.size()) return false;
      *c = u, *length = 2;
      if (u >= 0xD800 && u <= 0xDBFF && at + 4 <= bytes_.size()) {
        const char32_t low = Unit(at + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) *c = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), *length = 4;
      }
      return !IsSurrogate(*c);
    }
    const unsigned char b = Byte(at);
    if (b < 0x80 || latin1()) {
      *c = b, *length = 1;
      return true;
    }
    std::size_t n = 0;
    char32_t value = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) n = 2, value = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, value = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, value = b & 0x07, min = 0x10000;
    if (n == 0 || at + n > bytes_.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((Byte(at + k) & 0xC0) != 0x80) return false;
      value = (value << 6) | (Byte(at + k) & 0x3F);
    }
    if (value < min || value > 0x10FFFF || IsSurrogate(value)) return false;
    *c = value, *length = n;
    return true;
  }

  // The ASCII character (or 0) of the unit at byte `at`.
  char AsciiAt(std::size_t at) const {
    if (at + unit_ > bytes_.size()) return 0;
    const char32_t u = utf16() ? Unit(at) : Byte(at);
    return u < 0x80 ? static_cast<char>(u) : 0;
  }

  // Whether the units from byte `at` on are the ASCII text `text`.
  bool AsciiAt(std::size_t at, std::string_view text) const {
    for (char c : text) {
      if (AsciiAt(at) != c) return false;
      at += unit_;
    }
    return true;
  }

  std::size_t unit() const { return unit_; }

  // The name at byte `at`, up to what ends a name in markup.
  std::string NameAt(std::size_t at) const {
    std::string name;
    char32_t c;
    std::size_t length;
    while (name.size() < 200 && CharAt(at, &c, &length)) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=' || c == '/' || c == '>' || c == ';' ||
          c == '"' || c == '\'' || c == '<' || c == '&') {
        break;
      }
      name += c < 0x80 ? static_cast<char>(c) : '?';
      at += length;
    }
    return name;
  }

  // "line L, column C" of byte `at`: lines end at CR, LF or CR LF; each
  // character after the byte order mark is a column.
  std::string Where(std::size_t at) const {
    std::size_t line = 1, column = 1;
    bool after_cr = false;
    at = std::min(at, bytes_.size());
    for (std::size_t i = bom_; i < at;) {
      char32_t c;
      std::size_t length;
      if (!CharAt(i, &c, &length)) c = 0xFFFD, length = unit_;
      if (c == '\r' || (c == '\n' && !after_cr)) {
        ++line, column = 1;
      } else if (c != '\n') {
        ++column;
      }
      after_cr = c == '\r';
      i += length;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  // Where the first lone surrogate of a UTF-16 document is; npos if none.
  std::size_t LoneSurrogate() const {
    if (!utf16()) return std::string_view::npos;
    for (std::size_t i = bom_; i + 2 <= bytes_.size();) {
      char32_t c;
      std::size_t length;
      if (CharAt(i, &c, &length)) {
        i += length;
      } else if (IsSurrogate(Unit(i))) {
        return i;
      } else {
        i += 2;
      }
    }
    return std::string_view::npos;
  }

 private:
  bool latin1() const { return EqualsIgnoringCase(declared_, "ISO-8859-1"); }
  unsigned char Byte(std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }
  char32_t Unit(std::size_t i) const {
    return big_ ? (char32_t{Byte(i)} << 8) | Byte(i + 1) : (char32_t{Byte(i + 1)} << 8) | Byte(i);
  }

  std::string_view bytes_;
  std::size_t unit_ = 1;
  bool big_ = false;
  std::size_t bom_ = 0;
  std::string declared_;
};

// One run of expat over a document, and what its handlers found.
class Check {
 public:
  Check(std::string_view bytes, bool utf16_le_given) : doc_(bytes, utf16_le_given), bytes_(bytes) {
    // UTF-16LE given: the declaration's encoding is then not consulted.
    parser_ = XML_ParserCreate(utf16_le_given ? "UTF-16LE" : nullptr);
  }
  ~Check() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

  bool Run(std::string* error) {
    if (parser_ == nullptr) {
      *error = "out of memory";
      return false;
    }
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, OnXmlDecl);
    XML_SetStartDoctypeDeclHandler(parser_, OnDoctype);
    XML_SetElementHandler(parser_, OnStart, OnEnd);

    // In pieces that XML_Parse's int length holds; it keeps its state
    // between them.
    constexpr std::size_t kPiece = std::numeric_limits<int>::max() / 2;
    bool parsed = true;
    std::size_t at = 0;
    do {
      const std::size_t piece = std::min(kPiece, bytes_.size() - at);
      const bool last = at + piece == bytes_.size();
      parsed = XML_Parse(parser_, bytes_.data() + at, static_cast<int>(piece), last) == XML_STATUS_OK;
      at += piece;
      if (last) break;
    } while (parsed);

    std::size_t fault_at = std::string_view::npos;
    std::string what;
    if (!own_fault_.empty()) {
      fault_at = own_fault_at_, what = own_fault_;
    } else if (!parsed) {
      const XML_Index index = XML_GetCurrentByteIndex(parser_);
      fault_at = index < 0 ? bytes_.size() : static_cast<std::size_t>(index);
      what = ExpatFault(XML_GetErrorCode(parser_), fault_at);
    }
    // Expat takes a high surrogate with any unit after it as a pair.
    const std::size_t lone = doc_.LoneSurrogate();
    if (lone != std::string_view::npos && lone < fault_at) {
      fault_at = lone, what = "a lone UTF-16 surrogate";
    }
    if (fault_at == std::string_view::npos) return true;
    *error = doc_.Where(fault_at) + ": " + what;
    return false;
  }

  XmlEncoding encoding() const { return doc_.encoding(); }

 private:
  std::size_t EventAt() const {
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    return index < 0 ? 0 : static_cast<std::size_t>(index);
  }

  // Stops the parse at a fault of ours; the first one counts.
  void Refuse(std::size_t at, std::string what) {
    if (own_fault_.empty()) own_fault_at_ = at, own_fault_ = std::move(what);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void OnXmlDecl(void* data, const XML_Char* version, const XML_Char* encoding, int) {
    Check& check = *static_cast<Check*>(data);
    const std::size_t decl_at = check.EventAt();
    check.doc_.set_declared(encoding != nullptr ? encoding : "");
    // The Fifth Edition writes the version as "1." and digits.
    const std::string_view v = version != nullptr ? version : "";
    if (v.size() < 3 || v.substr(0, 2) != "1." ||
        v.find_first_not_of("0123456789", 2) != std::string_view::npos) {
      // The version is the declaration's first value: its opening quote
      // is the first quote of the declaration.
      std::size_t at = decl_at;
      while (at < check.doc_.size() && check.doc_.AsciiAt(at) != '"' && check.doc_.AsciiAt(at) != '\'') {
        at += check.doc_.unit();
      }
      check.Refuse(at + check.doc_.unit(), "the XML version must be 1.x");
      return;
    }
    if (check.doc_.utf8_bom() && encoding != nullptr && !EqualsIgnoringCase(encoding, "UTF-8")) {
      check.Refuse(0, "a UTF-8 byte order mark, but the declaration names " + AsciiOfUtf8(encoding));
    }
  }

  // Expat reports the declaration once its name and identifiers are read:
  // the place said is that of its "<!DOCTYPE", before them.
  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Check& check = *static_cast<Check*>(data);
    std::size_t at = check.EventAt();
    while (at > 0 && !check.doc_.AsciiAt(at, "<!DOCTYPE")) at -= std::min(at, check.doc_.unit());
    check.Refuse(at, "a document type declaration (DOCTYPE) is not accepted");
  }

  // Where each open element's start tag begins, for the message of an end
  // tag that does not match.
  static void OnStart(void* data, const XML_Char*, const XML_Char**) {
    Check& check = *static_cast<Check*>(data);
    check.open_.push_back(check.EventAt());
  }
  static void OnEnd(void* data, const XML_Char*) {
    Check& check = *static_cast<Check*>(data);
    if (!check.open_.empty()) check.open_.pop_back();
  }

  std::string ExpatFault(XML_Error code, std::size_t& at) const {
    const std::size_t unit = doc_.unit();
    switch (code) {
      case XML_ERROR_DUPLICATE_ATTRIBUTE:
        return "the attribute " + doc_.NameAt(at) + " is given twice";
      case XML_ERROR_UNDEFINED_ENTITY:
        return "the entity &" + doc_.NameAt(at + unit) + "; is not defined";
      case XML_ERROR_TAG_MISMATCH:
        if (!open_.empty()) {
          return "the end tag " + doc_.NameAt(at) + " does not close the element " +
                 doc_.NameAt(open_.back() + unit);
        }
        break;
      case XML_ERROR_UNKNOWN_ENCODING:
        return "the encoding " + AsciiOfUtf8(doc_.declared()) +
               " is not supported (UTF-8, UTF-16 and ISO-8859-1 are)";
      case XML_ERROR_INCORRECT_ENCODING:
        return doc_.utf16() ? "a UTF-16 document whose declaration names " + AsciiOfUtf8(doc_.declared())
                            : "the declaration names " + AsciiOfUtf8(doc_.declared()) +
                                  ", but the document is not in UTF-16";
      case XML_ERROR_BAD_CHAR_REF:
        return "a character reference to a character not allowed in XML";
      case XML_ERROR_MISPLACED_XML_PI:
        return "an XML declaration may only open the document";
      case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
        return "content after the document element";
      case XML_ERROR_NO_ELEMENTS:
        if (open_.empty()) return "no document element";
        return "the document ends inside the element " + doc_.NameAt(open_.back() + unit);
      case XML_ERROR_INVALID_TOKEN:
      case XML_ERROR_PARTIAL_CHAR: {
        if (at >= doc_.size()) break;
        // Said of the character itself when it is one XML does not allow.
        char32_t c;
        std::size_t length;
        if (!doc_.utf16() && EqualsIgnoringCase(doc_.declared(), "US-ASCII") &&
            static_cast<unsigned char>(bytes_[at]) >= 0x80) {
          return "a byte above 0x7F in a document declared US-ASCII";
        }
        if (!doc_.CharAt(at, &c, &length)) {
          return doc_.utf16() ? "a lone UTF-16 surrogate" : "bytes that are not UTF-8";
        }
        if (!IsXmlChar(c)) return "character " + CodePointText(c) + " is not allowed in XML";
        // Else of the '&' or '<' that a user writes for the character.
        std::string what;
        if (MarkupCharacterFault(&at, &what)) return what;
        break;
      }
      default:
        break;
    }
    const XML_LChar* text = XML_ErrorString(code);
    return text != nullptr ? text : "not well-formed";
  }

  // Expat stops at the first character that no token takes, which for a
  // stray '&' or '<' is the one after it. Moves *at to the '&' or '<'.
  bool MarkupCharacterFault(std::size_t* at, std::string* what) const {
    const std::size_t unit = doc_.unit();
    // An '&' and what follows it up to here: a reference without its ';',
    // or none at all.
    const std::size_t stop = *at;
    std::size_t start = stop;
    auto reference_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '.' ||
             c == '-' || c == '_' || c == ':';
    };
    while (start >= unit && reference_char(doc_.AsciiAt(start - unit))) start -= unit;
    if (start >= unit && doc_.AsciiAt(start - unit) == '&') {
      *at = start - unit;
      if (start == stop) {
        *what = "'&' that starts no reference (write &amp;)";
      } else if (doc_.AsciiAt(start) == '#') {
        *what = "a malformed character reference";
      } else {
        *what = "an entity reference without its ';'";
      }
      return true;
    }
    if (doc_.AsciiAt(*at) == '<' && InsideAttributeValue(*at)) {
      *what = "'<' inside an attribute value (write &lt;)";
      return true;
    }
    if (*at >= unit && doc_.AsciiAt(*at - unit) == '<') {
      *at -= unit;
      *what = "'<' that starts no markup (write &lt;)";
      return true;
    }
    return false;
  }

  // Whether byte `at` lies inside a quoted value of the tag that the last
  // '<' before it opens.
  bool InsideAttributeValue(std::size_t at) const {
    const std::size_t unit = doc_.unit();
    std::size_t tag = at;
    do {
      if (tag < unit) return false;
      tag -= unit;
    } while (doc_.AsciiAt(tag) != '<');
    char quote = 0;
    for (std::size_t i = tag + unit; i < at; i += unit) {
      const char c = doc_.AsciiAt(i);
      if (quote == 0 && (c == '"' || c == '\'')) quote = c;
      else if (c == quote) quote = 0;
    }
    return quote != 0;
  }

  Document doc_;
  std::string_view bytes_;
  XML_Parser parser_ = nullptr;
  std::vector<std::size_t> open_;
  std::size_t own_fault_at_ = 0;
  std::string own_fault_;
};

}  // namespace

bool CheckXmlDocument(std::string_view bytes, XmlEncoding* encoding, std::string* error) {
  Check check(bytes, false);
  if (!check.Run(error)) return false;
  *encoding = check.encoding();
  return true;
}

bool CheckXmlDocument(std::u16string_view text, std::string* error) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  Check check(bytes, true);
  return check.Run(error);
}

}  // namespace keyferry
