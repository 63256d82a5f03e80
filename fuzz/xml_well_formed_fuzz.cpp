// The well-formedness check beside libexpat alone, on arbitrary bytes: the
// check is libexpat's verdict with a few refusals of its own on top (a
// DOCTYPE, a version other than 1.x, a byte order mark that the declaration
// contradicts, a lone UTF-16 surrogate), so wherever the two verdicts part
// for another reason, the check is wrong. The same bytes are also checked as
// UTF-16 text, for the places and names its messages read from a document.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setup/xml/xml_well_formed.h"

namespace {

bool ExpatAccepts(const std::string& bytes) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

bool RefusedByChoice(const std::string& error) {
  for (const char* ours : {"DOCTYPE", "the XML version must be 1.x", "a UTF-8 byte order mark, but",
                           "a lone UTF-16 surrogate"}) {
    if (error.find(ours) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  keyferry::XmlEncoding encoding;
  std::string error;
  const bool ours = keyferry::CheckXmlDocument(bytes, &encoding, &error);
  if (ours != ExpatAccepts(bytes) && (ours || !RefusedByChoice(error))) std::abort();
  // Every refusal says where.
  if (!ours && error.rfind("line ", 0) != 0) std::abort();

  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  if (!keyferry::CheckXmlDocument(std::u16string_view(text), &error) && error.rfind("line ", 0) != 0) {
    std::abort();
  }
  return 0;
}
