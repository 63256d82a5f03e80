#include "setup/ui/setup_dialog.h"

#include <utility>

#include "common/text.h"
#include "setup/codes/barcode.h"

namespace keyferry {

VUZ30UruzIrezivuDoravodOzu::VUZ30UruzIrezivuDoravodOzu(SetupDialogView& view, std::string dataDir,
                                                       DiscoveryPorts discovery,
                                                       ServerControlPorts server)
    : view_(view),
      dataDir_(std::move(dataDir)),
      discovery_(std::move(discovery)),
      server_(std::move(server)) {}

bool VUZ30UruzIrezivuDoravodOzu::OnInitDialog(std::string* error) {
  if (!OpenSetupSession(dataDir_, discovery_, &session_, error)) return false;

  // Entries without an address get no item, so an item's position can
  // differ from its entry's index: the item data carries the index. The last
  // item that equals the saved server address stays selected.
  int items = 0, saved = -1;
  for (std::size_t i = 0; i < session_.addresses.size(); ++i) {
    const std::u16string& address = session_.addresses[i].ipAddress;
    if (address.empty()) continue;
    view_.AddComboItem(IDC_ADDRESS, address, i);
    if (address == session_.config.serverAddress) saved = items;
    ++items;
  }
  if (saved >= 0) view_.SetComboSelection(IDC_ADDRESS, saved);

  for (std::size_t i = 0; i < session_.networks.size(); ++i) {
    const WlanNetworkEntry& network = session_.networks[i];
    view_.AddComboItem(IDC_NETWORK, network.ssid, i);
    if (network.connected) {
      view_.SetComboSelection(IDC_NETWORK, static_cast<int>(i));
      view_.SetControlText(IDC_PASSWORD, network.key);
    }
  }

  InitBCDll();

  switch (server_.probe()) {
    case EventPresence::kPresent:
      view_.EnableControl(IDC_START, false);
      break;
    case EventPresence::kAbsent:
      view_.EnableControl(IDC_STOP, false);
      break;
    case EventPresence::kFailed:
      Say(kServerNotStartedMessage);
      break;
  }
  return true;
}

void VUZ30UruzIrezivuDoravodOzu::OnCbnSelchangeSsid() {
  int item = view_.ComboSelection(IDC_NETWORK);
  if (item < 0) return;
  std::size_t index = view_.ComboItemData(IDC_NETWORK, item);
  if (index < session_.networks.size()) view_.SetControlText(IDC_PASSWORD, session_.networks[index].key);
}

void VUZ30UruzIrezivuDoravodOzu::OnBnClickedGenerate() {
  int addressItem = view_.ComboSelection(IDC_ADDRESS);
  if (addressItem < 0) {
    Say(kNoAddressMessage);
    return;
  }
  const AdapterEntry& chosen = session_.addresses.at(view_.ComboItemData(IDC_ADDRESS, addressItem));
  const WlanNetworkEntry* network = nullptr;
  if (int networkItem = view_.ComboSelection(IDC_NETWORK); networkItem >= 0) {
    network = &session_.networks.at(view_.ComboItemData(IDC_NETWORK, networkItem));
  }
  const std::u16string fieldText = view_.ControlText(IDC_NETWORK);
  const std::u16string ssidText = FieldText(fieldText, kSsidFieldUnits);
  const std::u16string password = FieldText(view_.ControlText(IDC_PASSWORD), kPasswordFieldUnits);

  GenerateChoice choice;
  choice.address = chosen.ipAddress;
  if (network != nullptr) {
    choice.ssid = &network->ssid;
  } else if (!fieldText.empty()) {
    choice.ssid = &fieldText;
  }
  if (!ssidText.empty()) choice.ssidToSave = &ssidText;
  choice.key = password;
  choice.showAll = !fieldText.empty();

  const DialogLanguage language = view_.Language();
  SetupNotice notice(SetupNotice::kTooLong);
  if (!CheckGenerateChoice(session_, choice, &notice) ||
      !CheckKeyGiven(session_, choice, &notice)) {
    view_.ShowMessage(DialogText(notice, language));
    return;
  }
  bool allRendered = false;
  SettingCodeSet codes = GenerateSettingCodes(
      session_, choice,
      [this, language](const SetupNotice& n) { view_.ShowMessage(DialogText(n, language)); },
      &allRendered);
  for (std::string& caption : codes.captions) caption = InLanguage(language, caption);
  // Every failure has been told by now; with no code made there is nothing
  // to show.
  if (!codes.files.empty()) {
    // The user is about to scan them: the scanner that then connects is
    // paired, by the running server or by the one Start starts.
    pairing_.Shown();
    view_.ShowSettingCodes(codes);
  }
  SettingCodeMaker(session_.paths.codesDir, session_.paths.secretCodesDir, nullptr)
      .RemovePasswdSettingCode();
}

void VUZ30UruzIrezivuDoravodOzu::Say(const std::string& chinese) {
  view_.ShowMessage(InLanguage(view_.Language(), chinese));
}

void VUZ30UruzIrezivuDoravodOzu::SetServerButtons(ServerButtons state) {
  if (state == ServerButtons::kUnchanged) return;
  // The focus goes to the button left enabled before the other is
  // disabled: a disabled button that had the focus would otherwise hand it
  // on to whatever comes next (the link), and Enter would act on that.
  const int enabled = state == ServerButtons::kStopped ? IDC_START : IDC_STOP;
  const int disabled = enabled == IDC_START ? IDC_STOP : IDC_START;
  view_.EnableControl(enabled, true);
  view_.SetFocus(enabled);
  view_.EnableControl(disabled, false);
}

void VUZ30UruzIrezivuDoravodOzu::OnBnClickedStart() {
  std::string message;
  ServerButtons state = StartServer(server_, dataDir_, &message);
  if (state == ServerButtons::kUnchanged) {
    Say(message);
    return;
  }
  pairing_.Started();
  SetServerButtons(state);
}

void VUZ30UruzIrezivuDoravodOzu::OnBnClickedStop() { SetServerButtons(StopServer(server_)); }

}  // namespace keyferry
