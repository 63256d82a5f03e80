// The well-formedness check: the input is decoded to code points first (so
// that an encoding error has a position too), then one pass over them
// follows the grammar's productions, named in the comments as the XML 1.0
// recommendation names them. Element nesting is kept on an explicit stack,
// so a deeply nested document costs no C++ stack.
#include "setup/codes/xml_well_formed.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace keyferry {
namespace {

// [2] Char
bool IsXmlChar(char32_t c) {
  // Tabs, line feeds and carriage returns are the controls let through. The gaps between the
  // ranges leave out the surrogates D800 to DFFF as well as FFFE and FFFF. U+0000 fails too, which
  // lets Peek use 0 for the end of the text.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// [3] S
bool IsSpace(char32_t c) { return c == 0x20 || c == 0x9 || c == 0xD || c == 0xA; }

// [4] NameStartChar
bool IsNameStartChar(char32_t c) {
  // The ranges skip a few characters that sit among letters, such as U+00D7 (multiplication sign),
  // U+00F7 (division sign) and U+037E. A colon counts as an ordinary name character, so a name
  // like a:b:c passes and namespace rules are not checked here.
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// [4a] NameChar
bool IsNameChar(char32_t c) {
  // Digits, '-' and '.' may continue a name but not begin it: "a-1" is a name, "1a" is not.
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Folds A to Z and leaves other code points unchanged, so the result does not depend on a locale.
char32_t AsciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The lengths are compared first, so b[i] stays in range and a longer name such as
// "xml-stylesheet" does not equal "xml".
bool EqualsIgnoringCase(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast keeps a char above 0x7F from being sign-extended into a huge code point where char
    // is signed.
    if (AsciiLower(a[i]) != AsciiLower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Pads to at least four hex digits, so 0x1 gives "U+0001" and 0x1F600 gives "U+1F600". Even eight
// digits with the prefix and the terminator fit the 16-byte buffer.
std::string CodePointText(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// Lossy, for error messages: each code point above 0x7F becomes a single '?', whatever its length
// in bytes.
std::string Ascii(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// A decoded document: its code points, and for an error inside the bytes
// the index of the first code point that could not be decoded.
struct Decoded {
  // After an error this still holds what was decoded before it, and CheckDecoded counts those
  // characters to find the position.
  std::u32string text;
  std::string error;  // empty when all decoded
};

// Appends code points to out->text until the bytes end or a bad sequence sets out->error. With
// ascii_only the first byte above 0x7F is already an error.
void DecodeUtf8(std::string_view bytes, bool ascii_only, Decoded* out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out->text += static_cast<char32_t>(b);
      ++i;
      continue;
    }
    if (ascii_only) {
      out->error = "a byte above 0x7F in a document declared US-ASCII";
      return;
    }
    // A length that stays 0 marks a byte that cannot start a sequence: a stray continuation byte,
    // C0, C1, or F5 and above.
    std::size_t length = 0;
    char32_t c = 0, min = 0;
    // The lead byte gives the sequence length and the top bits of the value; min is the smallest
    // value that needs this length. For the euro sign, E2 82 AC, the lead gives length 3 and c =
    // 2, and the two continuation bytes bring c to 0x82 and then 0x20AC.
    if (b >= 0xC2 && b <= 0xDF) length = 2, c = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, c = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, c = b & 0x07, min = 0x10000;
    // A sequence cut off by the end of the input is refused here, before the loop could read past
    // the bytes.
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    // The lead byte ranges alone do not rule these out: E0 80 80 is overlong (0 is below 0x800),
    // F4 90 80 80 exceeds 0x10FFFF, and ED A0 80 encodes the surrogate D800.
    if (!valid || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out->error = "bytes that are not UTF-8";
      return;
    }
    out->text += c;
    i += length;
  }
}

// unit(i) returns the code unit at i and is called with i below count. This lets byte pairs of
// either order and a UTF-16 string share one decoder.
template <typename Unit>
void DecodeUtf16(const Unit& unit, std::size_t count, Decoded* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = unit(i);
    // A high surrogate in the last position has no partner to read, so it falls through to the
    // lone surrogate error below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The extra ++i steps over the low half.
        out->text += 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out->error = "a lone UTF-16 surrogate";
      return;
    }
    out->text += u;
  }
}

// The encoding name of an XML declaration at the start of ASCII-compatible
// bytes, found leniently (the grammar pass checks the declaration properly).
// Empty when there is no declaration or it names no encoding.
std::string DeclaredEncoding(std::string_view bytes) {
  // The space after "<?xml" matters: "<?xml-stylesheet" opens an ordinary processing instruction.
  // The size test keeps bytes[5] in range.
  if (bytes.size() < 6 || bytes.substr(0, 5) != "<?xml" || !IsSpace(static_cast<unsigned char>(bytes[5]))) {
    return "";
  }
  // Limits the search to the declaration, so the word "encoding" further down the document is not
  // picked up. When "?>" is absent, end is npos and substr takes everything.
  const std::size_t end = bytes.find("?>");
  const std::string_view decl = bytes.substr(0, end);
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  // Steps over the eight letters of "encoding"; the loop then passes spaces and '=' in whatever
  // order they come.
  at += 8;
  while (at < decl.size() && (IsSpace(static_cast<unsigned char>(decl[at])) || decl[at] == '=')) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return "";
  const std::size_t close = decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) return "";
  std::string name(decl.substr(at + 1, close - at - 1));
  // Encoding names are compared without regard to case, so callers can test against lower-case
  // literals: "UTF-8" comes back as "utf-8".
  for (char& c : name) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  return name;
}

// Recursive descent over the code points with a single cursor, i_. A production returns true with
// i_ just past what it matched. On failure it records a position and message through Fail or
// FailAt and returns false, and callers must pass that false straight up. Document then turns the
// record into text. One Checker serves one document, since i_ is not reset.
class Checker {
 public:
  explicit Checker(std::u32string_view text) : s_(text) {}

  // [1] document ::= prolog element Misc*
  bool Document(std::string* error) {
    // Order matters: the character check covers the whole text before the grammar starts, so an
    // illegal character late in the document is reported ahead of an earlier grammar error. *error
    // is written only on failure.
    if (!CheckChars() || !Prolog() || !Element() || !Miscs()) return Report(error);
    // Miscs stops at the first thing that is not a comment, instruction or space. For "<a/><b/>"
    // that is the second element, reported at column 5.
    if (i_ != s_.size()) {
      Fail("content after the document element");
      return Report(error);
    }
    return true;
  }

 private:
  bool Report(std::string* error) {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < fail_at_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what_;
    return false;
  }

  // Both return false so that a production can end with "return Fail(...)". Fail blames the
  // cursor; FailAt takes an earlier place, such as the start of a name already passed.
  bool Fail(std::string what) { return FailAt(i_, std::move(what)); }
  bool FailAt(std::size_t at, std::string what) {
    fail_at_ = at;
    what_ = std::move(what);
    return false;
  }

  bool AtEnd() const { return i_ >= s_.size(); }
  // Past the end this gives 0, which CheckChars has already ruled out in the text, so 0 cannot be
  // mistaken for a character.
  char32_t Peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
  bool LookingAt(std::string_view ascii) const {
    // Clamping i_ keeps the unsigned subtraction from wrapping round if the cursor were ever past
    // the end.
    if (s_.size() - std::min(i_, s_.size()) < ascii.size()) return false;
    for (std::size_t k = 0; k < ascii.size(); ++k) {
      if (s_[i_ + k] != static_cast<unsigned char>(ascii[k])) return false;
    }
    return true;
  }
  // Moves the cursor only on a full match and records no error otherwise, so alternatives can be
  // tried one after another.
  bool Take(std::string_view ascii) {
    if (!LookingAt(ascii)) return false;
    i_ += ascii.size();
    return true;
  }
  bool Expect(std::string_view ascii, const char* what) {
    return Take(ascii) || Fail(std::string("expected ") + what);
  }
  // Tells whether there was a space at all, which callers need where the grammar requires one.
  bool SkipSpace() {
    const std::size_t start = i_;
    while (!AtEnd() && IsSpace(s_[i_])) ++i_;
    return i_ != start;
  }

  // Every character must be a Char, whatever construct it stands in.
  bool CheckChars() {
    for (std::size_t k = 0; k < s_.size(); ++k) {
      if (!IsXmlChar(s_[k])) return FailAt(k, "character " + CodePointText(s_[k]) + " is not allowed in XML");
    }
    return true;
  }

  // [5] Name
  bool Name(std::u32string_view* name) {
    // The cursor has not moved when this fails, so the position reported is where the name should
    // have begun.
    if (AtEnd() || !IsNameStartChar(Peek())) return Fail("expected a name");
    const std::size_t start = i_++;
    while (!AtEnd() && IsNameChar(Peek())) ++i_;
    *name = s_.substr(start, i_ - start);
    return true;
  }

  // [25] Eq
  bool Eq() {
    SkipSpace();
    if (!Expect("=", "'='")) return false;
    SkipSpace();
    return true;
  }

  // A quoted literal of the declaration, returned without its quotes.
  bool Quoted(std::u32string_view* value) {
    const char32_t quote = Peek();
    if (quote != '"' && quote != '\'') return Fail("expected a quoted value");
    const std::size_t start = ++i_;
    while (!AtEnd() && Peek() != quote) ++i_;
    if (AtEnd()) return Fail("the document ends inside a quoted value");
    *value = s_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  // [23] XMLDecl ::= '<?xml' VersionInfo EncodingDecl? SDDecl? S? '?>'
  bool XmlDecl() {
    i_ += 5;  // "<?xml", followed by a space (the caller looked)
    SkipSpace();
    std::u32string_view value;
    // [24] VersionInfo, [26] VersionNum ::= '1.' [0-9]+
    if (!Take("version")) return Fail("the XML declaration must begin with its version");
    if (!Eq()) return false;
    // Eq has left the cursor on the opening quote, so one further is the first character of the
    // value, where a bad value is reported.
    const std::size_t value_at = i_ + 1;
    if (!Quoted(&value)) return false;
    // The size test requires at least one digit after "1.": "1.0" and "1.1" pass, "1." and "2.0"
    // do not.
    if (value.size() < 3 || value.substr(0, 2) != U"1." ||
        !std::all_of(value.begin() + 2, value.end(), [](char32_t c) { return c >= '0' && c <= '9'; })) {
      return FailAt(value_at, "the XML version must be 1.x");
    }
    // Remembers whether a space preceded the next item. Without one, neither encoding nor
    // standalone is tried and the check for '?>' fails, as in version="1.0"encoding="UTF-8". When
    // encoding is absent, the same space serves standalone.
    bool spaced = SkipSpace();
    // [80] EncodingDecl, [81] EncName ::= [A-Za-z] ([A-Za-z0-9._] | '-')*
    if (spaced && Take("encoding")) {
      if (!Eq()) return false;
      const std::size_t name_at = i_ + 1;
      if (!Quoted(&value)) return false;
      auto letter = [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
      if (value.empty() || !letter(value[0]) ||
          !std::all_of(value.begin(), value.end(), [&](char32_t c) {
            return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
          })) {
        return FailAt(name_at, "not an encoding name");
      }
      spaced = SkipSpace();
    }
    // [32] SDDecl
    if (spaced && Take("standalone")) {
      if (!Eq()) return false;
      const std::size_t value_at2 = i_ + 1;
      if (!Quoted(&value)) return false;
      if (value != U"yes" && value != U"no") return FailAt(value_at2, "standalone must be yes or no");
      SkipSpace();
    }
    return Expect("?>", "'?>' to end the XML declaration");
  }

  // [22] prolog ::= XMLDecl? Misc* (doctypedecl Misc*)?
  bool Prolog() {
    // Tried at the very start, as nothing, not even a space, may come before the declaration. A
    // later "<?xml " reaches PI through Miscs and is refused there.
    if (LookingAt("<?xml") && IsSpace(Peek(5)) && !XmlDecl()) return false;
    if (!Miscs()) return false;
    if (LookingAt("<!DOCTYPE")) return Fail("a document type declaration (DOCTYPE) is not accepted");
    if (AtEnd()) return Fail("no document element");
    if (Peek() != '<') return Fail("text before the document element");
    return true;
  }

  // [27] Misc ::= Comment | PI | S, any number.
  bool Miscs() {
    for (;;) {
      SkipSpace();
      if (LookingAt("<!--")) {
        if (!Comment()) return false;
      } else if (LookingAt("<?")) {
        if (!PI()) return false;
      } else {
        return true;
      }
    }
  }

  // [15] Comment ::= '<!--' ((Char - '-') | ('-' (Char - '-')))* '-->'
  bool Comment() {
    i_ += 4;
    for (;;) {
      if (AtEnd()) return Fail("the document ends inside a comment");
      if (LookingAt("--")) {
        // "--" may appear only as part of the closing "-->", so a comment ending in "--->" fails
        // at the first of its three dashes.
        if (Peek(2) != '>') return Fail("'--' inside a comment");
        i_ += 3;
        return true;
      }
      ++i_;
    }
  }

  // [16] PI ::= '<?' PITarget (S (Char* - (Char* '?>' Char*)))? '?>'
  // [17] PITarget ::= Name - (('X' | 'x') ('M' | 'm') ('L' | 'l'))
  bool PI() {
    const std::size_t start = i_;
    i_ += 2;
    std::u32string_view target;
    if (!Name(&target)) return false;
    // Compares the whole target, in any case: "XML" is refused while "xml-stylesheet" is allowed.
    if (EqualsIgnoringCase(target, "xml")) {
      return FailAt(start, "an XML declaration may only open the document");
    }
    if (Take("?>")) return true;
    if (!SkipSpace()) return Fail("expected a space or '?>' after the processing instruction's target");
    while (!AtEnd() && !LookingAt("?>")) ++i_;
    if (AtEnd()) return Fail("the document ends inside a processing instruction");
    i_ += 2;
    return true;
  }

  // [66] CharRef and [68] EntityRef, at '&'. Without a DTD the only
  // entities are the five predefined ones.
  bool Reference() {
    const std::size_t start = i_++;
    if (Take("#")) {
      // Only a lower-case x selects hexadecimal. "&#X41;" finds no digits and is malformed.
      const bool hex = Take("x");
      char32_t value = 0;
      std::size_t digits = 0;
      for (; !AtEnd(); ++i_, ++digits) {
        const char32_t c = Peek();
        int d = -1;
        if (c >= '0' && c <= '9') d = static_cast<int>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<int>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<int>(c - 'A' + 10);
        if (d < 0) break;
        // "&#x41;" runs 4, then 4 * 16 + 1 = 65. The cap at 0x110000, one past the last code
        // point, keeps a long run of digits from wrapping round to a valid character, and
        // IsXmlChar refuses the capped value.
        value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
      }
      if (digits == 0 || !Take(";")) return FailAt(start, "a malformed character reference");
      if (!IsXmlChar(value)) {
        return FailAt(start, "a character reference to a character not allowed in XML");
      }
      return true;
    }
    std::u32string_view name;
    if (AtEnd() || !IsNameStartChar(Peek())) return FailAt(start, "'&' that starts no reference (write &amp;)");
    Name(&name);
    if (!Take(";")) return FailAt(start, "an entity reference without its ';'");
    if (name != U"amp" && name != U"lt" && name != U"gt" && name != U"apos" && name != U"quot") {
      return FailAt(start, "the entity &" + Ascii(name) + "; is not defined");
    }
    return true;
  }

  // [10] AttValue ::= '"' ([^<&"] | Reference)* '"' | "'" ([^<&'] | Reference)* "'"
  bool AttValue() {
    const char32_t quote = Peek();
    if (quote != '"' && quote != '\'') return Fail("an attribute value must be quoted");
    ++i_;
    for (;;) {
      if (AtEnd()) return Fail("the document ends inside an attribute value");
      const char32_t c = Peek();
      // Only the quote that opened the value closes it; the other kind is plain text inside.
      if (c == quote) {
        ++i_;
        return true;
      }
      if (c == '<') return Fail("'<' inside an attribute value (write &lt;)");
      if (c == '&') {
        if (!Reference()) return false;
      } else {
        ++i_;
      }
    }
  }

  // [40] STag / [44] EmptyElemTag, at '<'. *empty tells which it was.
  bool StartTag(std::u32string_view* name, bool* empty) {
    ++i_;
    if (!Name(name)) return false;
    // Holds views into the document, compared by content, and starts afresh for each tag.
    std::set<std::u32string_view> seen;  // a tree: an element may have very many attributes
    for (;;) {
      // The space is optional before '>' and '/>' but required before an attribute, so a="1"b="2"
      // fails at b.
      const bool spaced = SkipSpace();
      if (Take(">")) {
        *empty = false;
        return true;
      }
      if (Take("/>")) {
        *empty = true;
        return true;
      }
      if (AtEnd()) return Fail("the document ends inside a start tag");
      if (!spaced) return Fail("expected a space, '>' or '/>' in the start tag");
      // [41] Attribute ::= Name Eq AttValue
      const std::size_t attribute_at = i_;
      std::u32string_view attribute;
      if (!Name(&attribute)) return false;
      if (!seen.insert(attribute).second) {
        return FailAt(attribute_at, "the attribute " + Ascii(attribute) + " is given twice");
      }
      if (!Eq() || !AttValue()) return false;
    }
  }

  // [39] element, with [43] content; iterative over the nesting.
  bool Element() {
    // Names of the elements still open, innermost last. They are views into s_, so no name is
    // copied.
    std::vector<std::u32string_view> open;
    std::u32string_view name;
    bool empty = false;
    if (!StartTag(&name, &empty)) return false;
    // A document element such as "<a/>" has no content or end tag to look for.
    if (empty) return true;
    open.push_back(name);
    while (!open.empty()) {
      if (AtEnd()) return Fail("the document ends inside the element " + Ascii(open.back()));
      const char32_t c = Peek();
      if (c == '&') {
        if (!Reference()) return false;
      } else if (c != '<') {
        // [14] CharData, which must not hold ']]>'.
        if (LookingAt("]]>")) return Fail("']]>' in text");
        ++i_;
      } else if (LookingAt("</")) {
        // [42] ETag ::= '</' Name S? '>'
        i_ += 2;
        // Kept because Name moves the cursor; a mismatch is reported at the end tag's name.
        const std::size_t name_at = i_;
        if (!Name(&name)) return false;
        if (name != open.back()) {
          return FailAt(name_at, "the end tag " + Ascii(name) + " does not close the element " +
                                     Ascii(open.back()));
        }
        SkipSpace();
        if (!Expect(">", "'>' to end the end tag")) return false;
        open.pop_back();
      } else if (LookingAt("<!--")) {
        if (!Comment()) return false;
      } else if (LookingAt("<![CDATA[")) {
        // [18] CDSect
        i_ += 9;
        while (!AtEnd() && !LookingAt("]]>")) ++i_;
        if (AtEnd()) return Fail("the document ends inside a CDATA section");
        i_ += 3;
      } else if (LookingAt("<?")) {
        if (!PI()) return false;
      } else if (LookingAt("<!")) {
        // Must come after the comment and CDATA tests, which share this prefix. A DOCTYPE inside
        // an element ends here.
        return Fail("'<!' that opens no comment or CDATA section");
      } else {
        if (!StartTag(&name, &empty)) return false;
        // An empty-element tag has no end tag, so pushing it would make the next end tag mismatch.
        if (!empty) open.push_back(name);
      }
    }
    return true;
  }

  // Not owned: the decoded text must outlive the Checker and the names taken from it.
  std::u32string_view s_;
  std::size_t i_ = 0;
  std::size_t fail_at_ = 0;
  std::string what_;
};

// Reports a decoding error without running the grammar, since the text stops short there.
// Otherwise the grammar runs from skip, which callers set to 1 to pass over a byte order mark and
// 0 when there is none.
bool CheckDecoded(const Decoded& decoded, std::size_t skip, std::string* error) {
  if (!decoded.error.empty()) {
    // Positions count the characters decoded so far.
    std::size_t line = 1, column = 1;
    for (char32_t c : decoded.text) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           decoded.error;
    return false;
  }
  // The temporary Checker views decoded.text, which lives until the call returns.
  return Checker(std::u32string_view(decoded.text).substr(skip)).Document(error);
}

}  // namespace

// Settles the encoding from the first bytes, decodes, then checks the grammar. *encoding may be
// set even when the result is false, so it means something only after success.
bool CheckXmlDocument(std::string_view bytes, XmlEncoding* encoding, std::string* error) {
  // Past the end this gives 0x100, which equals no byte, so the comparisons below need no length
  // checks and empty input falls through to the 8-bit branch.
  auto byte = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
  Decoded decoded;
  if (byte(0) == 0xFE && byte(1) == 0xFF) {
    *encoding = XmlEncoding::kUtf16Be;
  } else if (byte(0) == 0xFF && byte(1) == 0xFE) {
    *encoding = XmlEncoding::kUtf16Le;
  } else if (byte(0) == 0x00 && byte(1) == '<' && byte(2) == 0x00 && byte(3) == '?') {
    *encoding = XmlEncoding::kUtf16Be;
  } else if (byte(0) == '<' && byte(1) == 0x00 && byte(2) == '?' && byte(3) == 0x00) {
    *encoding = XmlEncoding::kUtf16Le;
  } else {
    // The mark is removed before decoding, so it takes up no column in error positions. It also
    // settles the encoding as UTF-8, and a declaration naming another one is refused.
    const bool bom = byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF;
    const std::string_view text = bom ? bytes.substr(3) : bytes;
    const std::string declared = DeclaredEncoding(text);
    if (declared.empty() || declared == "utf-8") {
      DecodeUtf8(text, false, &decoded);
      *encoding = XmlEncoding::kUtf8;
    } else if (!bom && declared == "us-ascii") {
      DecodeUtf8(text, true, &decoded);
      *encoding = XmlEncoding::kUtf8;
    } else if (!bom && declared == "iso-8859-1") {
      // In ISO-8859-1 each byte is its own code point: 0xE9 becomes U+00E9. The cast prevents sign
      // extension.
      for (char b : text) decoded.text += static_cast<unsigned char>(b);
      *encoding = XmlEncoding::kLatin1;
    } else {
      *error = bom ? "line 1, column 1: a UTF-8 byte order mark, but the declaration names " + declared
                   : "line 1, column 1: the encoding " + declared +
                         " is not supported (UTF-8, UTF-16 and ISO-8859-1 are)";
      return false;
    }
    return CheckDecoded(decoded, 0, error);
  }

  // UTF-16: pairs of bytes, the mark (when there is one) dropped.
  const bool big = *encoding == XmlEncoding::kUtf16Be;
  const std::size_t units = bytes.size() / 2;
  // Joins two bytes in the order found above: 00 3C is '<' when big-endian, 3C 00 when
  // little-endian.
  auto unit = [&](std::size_t i) -> char32_t {
    const unsigned a = byte(2 * i), b = byte(2 * i + 1);
    return big ? (a << 8 | b) : (b << 8 | a);
  };
  if (bytes.size() % 2 != 0) {
    *error = "the UTF-16 document has an odd number of bytes";
    return false;
  }
  DecodeUtf16(unit, units, &decoded);
  // Read in the right byte order, either mark decodes to FEFF. Input recognised by its "<?" has no
  // mark to skip.
  const std::size_t skip = !decoded.text.empty() && decoded.text[0] == 0xFEFF ? 1 : 0;
  if (decoded.error.empty()) {
    // The declaration is ASCII: its leading ASCII characters hold it.
    std::string ascii;
    for (std::size_t i = skip; i < decoded.text.size() && decoded.text[i] < 0x80; ++i) {
      ascii += static_cast<char>(decoded.text[i]);
    }
    const std::string declared = DeclaredEncoding(ascii);
    // The declaration may name UTF-16 in general or the byte order actually found; "utf-16le" in a
    // big-endian document is refused.
    if (!declared.empty() && declared != "utf-16" && declared != (big ? "utf-16be" : "utf-16le")) {
      *error = "line 1, column 1: a UTF-16 document whose declaration names " + declared;
      return false;
    }
  }
  return CheckDecoded(decoded, skip, error);
}

// For text already in memory as UTF-16: no byte order to find, and the encoding a declaration
// names is not compared with anything, though its syntax is still checked.
bool CheckXmlDocument(std::u16string_view text, std::string* error) {
  Decoded decoded;
  DecodeUtf16([&](std::size_t i) -> char32_t { return text[i]; }, text.size(), &decoded);
  const std::size_t skip = !decoded.text.empty() && decoded.text[0] == 0xFEFF ? 1 : 0;
  return CheckDecoded(decoded, skip, error);
}

}  // namespace keyferry
