// Whether a text is a well-formed XML 1.0 document, checked before pugixml
// sees it: pugixml is lenient (it takes duplicate attributes, undefined
// entities, "&#0;", control characters, a bare "&", "<" inside an attribute
// value, a second XML declaration), and a document that a conforming parser
// refuses must not be read, let alone rewritten.
//
// The judge is libexpat, a conforming parser. On top of its verdict a few
// documents that it takes are refused here:
//  - a document type declaration (DOCTYPE): the files read here never need
//    one, and its entities would make a document mean something other than
//    what pugixml reads (pugixml does not expand them);
//  - an XML version other than "1." and digits, which expat does not look at;
//  - a UTF-8 byte order mark before a declaration that names another
//    encoding (expat switches to the declared one);
//  - a lone UTF-16 surrogate, which expat takes when a character other than
//    a surrogate follows it.
// Namespaces are not checked (XML 1.0 names may hold colons freely).
//
// Used by the settings file (setup/codes) and the Wi-Fi profiles
// (setup/netinfo). Portable, no state: any thread.
#pragma once

#include <string>
#include <string_view>

namespace keyferry {

// How the bytes of a checked document are to be decoded.
enum class XmlEncoding { kUtf8, kUtf16Le, kUtf16Be, kLatin1 };

// Checks a document given as the bytes of a file. The encoding comes from
// the byte order mark, else the first bytes (UTF-16 without a mark), else the
// XML declaration: UTF-8 (also when declared US-ASCII, whose bytes must then
// be ASCII) or ISO-8859-1; any other declared encoding is refused. True with
// *encoding set when the document is well-formed; false with *error saying
// where (line and column, counted in characters from 1; a byte order mark
// is no character) and what is wrong.
bool CheckXmlDocument(std::string_view bytes, XmlEncoding* encoding, std::string* error);

// Checks a document held as UTF-16 text (a leading U+FEFF is a byte order
// mark). The encoding its declaration names is not consulted: the text is
// decoded already. Lone surrogates are refused.
bool CheckXmlDocument(std::u16string_view text, std::string* error);

}  // namespace keyferry
