// The settings file through pugixml.
//
// Reading follows what an XML DOM gives: whitespace-only text between
// elements is not a node (pugi::parse_default drops it), and "the text" of
// an element is the text of all its descendants. Comments and processing
// instructions are kept as nodes, so that a rewrite keeps them, but they
// are never entries or text. Only element children count as entries of
// ExtraSvrIpList and WirelessNetworkList, whatever their names; stray text
// directly inside the lists is not an address or a network.
//
// A document must pass CheckXmlDocument before pugixml reads it: pugixml
// alone would take documents that are not well-formed, and a DOCTYPE, whose
// entities pugixml does not expand, would be read as something else than
// the document says.
//
// Writing puts no declaration and no whitespace into the document
// (format_raw | format_no_declaration), in UTF-8, and replaces the file in one
// step (ReplaceFileContent), so a crash while saving leaves the old file.
// Every write takes the file's lock first (FileLock), so that two copies of
// the tool (the dialog and the command line, say) never lose each other's
// updates: each reads what the one before it saved.
#include "setup/codes/settings_file.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <pugixml.hpp>

#include "common/text.h"
#include "common/file_replace.h"
#include "setup/xml/xml_well_formed.h"

namespace keyferry {
namespace {

constexpr char kServerIpPath[] = "/Root/ServerConfig/ServerIp";
constexpr char kExtraListPath[] = "/Root/ServerConfig/ExtraSvrIpList";
constexpr char kNetworkListPath[] = "/Root/WirelessConfig/WirelessNetworkList";
constexpr char kWorkingModePath[] = "/Root/WorkingMode";

// A file made here holds the (protected) network keys: only its owner reads
// it. A file that exists keeps its mode when it is rewritten.
constexpr unsigned kNewFileMode = 0600;

std::filesystem::path FilePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

pugi::xml_encoding PugiEncoding(XmlEncoding encoding) {
  switch (encoding) {
    case XmlEncoding::kUtf16Le: return pugi::encoding_utf16_le;
    case XmlEncoding::kUtf16Be: return pugi::encoding_utf16_be;
    case XmlEncoding::kLatin1: return pugi::encoding_latin1;
    case XmlEncoding::kUtf8: break;
  }
  return pugi::encoding_utf8;
}

// Loads `path` as a well-formed document; false with *error when it does
// not load. The top level is checked again after pugixml (one element, no
// text), which the well-formedness check already ensures.
bool LoadDocument(const std::string& path, pugi::xml_document* doc, std::string* error) {
  std::string bytes;
  switch (ReadWholeFile(path, &bytes, error, kMaxSettingsFileBytes)) {
    case FileReadResult::kRead: break;
    case FileReadResult::kMissing: *error = path + " does not exist"; return false;
    case FileReadResult::kFailed: return false;
  }
  XmlEncoding encoding = XmlEncoding::kUtf8;
  std::string why;
  if (!CheckXmlDocument(bytes, &encoding, &why)) {
    *error = path + " is not well-formed XML (" + why + "); it is left as it is";
    return false;
  }
  const pugi::xml_parse_result result =
      doc->load_buffer(bytes.data(), bytes.size(),
                       pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_fragment,
                       PugiEncoding(encoding));
  int elements = 0;
  bool text = false;
  for (pugi::xml_node node = doc->first_child(); result && node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element) ++elements;
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text = true;
  }
  if (!result || elements != 1 || text) {
    *error = path + " cannot be read as one XML document (" +
             (result ? std::string("its top level") : std::string(result.description())) +
             "); it is left as it is";
    return false;
  }
  return true;
}

bool SaveDocument(const pugi::xml_document& doc, const std::string& path, std::string* error) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return ReplaceFileContent(path, out.str(), kNewFileMode, error);
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(FilePath(path), ignored);  // follows links: a dangling one is no file
}

pugi::xml_node Select(const pugi::xml_document& doc, const char* path) {
  return doc.select_node(path).node();
}

