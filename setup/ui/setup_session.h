// What the setup tool does between its start and its Generate button,
// without any toolkit: discovery of the PC's addresses and networks, the
// settings file laid over them, and the making of the setting codes. The
// dialog and the command line both drive it.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/data_protection.h"
#include "setup/codes/code_sheet.h"
#include "setup/codes/setting_codes.h"
#include "setup/codes/settings_file.h"
#include "setup/netinfo/adapters.h"
#include "setup/netinfo/wlan_networks.h"
#include "setup/ui/setup_notice.h"
#include "setup/ui/setup_paths.h"

namespace keyferry {

// The discovery calls; tests supply their own.
struct DiscoveryPorts {
  std::function<void(std::vector<AdapterEntry>&)> getLocalAdapters = GetLocalAdapters;
  std::function<void(std::vector<WlanNetworkEntry>&)> getStoredWlanNetworks = GetStoredWlanNetworks;
};

struct SetupSession {
  SetupPaths paths;
  std::vector<AdapterEntry> addresses;    // discovered, then the saved extra addresses
  std::vector<WlanNetworkEntry> networks; // discovered with saved keys, or the saved ones
  // As loaded at start-up, without the saved keys that no longer unprotect.
  WlanConfig config;
  // The SSIDs whose saved key looks protected but does not unprotect (the
  // protection key was lost or replaced): they are offered without a key.
  std::set<std::u16string> unreadableKeys;
  // The SSIDs whose saved key was laid over a different key the PC stores
  // for that network: the saved one is what the codes carry.
  std::set<std::u16string> savedOverStored;
  std::unique_ptr<DataProtection> protection;
  std::string protectionError;            // why keys cannot be protected, if they cannot
  std::string settingsError;              // why a settings file that is there did not load
};

// The start-up: both lists discovered, the settings file created with the
// default document when missing, loaded and merged. A saved key that no
// longer unprotects is not taken for a key: its network is merged as if it
// had none, and its SSID is in unreadableKeys. False with *error only when
// the tool's directories cannot be used.
bool OpenSetupSession(const std::string& dataDir, const DiscoveryPorts& discovery,
                      SetupSession* session, std::string* error);

// What Generate is given.
struct GenerateChoice {
  std::u16string address;
  // The SSID code's value; null: neither the SSID nor the key code is made.
  const std::u16string* ssid = nullptr;
  // What the settings file records as the SSID; null: the saved networks
  // are left alone.
  const std::u16string* ssidToSave = nullptr;
  std::u16string key;
  // The set to show holds all three codes, else the address code alone.
  bool showAll = false;
};

// The codes to show, in showing order.
struct SettingCodeSet {
  std::vector<std::string> files;     // full paths
  std::vector<std::string> captions;  // UTF-8
  // The same codes' kinds and bytes, for the printable sheet. Holds the key:
  // kept in memory only while the codes are shown.
  std::vector<SheetCode> sheet;
  std::string settingsError;          // why the choice was not remembered; empty when it was
};

// Checks the values before anything is rendered: each must be text in the
// locale's character set and fit its setting code; the address one a
// scanner can reach (not unspecified, loopback, broadcast or multicast); the
// SSID at most 32 bytes; the network not one that signs in by 802.1X; the
// key at most kKeyUnits and fit for its network (KeyFitsSecurity); an empty
// key for a network whose saved key can no longer be read is refused too. False with *notice naming the field. Readies the
// barcode layer (InitBCDll) on the way.
bool CheckGenerateChoice(const SetupSession& session, const GenerateChoice& choice,
                         SetupNotice* notice);

// The dialog's check beyond CheckGenerateChoice: an empty key field for a
// network with no known key (none stored, none saved) that is not known to
// be open is refused with kNoKnownKey naming the SSID, as the command line
// refuses it. (The command line finds the key itself and needs no such
// check.)
bool CheckKeyGiven(const SetupSession& session, const GenerateChoice& choice,
                   SetupNotice* notice);

// Whether a discovered profile of `ssid` is an open network (no key).
bool IsOpenNetwork(const SetupSession& session, const std::u16string& ssid);
// The stored network that `ssid` stands for, where several profiles share
// the name: the one the PC is connected to, else the first in the list (the
// order the PC keeps its profiles in). Null when no network has that SSID.
const WlanNetworkEntry* NetworkFor(const SetupSession& session, const std::u16string& ssid);

// How many listed networks are named `ssid` and hold a key other than
// `key` (the used one's): the others a user may have meant.
std::size_t OtherKeysFor(const SetupSession& session, const std::u16string& ssid,
                         const std::u16string& key);

// Whether the saved key of `ssid` looked protected but did not unprotect.
bool SavedKeyUnreadable(const SetupSession& session, const std::u16string& ssid);

// The saved key of `ssid` as loaded, or null.
const std::u16string* SavedKey(const SetupSession& session, const std::u16string& ssid);

// Generate: removes a key code that an earlier Generate left, renders the
// address code and, with an SSID, the SSID and key codes (the key code only
// in the private directory), then records the choice in the settings file;
// an empty key never replaces a saved one. REQUIRES: CheckGenerateChoice
// passed. Each code that was not made is told to `report` as it happens.
// Returns the codes to show that were made, in showing order: a code that
// failed is not offered, so no caption ever stands over another code's
// picture. *allRendered tells whether every code was written.
SettingCodeSet GenerateSettingCodes(SetupSession& session, const GenerateChoice& choice,
                                    const std::function<void(const SetupNotice&)>& report,
                                    bool* allRendered);

}  // namespace keyferry
