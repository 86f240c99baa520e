/*
 * Shows the connected token on a panel of labels, a group list and a certificate slot box, and
 * starts the controller's token dialogs from its buttons. RefreshTokenInfo binds the token, stores
 * one TokenInfo in info_ and hands over to ShowTokenInfo, which fills the controls from that
 * record. Certificates are left out of this read; the first use of the slot box fetches them
 * through LoadCertificateSlots, and certificatesLoaded_ records that this has happened until the
 * next ShowTokenInfo clears it. In the slot box entry 0 is a prompt, so slot n is entry n and its
 * bytes are info_.certificates[n - 1]. The button handlers run inside a PageOperation and return
 * at once when it is not held.
 */
#include "client/pages/token_info/token_info_page.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <cstdio>

#include "client/program/process_objects.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/page_guard.h"
#include "core/token/card/certificates.h"
#include "core/token/session/nr_usb_token.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

constexpr char kNotFound[] = "Norvane not found.";
constexpr char kNone[] = "None";
constexpr char kChooseSlot[] = "Choose a Slot ...";
constexpr char kNoMaster[] = "No Registered Master Token";
constexpr int32_t kMasterMenuFirst = -1;
constexpr int32_t kCertificateManager = 5;
// In the same encoding as the version label, high four bits before the dot and low four after it:
// 112 is 0x70, so 7.0.
constexpr uint8_t kVersionWith24Slots = 112;

// Token texts are bytes, one character each.
wxString Narrow(std::string_view text) {
  const std::u16string wide = NarrowToWide(text);
  return wxString(std::wstring(wide.begin(), wide.end()));
}
wxString Id(const TokenId& id) { return wxString(FormatTokenId(id)); }

wxStaticText* Value(wxWindow* parent, int id, const char* text) {
  // Without auto-resize a later SetLabel leaves the control's size alone, so the columns do not
  // shift when a token's texts replace the placeholder.
  return new wxStaticText(parent, id, text, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
}

}  // namespace