void AppendText(pugi::xml_node node, std::string* text) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      *text += child.value();
    } else if (child.type() == pugi::node_element) {
      AppendText(child, text);
    }
  }
}

// The text of all descendants, in document order.
std::u16string NodeText(pugi::xml_node node) {
  std::string text;
  AppendText(node, &text);
  return Utf8ToUtf16(text);
}

// Replaces all content of `node` by `text`; empty text leaves it empty.
void SetText(pugi::xml_node node, const std::string& text) {
  node.remove_children();
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(text.c_str());
}

void SetAttribute(pugi::xml_node node, const char* name, const std::string& value) {
  pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) attribute = node.append_attribute(name);
  attribute.set_value(value.c_str());
}

std::u16string AttributeText(pugi::xml_node node, const char* name) {
  return Utf8ToUtf16(node.attribute(name).value());  // a missing attribute reads ""
}

pugi::xml_node FirstElement(pugi::xml_node parent) {
  pugi::xml_node child = parent.first_child();
  while (child && child.type() != pugi::node_element) child = child.next_sibling();
  return child;
}

pugi::xml_node NextElement(pugi::xml_node node) {
  pugi::xml_node next = node.next_sibling();
  while (next && next.type() != pugi::node_element) next = next.next_sibling();
  return next;
}

}  // namespace

int CreateDefaultWlanConfig(const std::string& path) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Root");
  root.append_child("WorkingMode");
  pugi::xml_node server = root.append_child("ServerConfig");
  server.append_child("ServerIp");
  server.append_child("ExtraSvrIpList").append_child("ServerIp");
  root.append_child("WirelessConfig").append_child("WirelessNetworkList");
  // The outcome is not reported: the load that follows fails without a file.
  std::string error;
  const std::unique_ptr<FileLock> lock = FileLock::Acquire(path, &error);
  if (!lock || Exists(path)) return 1;
  RemoveLeftoverTempFiles(path, 0);  // the lock is held: no write of ours is under way
  SaveDocument(doc, path, &error);
  return 1;
}

bool LoadWlanConfig(const std::string& path, WlanConfig* config, DataProtection& protection,
                    std::string* error) {
  // Every start reads the file: leftovers of a save that was killed go then.
  // Without the lock, a young one may be a save under way and stays.
  RemoveLeftoverTempFiles(path, 60);
  std::string why;
  pugi::xml_document doc;
  if (!LoadDocument(path, &doc, &why)) {
    if (error != nullptr) *error = why;
    return false;
  }

  WlanConfig read = *config;
  // The path selects the direct child of ServerConfig only, never the
  // ServerIp elements inside ExtraSvrIpList.
  if (pugi::xml_node server = Select(doc, kServerIpPath)) read.serverAddress = NodeText(server);
  if (pugi::xml_node list = Select(doc, kExtraListPath)) {
    for (pugi::xml_node item = FirstElement(list); item; item = NextElement(item)) {
      read.extraServerAddresses.push_back(NodeText(item));
    }
  }
  if (pugi::xml_node list = Select(doc, kNetworkListPath)) {
    for (pugi::xml_node network = FirstElement(list); network; network = NextElement(network)) {
      const std::string stored = network.attribute("password").value();
      // A value that does not unprotect was typed in by hand: it is the key.
      std::string secret;
      const std::u16string key =
          protection.Unprotect(stored, &secret) ? Utf8ToUtf16(secret) : Utf8ToUtf16(stored);
      read.savedNetworks.emplace(AttributeText(network, "ssid"), key);  // the first of an SSID wins
    }
  }
  *config = std::move(read);
  return true;
}

