// The well-formedness check beside libexpat, a conforming parser, on
// arbitrary ASCII documents: wherever the two verdicts part, one of them is
// wrong. Outside ASCII the two read names by different editions of XML 1.0
// (expat by the Fourth, ours by the Fifth), so those inputs are skipped, as
// are the refusals that are ours by choice: a DOCTYPE, and a version that
// the Fifth Edition does not write ("1." and digits).
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setup/codes/xml_well_formed.h"

namespace {

bool ExpatAccepts(const std::string& bytes, bool* doctype) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, doctype);
  XML_SetStartDoctypeDeclHandler(parser, [](void* data, const XML_Char*, const XML_Char*,
                                            const XML_Char*, int) { *static_cast<bool*>(data) = true; });
  const bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (unsigned char c : bytes) {
    if (c >= 0x80 || c == 0) return 0;
  }
  keyferry::XmlEncoding encoding;
  std::string error;
  const bool ours = keyferry::CheckXmlDocument(bytes, &encoding, &error);
  bool doctype = false;
  const bool theirs = ExpatAccepts(bytes, &doctype);
  if (ours == theirs) return 0;
  if (!ours && (doctype || error.find("DOCTYPE") != std::string::npos ||
                error.find("the XML version must be 1.x") != std::string::npos)) {
    return 0;
  }
  std::abort();
}