// Builds the controls first, then binds the events, then shows the "not found" state. The controls
// belong to their parent windows, so the pointers kept here are not to be deleted.
CPersonalizeDlg::CPersonalizeDlg(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  const int gap = FromDIP(6);
  const wxSize valueSize = FromDIP(wxSize(190, -1));
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);

  auto* aboutSizer = new wxStaticBoxSizer(wxVERTICAL, this, "About This Norvane");
  about_ = aboutSizer->GetStaticBox();
  about_->SetId(kAboutBox);
  auto* aboutGrid = new wxFlexGridSizer(2, wxSize(gap * 2, gap));
  description_ = Value(about_, kDescription, kNotFound);
  uniqueId_ = Value(about_, kUniqueId, kNone);
  duplicateId_ = Value(about_, kDuplicateId, kNone);
  version_ = Value(about_, kHardwareVersion, kNone);
  for (auto [label, value] : {std::pair{"Description:", description_}, std::pair{"Unique ID:", uniqueId_},
                              std::pair{"Duplicate ID:", duplicateId_}, std::pair{"Hardware Version:", version_}}) {
    // The initial texts are short and the labels do not grow with their text, so this minimum
    // width is what leaves room for a full ID.
    value->SetMinSize(valueSize);
    aboutGrid->Add(new wxStaticText(about_, wxID_ANY, label));
    aboutGrid->Add(value);
  }
  aboutSizer->Add(aboutGrid, 0, wxALL, gap);
  aboutSizer->AddStretchSpacer();
  aboutSizer->Add(new wxButton(about_, kPersonalize, "Personalize"), 0, wxALIGN_RIGHT | wxALL, gap);
  row->Add(aboutSizer, 1, wxEXPAND | wxRIGHT, gap);

  auto* mastersSizer = new wxStaticBoxSizer(wxVERTICAL, this, "Registered Masters");
  wxWindow* masters = mastersSizer->GetStaticBox();
  auto* masterGrid = new wxFlexGridSizer(2, wxSize(gap * 2, gap));
  masterLabel_ = new wxStaticText(masters, kMasterLabel, "Master Token:");
  masterIdLabel_ = new wxStaticText(masters, kMasterIdLabel, "Master ID:");
  grandMasterIdLabel_ = new wxStaticText(masters, kGrandMasterIdLabel, "GrandMaster ID:");
  masterName_ = Value(masters, kMasterName, kNone);
  masterId_ = Value(masters, kMasterId, kNone);
  grandMasterId_ = Value(masters, kGrandMasterId, kNone);
  for (auto [label, value] : {std::pair{masterLabel_, masterName_}, std::pair{masterIdLabel_, masterId_},
                              std::pair{grandMasterIdLabel_, grandMasterId_}}) {
    value->SetMinSize(valueSize);
    masterGrid->Add(label);
    masterGrid->Add(value);
  }
  mastersSizer->Add(masterGrid, 0, wxALL, gap);
  auto* hint = new wxStaticText(masters, wxID_ANY, "Use the Master Manager to register Norvanes to a Master.");
  hint->Wrap(FromDIP(260));
  mastersSizer->Add(hint, 0, wxALL, gap);
  mastersSizer->AddStretchSpacer();
  mastersSizer->Add(new wxButton(masters, kManager, "Manager"), 0, wxALIGN_RIGHT | wxALL, gap);
  row->Add(mastersSizer, 1, wxEXPAND);
  top->Add(row, 0, wxEXPAND | wxALL, FromDIP(10));

  auto* lower = new wxBoxSizer(wxHORIZONTAL);
  groups_ = new wxListCtrl(this, kGroupList, wxDefaultPosition, FromDIP(wxSize(250, 150)),
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE);
  groups_->AppendColumn("Norvane Group", wxLIST_FORMAT_LEFT, FromDIP(115));
  groups_->AppendColumn("Group ID", wxLIST_FORMAT_LEFT, FromDIP(125));
  lower->Add(groups_, 1, wxEXPAND | wxRIGHT, gap);
  auto* slotSizer = new wxStaticBoxSizer(wxVERTICAL, this, "Smart Card Certificate Slots");
  wxWindow* slotArea = slotSizer->GetStaticBox();
  slots_ = new wxComboBox(slotArea, kSlotBox, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                          wxCB_READONLY);
  slots_->Append(kChooseSlot);
  slotSizer->Add(slots_, 0, wxEXPAND | wxALL, gap);
  auto* slotButtons = new wxBoxSizer(wxHORIZONTAL);
  view_ = new wxButton(slotArea, kView, "View");
  configure_ = new wxButton(slotArea, kConfigure, "Configure");
  slotButtons->AddStretchSpacer();
  slotButtons->Add(view_, 0, wxRIGHT, gap);
  slotButtons->Add(configure_);
  slotSizer->Add(slotButtons, 0, wxEXPAND | wxALL, gap);
  lower->Add(slotSizer, 1, wxEXPAND);
  top->Add(lower, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  SetSizer(top);

  // The buttons and the slot box are children of the static boxes, but command events travel up to
  // the parent windows, so binding on the panel by ID catches them.
  Bind(wxEVT_BUTTON, &CPersonalizeDlg::OnPersonalize, this, kPersonalize);
  Bind(wxEVT_BUTTON, &CPersonalizeDlg::OnManager, this, kManager);
  Bind(wxEVT_BUTTON, &CPersonalizeDlg::OnConfigure, this, kConfigure);
  Bind(wxEVT_BUTTON, &CPersonalizeDlg::OnView, this, kView);
  Bind(wxEVT_COMBOBOX_DROPDOWN, &CPersonalizeDlg::OnSlotDropDown, this, kSlotBox);
  Bind(wxEVT_COMBOBOX, &CPersonalizeDlg::OnSlotChanged, this, kSlotBox);
  // Has to stay last, since it writes to nearly every control created above. It does not touch the
  // token; the first read is RefreshTokenInfo.
  ShowTokenInfo(false);
}

void CPersonalizeDlg::RefreshTokenInfo() {
  wxBusyCursor wait;
  NrUsbToken& token = TheNorvaneGui().Token();
  // Bound to the best token now in a reader, so that a new one is seen; the
  // token already bound stays bound with its verified PIN.
  const std::vector<TokenListEntry> tokens = ListConnectedTokens(kTokenTypeAny);
  // The empty test comes first because front() needs at least one entry. A token that is listed
  // but cannot be selected counts as not found and goes the Logout way.
  const bool found = !tokens.empty() && token.SelectToken(tokens.front().tokenId) == kTokenOk;
  if (found) {
    TokenInfo fresh;
    (void)token.GetTokenInfo(fresh, kInfoDescription | kInfoRegistration | kInfoGroups);
    // The record is replaced as a whole, so no field of the token shown before survives into this
    // one.
    info_ = fresh;
  } else {
    token.Logout();
  }
  ShowTokenInfo(found);
}