int ApplyWlanConfig(const WlanConfig& config, std::vector<AdapterEntry>& addresses,
                    std::vector<WlanNetworkEntry>& networks) {
  // An extra address is compared as the field would hold it, so that a too
  // long one given twice still yields one entry. The set holds every address
  // of the list, those appended here included: n log n for a file with many.
  std::set<std::u16string> known;
  for (const AdapterEntry& entry : addresses) known.insert(entry.ipAddress);
  for (const std::u16string& extra : config.extraServerAddresses) {
    std::u16string address = FieldText(extra, kAdapterFieldUnits);
    if (!known.insert(address).second) continue;
    AdapterEntry added;
    added.ipAddress = address;
    addresses.push_back(std::move(added));
  }

  if (!networks.empty()) {
    // A saved SSID longer than the field matches no discovered network: its
    // key is not lent to a network whose SSID merely begins the same way.
    // One SSID has one saved key, so looking each entry up gives what going
    // through the saved networks in order would.
    for (WlanNetworkEntry& entry : networks) {
      const auto saved = config.savedNetworks.find(entry.ssid);
      if (saved != config.savedNetworks.end()) entry.key = FieldText(saved->second, kKeyUnits);
    }
  } else {
    for (const auto& [ssid, key] : config.savedNetworks) {
      WlanNetworkEntry added;
      added.ssid = FieldText(ssid, kSsidUnits);
      added.key = FieldText(key, kKeyUnits);
      networks.push_back(std::move(added));
    }
  }
  return 1;
}

bool UpdateWlanConfig(const std::string& path, const std::u16string* address,
                      const std::u16string* ssid, const std::u16string& key,
                      DataProtection& protection, std::string* error) {
  std::string why;
  auto fail = [&] {
    if (error != nullptr) *error = "the settings were not saved: " + why;
    return false;
  };
  // Without a file there is nothing to update, and no lock file is made.
  if (!Exists(path)) {
    why = path + " does not exist";
    return fail();
  }
  // Held until the new content is in place.
  const std::unique_ptr<FileLock> lock = FileLock::Acquire(path, &why);
  if (!lock) return fail();
  return UpdateLockedWlanConfig(*lock, path, address, ssid, key, protection, error);
}

std::unique_ptr<FileLock> LockWlanConfig(const std::string& path, std::string* error) {
  return FileLock::Acquire(path, error);
}

bool UpdateLockedWlanConfig(const FileLock& /*lock*/, const std::string& path, const std::u16string* address,
                            const std::u16string* ssid, const std::u16string& key,
                            DataProtection& protection, std::string* error) {
  std::string why;
  auto fail = [&] {
    if (error != nullptr) *error = "the settings were not saved: " + why;
    return false;
  };
  RemoveLeftoverTempFiles(path, 0);
  pugi::xml_document doc;
  if (!LoadDocument(path, &doc, &why)) return fail();  // nothing is written: the file stays as it was

  if (pugi::xml_node mode = Select(doc, kWorkingModePath)) SetText(mode, std::to_string(kWorkingMode));
  if (address != nullptr) {
    if (pugi::xml_node server = Select(doc, kServerIpPath)) SetText(server, Utf16ToUtf8(*address));
  }

  // An empty SSID names no network: it is treated as none given.
  pugi::xml_node list = Select(doc, kNetworkListPath);
  std::string blob;
  if (ssid != nullptr && !ssid->empty() && list) {
    // A key that cannot be protected is not remembered at all: the network
    // entries stay as they were rather than hold the key in the clear (or
    // lose a key saved earlier).
    if (protection.Protect(Utf16ToUtf8(key), &blob)) {
      pugi::xml_node match;
      for (pugi::xml_node network = FirstElement(list); network; network = NextElement(network)) {
        if (AttributeText(network, "ssid") == *ssid) {
          match = network;
          break;
        }
      }
      if (!match) {
        match = list.append_child("Network");
        SetAttribute(match, "ssid", Utf16ToUtf8(*ssid));
      }
      SetAttribute(match, "password", blob);
    }
  }

  if (!SaveDocument(doc, path, &why)) return fail();
  return true;
}

}  // namespace keyferry
