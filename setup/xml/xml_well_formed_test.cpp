/*
 * Pins down what CheckXmlDocument accepts, what it refuses and with which message, position and
 * encoding, using libexpat as a second judge of the same bytes. The tables of documents go through
 * Accepts, which wraps the check, and where both should agree also through ExpatAccepts. Points on
 * which the check is stricter (the version, a lone high surrogate) have tests of their own, so the
 * last test can edit documents at random and treat a remaining difference as a failure. The tests
 * share no state.
 */
#include "setup/xml/xml_well_formed.h"

#include <expat.h>

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keyferry {
namespace {

// libexpat's own verdict on the same bytes, without what the check adds to
// it. A DOCTYPE counts as refused here too (expat would take it).
bool ExpatAccepts(const std::string& bytes) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  bool doctype = false;
  XML_SetUserData(parser, &doctype);
  XML_SetStartDoctypeDeclHandler(parser, [](void* data, const XML_Char*, const XML_Char*,
                                            const XML_Char*, int) { *static_cast<bool*>(data) = true; });
  // The final 1 says that no more input follows. Without it an empty or cut-off document would not
  // yet be an error and would pass as accepted.
  const bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok && !doctype;
}

// The check gets a real string even when the caller wants no message. The encoding it finds is
// dropped here; EncodingsOfAFile calls the check directly to see it.
bool Accepts(const std::string& bytes, std::string* error = nullptr) {
  XmlEncoding encoding;
  std::string ignored;
  return CheckXmlDocument(bytes, &encoding, error != nullptr ? error : &ignored);
}

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

struct Case {
  const char* name;
  std::string bytes;
};

TEST(CheckXmlDocument, AcceptsWellFormedDocuments) {
  // The rows sit near the edge of the grammar: ']]' in text is fine until a '>' follows it. The
  // deep nesting row is 100000 elements of 7 bytes each, 700000 bytes, on which a checker that
  // recursed once per element could run out of stack.
  const Case cases[] = {
      {"empty element", "<Root/>"},
      {"declaration, all of it", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes' ?>\n<Root/>\n"},
      {"declaration, version only", "<?xml version='1.0'?><Root/>"},
      {"comments and processing instructions around the root",
       "<!-- before --><?keep me?>\n<Root><!-- in --><?pi?></Root><!--after--><?end x?>  \n"},
      {"predefined entities and character references",
       "<Root a=\"&amp;&lt;&gt;&apos;&quot;&#65;&#x4e2d;\">&amp;&#10;&#x10FFFF;</Root>"},
      {"CDATA with markup characters", "<Root><![CDATA[<&]] >]]></Root>"},
      {"attributes in both quotes, spaces around =", "<Root a = 'x\"' b=\"y'\"\n\tc='>'/>"},
      {"nesting and end tag with space", "<a><b><c>text</c ></b><b/></a >"},
      {"names with dots, dashes, colons, non-ASCII", "<x:a-b.c \xE4\xB8\xAD=\"1\"><_\xC3\xA9/></x:a-b.c>"},
      {"a '>' in text and ']]' without '>'", "<Root>a > b ]] c</Root>"},
      {"byte order mark", "\xEF\xBB\xBF<Root/>"},
      {"deep nesting", Nested(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_TRUE(Accepts(c.bytes, &error)) << error;
    EXPECT_TRUE(ExpatAccepts(c.bytes)) << "expat disagrees";
  }
}

TEST(CheckXmlDocument, RefusesWhatAConformingParserRefuses) {
  // An \x escape takes as many hex digits as follow, so the control character row splits its
  // string before the 'b', which would otherwise become part of the number. The overlong row, C0
  // AF, spells U+002F in two bytes where one will do; ED A0 80 would decode to U+D800, a
  // surrogate.
  const Case cases[] = {
      {"duplicate attribute", "<Root a=\"1\" a=\"2\"/>"},
      {"undefined entity", "<Root>&bogus;</Root>"},
      {"undefined entity in an attribute", "<Root a=\"&ip;\"/>"},
      {"character reference to NUL", "<Root>&#0;</Root>"},
      {"character reference to a surrogate", "<Root>&#xD800;</Root>"},
      {"character reference out of range", "<Root>&#x110000;</Root>"},
      {"character reference without digits", "<Root>&#;</Root>"},
      {"control character in text", "<Root>a\x01" "b</Root>"},
      {"control character in an attribute", "<Root a=\"\x1F\"/>"},
      {"bare ampersand", "<Root>a & b</Root>"},
      {"ampersand without ';'", "<Root>&amp</Root>"},
      {"'<' inside an attribute", "<Root a=\"<\"/>"},
      {"second XML declaration", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><Root/>"},
      {"XML declaration after whitespace", " <?xml version=\"1.0\"?><Root/>"},
      {"XML declaration inside the root", "<Root><?xml version=\"1.0\"?></Root>"},
      {"PI target xml in another case", "<Root><?XmL x?></Root>"},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><Root/>"},
      {"standalone maybe", "<?xml version=\"1.0\" standalone=\"maybe\"?><Root/>"},
      {"'--' inside a comment", "<Root><!-- a -- b --></Root>"},
      {"comment ending in '--->'", "<Root><!-- a ---></Root>"},
      {"']]>' in text", "<Root>a ]]> b</Root>"},
      {"unterminated CDATA", "<Root><![CDATA[x</Root>"},
      {"unquoted attribute", "<Root a=1/>"},
      {"attributes not separated", "<Root a=\"1\"b=\"2\"/>"},
      {"mismatched end tag", "<Root><a></b></Root>"},
      {"unclosed element", "<Root><a>"},
      {"two document elements", "<Root/><Root/>"},
      {"text after the document element", "<Root/>x"},
      {"text before the document element", "x<Root/>"},
      {"empty", ""},
      {"whitespace only", " \n"},
      {"element name starting with a digit", "<1Root/>"},
      {"'<!' that is nothing", "<Root><!x></Root>"},
      {"bytes that are not UTF-8", "<Root>\xC3</Root>"},
      {"overlong UTF-8", "<Root>\xC0\xAF</Root>"},
      {"UTF-8 encoded surrogate", "<Root>\xED\xA0\x80</Root>"},
      {"US-ASCII declared, byte above 0x7F", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><Root>\xC3\xA9</Root>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Accepts(c.bytes));
    EXPECT_FALSE(ExpatAccepts(c.bytes)) << "expat disagrees";
  }
}

TEST(CheckXmlDocument, RefusesADoctype) {
  // A conforming parser takes these; we do not: the entity would be read
  // as "&ip;" by pugixml, not as what the DTD says.
  for (const std::string& bytes : {std::string("<!DOCTYPE Root><Root/>"),
                                  std::string("<!DOCTYPE Root [<!ENTITY ip \"10.0.0.1\">]><Root>&ip;</Root>")}) {
    SCOPED_TRACE(bytes);
    std::string error;
    EXPECT_FALSE(Accepts(bytes, &error));
    EXPECT_EQ(error, "line 1, column 1: a document type declaration (DOCTYPE) is not accepted");
  }
}

TEST(CheckXmlDocument, RefusesVersionsOtherThanOne) {
  // XML 1.0 (Fifth Edition) writes the version as "1." and digits; libexpat
  // still takes the older, looser form, so it is no judge here.
  for (const char* version : {"2.0", "1", "1.x", ".0", "10"}) {
    SCOPED_TRACE(version);
    std::string error;
    EXPECT_FALSE(Accepts(std::string("<?xml version=\"") + version + "\"?><Root/>", &error));
    // The column is that of the first character of the value: the text up to and including the
    // opening quote takes 15 characters.
    EXPECT_EQ(error, "line 1, column 16: the XML version must be 1.x");
  }
  EXPECT_TRUE(Accepts("<?xml version=\"1.1\"?><Root/>"));
}

TEST(CheckXmlDocument, SaysWhereAndWhat) {
  // An error points at the thing that is wrong, not at the start of its element: the second name
  // of a duplicate attribute, the name in a mismatched end tag, the '&' of a bad reference. In the
  // first row about columns, the start tag fills columns 1 to 3, the next two characters are 4 and
  // 5 though they take five bytes, and the control character is at 6. An unclosed element is
  // reported one column past the last character.
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"<Root a=\"1\"\n  a=\"2\"/>", "line 2, column 3: the attribute a is given twice"},
      {"<Root>\n<x>&bogus;</x></Root>", "line 2, column 4: the entity &bogus; is not defined"},
      {"<Root>\x01</Root>", "line 1, column 7: character U+0001 is not allowed in XML"},
      {"<Root>\n\n\xFF</Root>", "line 3, column 1: bytes that are not UTF-8"},
      {"<Root><a></b></Root>", "line 1, column 12: the end tag b does not close the element a"},
      // Columns count characters, not bytes; CR LF, CR and LF each end a
      // line; the byte order mark is no character.
      {"<R>\xE4\xB8\xAD\xC3\xA9\x01</R>", "line 1, column 6: character U+0001 is not allowed in XML"},
      {"<R>\r\n\r\x01</R>", "line 3, column 1: character U+0001 is not allowed in XML"},
      {"\xEF\xBB\xBF<R>\x0B</R>", "line 1, column 4: character U+000B is not allowed in XML"},
      {"<R>\xEF\xBF\xBE</R>", "line 1, column 4: character U+FFFE is not allowed in XML"},
      // Names beyond ASCII are shown with '?' for each such character.
      {"<R \xC3\xA9='1' \xC3\xA9='2'/>", "line 1, column 10: the attribute ? is given twice"},
      {"<\xE4\xB8\xAD><a></\xE4\xB8\xAD></a>", "line 1, column 9: the end tag ? does not close the element a"},
      {"<?xml version=\"1.0\" encoding=\"GBK\"?><R/>",
       "line 1, column 31: the encoding GBK is not supported (UTF-8, UTF-16 and ISO-8859-1 are)"},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><R>\xC3\xA9</R>",
       "line 1, column 45: a byte above 0x7F in a document declared US-ASCII"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R/>",
       "line 1, column 1: a UTF-8 byte order mark, but the declaration names ISO-8859-1"},
      {"\n  <!DOCTYPE R><R/>", "line 2, column 3: a document type declaration (DOCTYPE) is not accepted"},
      {"<!-- a -->\n<!DOCTYPE R SYSTEM \"r.dtd\" [<!ENTITY e 'x'>]><R>&e;</R>",
       "line 2, column 1: a document type declaration (DOCTYPE) is not accepted"},
      {"<?xml\n  version='2.0'?><R/>", "line 2, column 12: the XML version must be 1.x"},
      {"<R>", "line 1, column 4: the document ends inside the element R"},
      {"", "line 1, column 1: no document element"},
      {"<R/>\n<R/>", "line 2, column 1: content after the document element"},
      {"<R>a & b</R>", "line 1, column 6: '&' that starts no reference (write &amp;)"},
      {"<R a='&amp'/>", "line 1, column 7: an entity reference without its ';'"},
      {"<R>&#x;</R>", "line 1, column 4: a malformed character reference"},
      {"<R>&#0;</R>", "line 1, column 4: a character reference to a character not allowed in XML"},
      {"<R a=\"x'<\"/>", "line 1, column 9: '<' inside an attribute value (write &lt;)"},
      {"<R>1 < 2</R>", "line 1, column 6: '<' that starts no markup (write &lt;)"},
      {"<R><?xml version='1.0'?></R>", "line 1, column 4: an XML declaration may only open the document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string error;
    EXPECT_FALSE(Accepts(c.bytes, &error));
    // The whole message is compared, so a change of wording or position in the check needs a
    // change here.
    EXPECT_EQ(error, c.error);
  }
}

TEST(CheckXmlDocument, EncodingsOfAFile) {
  // Writes each code unit as two bytes in the order asked for: U+4E2D becomes 4E 2D when big is
  // true and 2D 4E when it is false. Adding the bytes as single characters keeps the zero high
  // byte of ASCII text, at which a C string would end.
  auto utf16 = [](const std::u16string& text, bool big, bool bom) {
    std::string bytes;
    if (bom) bytes = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
      const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
      bytes += big ? high : low;
      bytes += big ? low : high;
    }
    return bytes;
  };
  // The encoding has to come from the mark, the declaration or, in the UTF-16 row without a mark,
  // the order of the bytes themselves. A declaration that contradicts the bytes is refused, as is
  // one that contradicts the mark.
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
    XmlEncoding encoding;
  } cases[] = {
      {"UTF-8 without declaration", "<R>\xC3\xA9</R>", true, XmlEncoding::kUtf8},
      {"UTF-8 declared in lower case", "<?xml version=\"1.0\" encoding=\"utf-8\"?><R/>", true, XmlEncoding::kUtf8},
      {"ISO-8859-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R>\xE9</R>", true,
       XmlEncoding::kLatin1},
      {"UTF-16LE with a mark", utf16(u"<R>\u4e2d</R>", false, true), true, XmlEncoding::kUtf16Le},
      {"UTF-16BE with a mark", utf16(u"<R>\u4e2d</R>", true, true), true, XmlEncoding::kUtf16Be},
      {"UTF-16LE declared, no mark", utf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><R/>", false, false),
       true, XmlEncoding::kUtf16Le},
      {"UTF-16 with a surrogate pair", utf16(u"<R>\U0001F600</R>", false, true), true, XmlEncoding::kUtf16Le},
      {"UTF-16 with a lone surrogate", utf16(u"<R>\xD800</R>", false, true), false, XmlEncoding::kUtf16Le},
      {"UTF-16 declaring UTF-8", utf16(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><R/>", false, true), false,
       XmlEncoding::kUtf16Le},
      {"UTF-16 with an odd byte", utf16(u"<R/>", false, true) + "x", false, XmlEncoding::kUtf16Le},
      {"GBK declared", "<?xml version=\"1.0\" encoding=\"GBK\"?><R/>", false, XmlEncoding::kUtf8},
      {"UTF-8 mark with ISO-8859-1 declared", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R/>",
       false, XmlEncoding::kUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as UTF-8, so the accepted UTF-16 and ISO-8859-1 rows pass only if the check sets it.
    XmlEncoding encoding = XmlEncoding::kUtf8;
    std::string error;
    EXPECT_EQ(CheckXmlDocument(c.bytes, &encoding, &error), c.accepted) << error;
    if (c.accepted) {
      EXPECT_EQ(encoding, c.encoding);
    }
  }
}

TEST(CheckXmlDocument, Utf16TextIgnoresTheDeclaredEncoding) {
  std::string error;
  // This overload gets text that is already decoded, so the declared encoding no longer describes
  // it: UTF-8 and even GBK pass here, though a file in UTF-16 that declares UTF-8, or one that
  // declares GBK, is refused.
  EXPECT_TRUE(CheckXmlDocument(std::u16string_view(u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-8\"?><R/>"), &error))
      << error;
  EXPECT_TRUE(CheckXmlDocument(std::u16string_view(u"<?xml version=\"1.0\" encoding=\"GBK\"?><R/>"), &error))
      << error;
  EXPECT_FALSE(CheckXmlDocument(std::u16string_view(u"<R>\xDC00</R>"), &error));
  EXPECT_EQ(error, "line 1, column 4: a lone UTF-16 surrogate");
  EXPECT_FALSE(CheckXmlDocument(std::u16string_view(u"<R a='1' a='1'/>"), &error));
  EXPECT_EQ(error, "line 1, column 10: the attribute a is given twice");
  EXPECT_FALSE(CheckXmlDocument(std::u16string_view(u"\uFEFF<R>\n\U0001F600&x;</R>"), &error));
  EXPECT_EQ(error, "line 2, column 2: the entity &x; is not defined");
}

// A high surrogate with anything but a low one after it is no character;
// libexpat reads it and the unit after it as a pair, and takes the document.
TEST(CheckXmlDocument, RefusesALoneHighSurrogateThatExpatTakes) {
  // The letters x and z are no hex digits, so they end the escape and stand as the unit after the
  // surrogate. In the last text D83D, the high half of U+1F600, follows a whole pair, so the check
  // must step over that pair correctly to see that this one stands alone.
  const std::u16string texts[] = {u"<R>\xD800x</R>", u"<R a='\xD800x'/>", u"<R>\U0001F600\xD83Dz</R>"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE("text " + std::to_string(i));
    const std::u16string& text = texts[i];
    std::string error;
    EXPECT_FALSE(CheckXmlDocument(std::u16string_view(text), &error));
    // Drops the position, which differs between the texts, and compares from the first colon. With
    // no colon find gives npos and substr throws, so an empty message fails the test too.
    EXPECT_EQ(error.substr(error.find(':')), ": a lone UTF-16 surrogate");
    std::string bytes = "\xFF\xFE";
    for (char16_t u : text) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    EXPECT_FALSE(Accepts(bytes));
    EXPECT_TRUE(ExpatAccepts(bytes)) << "libexpat has mended this: the check of our own can go";
  }
}

// Small edits of well-formed documents, judged by the check and by libexpat
// alone: what the check adds to libexpat's verdict must refuse nothing else
// (a version aside, refused above). Seeded, so a failure repeats.
TEST(CheckXmlDocument, AgreesWithExpatOnEditedDocuments) {
  const std::string seeds[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Root><WorkingMode>1005</WorkingMode><ServerConfig>"
      "<ServerIp>10.0.0.1</ServerIp><ExtraSvrIpList><ServerIp/></ExtraSvrIpList></ServerConfig>"
      "<WirelessConfig><WirelessNetworkList><Network ssid=\"a&amp;b\" password='kf1:xx=='/>"
      "</WirelessNetworkList></WirelessConfig></Root>",
      "<!-- c --><?pi data?><a x=\"&#65;\"><![CDATA[ ]]><b>t&lt;</b></a>",
  };
  // Many of these have a meaning in markup, so a small edit often changes the structure. Seeds and
  // alphabet are all ASCII, so no edit makes bad UTF-8; the tables above cover that.
  const std::string alphabet = "<>&;#x/=\"'!?-[] aAb1\t\n";
  // The standard fixes the numbers that mt19937 gives for a seed, but not those of the
  // distribution classes; plain remainders keep the documents the same with another library.
  std::mt19937 random(20261222);
  int disagreements = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[round % 2];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the end, so that an insert can append. Erase and replace skip
      // it, since storing a character there is undefined. The + 1 also keeps the divisor above
      // zero for an empty document.
      const std::size_t at = random() % (doc.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: doc.insert(at, 1, c); break;
        case 1: if (at < doc.size()) doc.erase(at, 1); break;
        default: if (at < doc.size()) doc[at] = c; break;
      }
    }
    std::string error;
    const bool ours = Accepts(doc, &error);
    // An edited version such as 1x0 is refused by the check on purpose while libexpat may take it,
    // so the round is skipped.
    if (!ours && error.find("the XML version must be 1.x") != std::string::npos) continue;  // above
    if (ours != ExpatAccepts(doc)) {
      ADD_FAILURE() << "ours " << (Accepts(doc) ? "accepts" : "refuses") << ", expat does not: " << doc;
      // Stops after five reports, so that one rule gone wrong does not fill the log with thousands
      // of documents.
      if (++disagreements == 5) break;
    }
  }
}

}  // namespace
}  // namespace keyferry