void CPersonalizeDlg::ShowTokenInfo(bool found) {
  // Certificates belong to the read before this one, so the next use of the slot box has to fetch
  // them again.
  certificatesLoaded_ = false;
  if (!found) {
    // Only the connection mark and the groups are reset. The type stays, and ShowLabels below
    // still picks its captions by it.
    info_.connected = false;
    info_.groups.clear();
    description_->SetLabel(kNotFound);
    for (wxStaticText* t : {uniqueId_, duplicateId_, version_, masterName_, masterId_, grandMasterId_})
      t->SetLabel(kNone);
    view_->Disable();
    configure_->Disable();
    slots_->Disable();
    slots_->SetSelection(wxNOT_FOUND);
  } else {
    description_->SetLabel(Narrow(info_.description));
    uniqueId_->SetLabel(Id(info_.tokenId));
    // Equal IDs mean there is no separate duplicate ID to show, hence "None".
    duplicateId_->SetLabel(info_.masterId == info_.tokenId ? wxString(kNone) : Id(info_.masterId));
    // One byte holds both parts: 0x4B gives 4 and 11, shown as "4.11".
    version_->SetLabel(wxString::Format("%d.%d", info_.firmwareVersion >> 4, info_.firmwareVersion & 0x0F));
    view_->Disable();
    configure_->Enable();
    slots_->Enable();
    slots_->Clear();
    // This entry takes index 0, which makes slot n entry n. With no slots "None" stands alone, as
    // the loop below adds nothing.
    slots_->Append(info_.certificateSlots > 0 ? kChooseSlot : kNone);
    slots_->SetSelection(0);
    // Placeholders from the slot count alone; ShowCertificateSlots replaces them once the
    // certificates are read.
    for (int n = 1; n <= info_.certificateSlots; ++n) slots_->Append(wxString::Format("%2d. Certificate slot", n));
    if (info_.registered) {
      masterName_->SetLabel(Narrow(info_.masterName));
      masterId_->SetLabel(Id(info_.record83Id));
    } else {
      masterName_->SetLabel(kNoMaster);
      masterId_->SetLabel(kNone);
    }
    // The first byte of the record's ID tells the role; any other role there means no GrandMaster
    // is shown.
    grandMasterId_->SetLabel(info_.record82Id[0] == kRoleGrandMaster ? Id(info_.record82Id) : wxString(kNone));
  }
  // Must follow the value labels: for a Master token it blanks the GrandMaster value that was just
  // set.
  ShowLabels();
  groups_->DeleteAllItems();
  for (size_t i = 0; i < info_.groups.size(); ++i) {
    const long row = groups_->InsertItem(long(i), Narrow(info_.groups[i].name));
    groups_->SetItem(row, 1, Id(info_.groups[i].id));
  }
}

// By the kept type, also while no token is found.
void CPersonalizeDlg::ShowLabels() {
  // For a Master token the registration names a GrandMaster, so the first two rows take those
  // captions and the third row is emptied. The other branch restores only the captions; the third
  // value comes from ShowTokenInfo.
  if (info_.type == kTokenTypeMaster) {
    masterLabel_->SetLabel("GrandMaster:");
    masterIdLabel_->SetLabel("GrandMaster ID:");
    grandMasterIdLabel_->SetLabel(wxEmptyString);
    grandMasterId_->SetLabel(wxEmptyString);
  } else {
    masterLabel_->SetLabel("Master Token:");
    masterIdLabel_->SetLabel("Master ID:");
    grandMasterIdLabel_->SetLabel("GrandMaster ID:");
  }
  about_->SetLabel(info_.type == kTokenTypeGrandMaster ? "About This GrandMaster"
                   : info_.type == kTokenTypeMaster    ? "About This Master Token"
                                                       : "About This Norvane");
}

// Works in two steps: a small identity read to see whether the token has slots at all, then the
// full read. Until a full read succeeds the flag stays false, so each further call tries again.
void CPersonalizeDlg::LoadCertificateSlots() {
  if (certificatesLoaded_) return;
  NrUsbToken& token = TheNorvaneGui().Token();
  TokenInfo probe;
  (void)token.GetTokenInfo(probe, kInfoIdentity);
  if (probe.certificateSlots == 0) return;
  wxBusyCursor wait;
  // Asks for description, registration and groups again along with the certificates, because the
  // result replaces info_ entirely and would otherwise lose them.
  TokenInfo full;
  (void)token.GetTokenInfo(full, kInfoDescription | kInfoRegistration | kInfoGroups | kInfoCertificates);
  // A failed read leaves the slots as they were, for the next drop-down.
  if (!full.connected) return;
  info_ = full;
  ShowCertificateSlots();
}

// Rebuilds the slot box from info_ without reading the token. When info_ is not connected it
// leaves the entries alone and marks the certificates as not loaded.
void CPersonalizeDlg::ShowCertificateSlots() {
  certificatesLoaded_ = info_.connected;
  if (!certificatesLoaded_) return;
  // Clear drops the selection, so it is kept here and restored at the end.
  const int selected = slots_->GetSelection();
  slots_->Clear();
  slots_->Append(kChooseSlot);
  // Version 111 (6.15) gives 4 slots, 112 (7.0) gives 24. The loop indexes certificates up to
  // count - 1, so that many entries must exist.
  const int count = info_.firmwareVersion < kVersionWith24Slots ? 4 : 24;
  for (int n = 1; n <= count; ++n) {
    const std::vector<uint8_t>& bytes = info_.certificates[size_t(n - 1)];
    CertificateSummary summary;
    // Three outcomes: no bytes is an empty slot, a parsed certificate shows subject and key type,
    // and bytes that do not parse still get a line, with "N/A", so that the numbering holds.
    if (bytes.empty())
      slots_->Append(wxString::Format("%2d. Empty slot", n));
    else if (ParseCertificateSummary(bytes, summary))
      slots_->Append(wxString::Format("%2d. %s - %s", n, wxString::FromUTF8(summary.subject),
                                      wxString::FromUTF8(summary.keyType)));
    else
      slots_->Append(wxString::Format("%2d. %s - %s", n, "", "N/A"));
  }
  // A selection of -1, or one beyond the new list, is not restored. Setting it from code sends no
  // selection event, so OnSlotChanged is not entered again.
  if (selected >= 0 && unsigned(selected) < slots_->GetCount()) slots_->SetSelection(selected);
}

void CPersonalizeDlg::OnSlotDropDown(wxCommandEvent&) { LoadCertificateSlots(); }

void CPersonalizeDlg::OnSlotChanged(wxCommandEvent&) {
  // The selection can change from the keyboard without the list being opened, so the certificates
  // are loaded here too. The selection is read afterwards, since loading rebuilds the list.
  LoadCertificateSlots();
  const int entry = slots_->GetSelection();
  // View is enabled only for a slot with bytes. The range tests come before the index: entry 0 is
  // the prompt, and entry 1 reads certificates[0].
  view_->Enable(certificatesLoaded_ && entry >= 1 && size_t(entry) <= info_.certificates.size() &&
                !info_.certificates[size_t(entry - 1)].empty());
}

void CPersonalizeDlg::OnPersonalize(wxCommandEvent&) {
  PageOperation operation;
  if (!operation.Held()) return;
  NorvaneGui& gui = TheNorvaneGui();
  gui.SetParentWindow(this);
  (void)gui.Personalize();
  // Runs whatever Personalize returned, and still inside the page operation, which lasts to the
  // end of the function.
  RefreshTokenInfo();
}

void CPersonalizeDlg::OnManager(wxCommandEvent&) {
  PageOperation operation;
  if (!operation.Held()) return;
  TheNorvaneGui().SetParentWindow(this);
  TheNorvaneGui().RunMasterMenu(kMasterMenuFirst);
}

void CPersonalizeDlg::OnConfigure(wxCommandEvent&) {
  PageOperation operation;
  if (!operation.Held()) return;
  TheNorvaneGui().SetParentWindow(this);
  TheNorvaneGui().RunMasterMenu(kCertificateManager);
}

void CPersonalizeDlg::OnView(wxCommandEvent&) {
  PageOperation operation;
  if (!operation.Held()) return;
  const int entry = slots_->GetSelection();
  if (!certificatesLoaded_ || entry < 1 || size_t(entry) > info_.certificates.size()) return;
  // A copy, so the bytes stay valid for the viewer even if info_ is replaced before the call
  // returns.
  const std::vector<uint8_t> bytes = info_.certificates[size_t(entry - 1)];
  TheNorvaneGui().SetParentWindow(this);
  TheNorvaneGui().ViewCertificate(bytes);
}

}  // namespace Norvane
