/*
 * Lets the user program one USB token as a duplicate of another, with the connected master's
 * session doing the writing. A poll started when the dialog opens calls RefreshTokenList, which
 * rebuilds both lists from the connected tokens and passes the two selections to
 * UpdateTokenStatus, as the choice events do. That method parses the token id out of the entry
 * text and stores it in sourceId_ or targetId_, the ids the button handler works on. The handler
 * reads the source's key records, checks that the target is blank and sends a ProgramTokenRequest.
 * A single working token object serves both sides, so the source must be fully read before the
 * target is selected.
 */
#include "ui/master_dialogs/duplicate_token.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>

#include "core/token/codec/token_id.h"
#include "core/token/programming/program_token_request.h"
#include "platform/secret_buffer.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/frame/message_box.h"
#include "ui/master_dialogs/dialog_support.h"
#include "ui/master_dialogs/register_token.h"
#include "ui/master_dialogs/registration_request.h"
#include "ui/signin_prompt/verification_failure.h"
#include "ui/token_dialogs/master_menu.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "Duplicate a USB token";
constexpr int kListWidth = 300;
// An entry ends in the token's unique id, "%02X-%02X-%02X-%02X-%02X".
constexpr size_t kIdTextLength = 14;
// " " and the duplicate id that end a status text without description.
constexpr size_t kStatusIdPart = 15;
// Searched for in status and entry texts, so it has to match the wording the token's status text
// uses.
constexpr char kNotPersonalized[] = "Not yet personalized";
// What the lists read of each token: identity, description, configuration
// and approval server.
constexpr int kListRead = 1 | kInfoDescription | kInfoRegistration | kInfoOffline;
// What a duplication reads of its source.
constexpr int kSourceRead = kInfoDescription | kInfoRegistration | kInfoKeyRecords | kInfoGroups | kInfoOffline;
constexpr int kTargetRead = kInfoDescription | kInfoCertificates;
// Masters below this firmware give their key records only under their PIN.
constexpr uint8_t kOpenMasterRecordsFirmware = 112;

void Warn(wxWindow* parent, const wxString& caption, const wxString& text) {
  (void)ShowMessageBox(parent, text, caption, BoxButtons::Ok, BoxIcon::Warning);
}

// The key material a read of the source left in plain vectors.
void WipeKeyRecords(TokenInfo& info) {
  // The bytes are overwritten before clear(), which only sets the size to zero and leaves the old
  // contents in memory. A second call finds empty vectors and does nothing.
  SecureWipe(info.keyRecords.data(), info.keyRecords.size());
  SecureWipe(info.record82.data(), info.record82.size());
  info.keyRecords.clear();
  info.record82.clear();
}

// Wipes the records on whichever return leaves the scope. It holds a reference, so it must be
// declared after the TokenInfo it guards and is then destroyed before it.
struct KeyRecordsWipe {
  TokenInfo& info;
  ~KeyRecordsWipe() { WipeKeyRecords(info); }
};

// Builds the line shown in both lists. EntryId later reads the id back from its last 14
// characters, so the id must stay at the very end. For a token not yet personalized, the 15
// characters of " 01-02-03-04-05" are cut first, or the id would show twice; min() covers a
// shorter text.
wxString EntryText(const TokenInfo& info) {
  wxString described = wxString::FromUTF8(info.statusText);
  // Without a description the status text ends in the duplicate id, which
  // goes; a text of another form (no description readable) stays whole.
  if (!info.personalized && described.Contains(kNotPersonalized))
    described.RemoveLast(std::min(kStatusIdPart, described.length()));
  return described + " - " + FormatTokenId(info.tokenId);
}

// The id an entry ends in; all zero for the placeholders.
TokenId EntryId(const wxString& text) {
  if (text.length() < kIdTextLength) return TokenId{};
  const std::string id = text.Right(kIdTextLength).utf8_string();
  // With two hex digits and a dash per group, indexes 2, 5, 8 and 11 must be dashes and the others
  // hex digits. "Please connect a token" ends in "onnect a token", fails at the first "o" and
  // gives the null id. The cast is needed because isxdigit is undefined for negative char values.
  for (size_t i = 0; i < id.size(); ++i) {
    const bool well = i % 3 == 2 ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
    if (!well) return TokenId{};
  }
  return ParseTokenId(id);
}

void SelectText(wxChoice& list, const wxString& text) {
  // A remembered entry whose token has gone, or whose text has changed, is no longer found, so the
  // first entry is taken.
  if (text.empty() || !list.SetStringSelection(text)) list.SetSelection(0);
}

}  // namespace

// Turns the milliseconds of wxDateTime into whole seconds since 1970, so 86400000 becomes 86400.
// An invalid date, one before 1970, or one at or past 2147483647 seconds gives the far deadline
// instead.
uint64_t OfflineDeadlineOfDate(const wxDateTime& date) {
  if (!date.IsValid()) return kFarOfflineDeadline;
  const int64_t seconds = date.GetValue().GetValue() / 1000;
  if (seconds < 0 || seconds >= std::numeric_limits<int32_t>::max()) return kFarOfflineDeadline;
  return static_cast<uint64_t>(seconds);
}

// An empty choice has no selection to look up, so it counts as the PIN level.
int ChosenSecurityLevel(const wxChoice& choice) {
  return choice.GetSelection() == wxNOT_FOUND ? kLevelPin : SelectedSecurityLevel(choice);
}

DuplicateToken::DuplicateToken(wxWindow* parent, const wxString& title) : RegistrationLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(453, -1));

  // Builds one captioned box with a list and a status line. The two pointers are taken by
  // reference, so the same code fills the members for the source and then for the target.
  auto tokenBox = [&](const char* caption, const char* label, wxChoice*& list, wxStaticText*& status) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, caption);
    wxWindow* in = box->GetStaticBox();
    auto* grid = new wxFlexGridSizer(2, 4, 8);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(in, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    const wxString placeholder[] = {"Please connect a token"};
    list = new wxChoice(in, wxID_ANY, wxDefaultPosition, wxSize(kListWidth, -1), 1, placeholder);
    list->SetSelection(0);
    grid->Add(list, 1, wxEXPAND);
    grid->Add(new wxStaticText(in, wxID_ANY, "Current Status:"));
    status = new wxStaticText(in, wxID_ANY, "none", wxDefaultPosition, wxSize(kListWidth, -1));
    grid->Add(status, 1, wxEXPAND);
    box->Add(grid, 0, wxEXPAND | wxALL, 5);
    top->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
  };
  tokenBox("Choose a token to duplicate", "Duplicate Source:", sourceList_, sourceStatus_);
  tokenBox("Choose a token to make into a duplicate", "Duplicate Target:", targetList_, targetStatus_);

  AddPersonalization(*top, "Personalization options",
                     {"Personalize new duplicate later    ", "Lock personalization on duplicate"},
                     wxLEFT | wxRIGHT | wxTOP, wxSize(330, -1));

  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  AddSecurity(*top, true);

  offlineSeparator_ = new wxStaticLine(this, wxID_ANY);
  top->Add(offlineSeparator_, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  groupsNote_ = new wxStaticText(this, wxID_ANY,
                                 "Note: Groups on the original token that are not known by the Master will NOT\n"
                                 "exist on duplicate tokens. Those groups must be written by the correct Master.");
  top->Add(groupsNote_, 0, wxEXPAND | wxALL, 8);

  top->Add(ButtonRow({}, {}, "Make USB token duplicate now"), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  SetMainSizer(top);

  // Handlers are connected last because the lists and the button passed here must already exist.
  ConnectFields();
  using Self = DuplicateToken;
  ConnectEvent(sourceList_, wxEVT_CHOICE, &Self::OnSourceChoice);
  ConnectEvent(targetList_, wxEVT_CHOICE, &Self::OnTargetChoice);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &Self::OnDuplicate);
}

// The poll callback fills the lists, so polling does not begin here but in OnInitDialog, once the
// controls are built.
wxDuplicateToken::wxDuplicateToken(wxWindow* parent, NrUsbToken* masterSession)
    : DuplicateToken(parent, kTitle), MasterDlg(masterSession), poll_(masterSession, [this] { RefreshTokenList(); }) {
  applyButton_->SetToolTip(Worded(applyButton_->GetToolTipText().utf8_string()));
  FinishLogicLayout({personalizationNote_, groupsNote_});
}

wxDuplicateToken::~wxDuplicateToken() {
  // ChangeValue empties the PIN fields without sending a text event, so no handler runs while the
  // dialog is being destroyed.
  newPin_->ChangeValue("");
  verifyPin_->ChangeValue("");
}

void wxDuplicateToken::OnInitDialog(wxInitDialogEvent&) {
  // 2592000 seconds are 30 days, counted from midnight today.
  offlineDeadline_->SetValue(wxDateTime::Today() + wxTimeSpan::Seconds(2592000));
  poll_.Begin();
}

void wxDuplicateToken::OnMenuButton(wxCommandEvent&) { Norvane::OnMenuButton(*this); }

void wxDuplicateToken::OnSourceChoice(wxCommandEvent& event) { UpdateTokenStatus(event.GetString(), true); }
void wxDuplicateToken::OnTargetChoice(wxCommandEvent& event) { UpdateTokenStatus(event.GetString(), false); }

void wxDuplicateToken::OnPersonalizationChoice(wxCommandEvent&) {
  const std::array<wxWindow*, 7> controls = PersonalizationControls();
  Norvane::OnPersonalizationChoice(*personalizationOptions_, controls);
}

bool wxDuplicateToken::CheckPersonalizationFields() {
  return Norvane::CheckPersonalizationFields(*this, *description_, *newPin_, *verifyPin_);
}

// Rebuilds both lists and records_ from the connected tokens while trying to keep the user's
// selections, which are remembered as text because indexes change between refreshes. If the master
// no longer answers, the poll is stopped and the dialog ends with kEndReopen.
void wxDuplicateToken::RefreshTokenList() {
  BusyCursorScope busy;
  TokenInfo info;
  if (!MasterSession()->GetTokenInfo(info, 1).valid) {
    poll_.Stop();
    EndModalFromRefresh(*this, kEndReopen);
    return;
  }
  // A placeholder is no choice to keep: the first personalised token is
  // preferred over it.
  wxString sourceText = sourceList_->GetStringSelection();
  if (IsNullTokenId(EntryId(sourceText))) sourceText.clear();
  wxString targetText = targetList_->GetStringSelection();
  sourceList_->Clear();
  targetList_->Clear();
  records_.clear();

  NrUsbToken& working = Target().Token();
  // A grand master duplicates master tokens, any other master duplicates user tokens.
  for (const TokenListEntry& entry : ListConnectedTokens(IsGrandMaster() ? kTokenTypeMaster : kTokenTypeUser)) {
    // This moves the working token's selection along the list, which is why Duplicate selects its
    // source and target again. A token that cannot be selected or read gets neither an entry nor a
    // record, so the two stay in step.
    if (working.SelectToken(entry.tokenId) != kTokenOk) continue;
    TokenInfo token;
    if (!Answered(working.GetTokenInfo(token, kListRead))) continue;
    // The text has to be built before the record is moved into records_.
    const wxString text = EntryText(token);
    records_.push_back(std::move(token));
    targetList_->Append(text);
    sourceList_->Append(text);
    // A personalised token is the better source.
    if (records_.back().personalized && (sourceText.empty() || sourceText.Contains(kNotPersonalized)))
      sourceText = text;
  }
  if (sourceList_->IsEmpty()) sourceList_->Append("Please connect a token to duplicate...");
  // With a single token connected, the source list shows it and the target list shows this
  // placeholder, so the lone token is not offered as its own target by default.
  if (targetList_->GetCount() < 2) targetList_->Insert("Please connect a blank token...", 0);
  SelectText(*sourceList_, sourceText);
  // In the loop below, with entries A and B and both lists on A, index 0 selects A again, index 1
  // selects B, and the loop ends because the texts now differ.
  SelectText(*targetList_, targetText);
  // The target moves off the source whenever another entry exists.
  for (unsigned int i = 0;
       i < targetList_->GetCount() && targetList_->GetStringSelection() == sourceList_->GetStringSelection(); ++i)
    targetList_->SetSelection(static_cast<int>(i));
  // Setting a selection from code sends no choice event, so ids and status lines are brought up to
  // date here.
  UpdateTokenStatus(sourceList_->GetStringSelection(), true);
  UpdateTokenStatus(targetList_->GetStringSelection(), false);
}

// Stores the id for one side and shows that token's status. A placeholder matches no record and
// shows "none". Only the target decides which security levels are offered, since it is the token
// that will be written.
void wxDuplicateToken::UpdateTokenStatus(const wxString& text, bool source) {
  const TokenId id = EntryId(text);
  (source ? sourceId_ : targetId_) = id;
  wxString status = "none";
  const auto record =
      std::find_if(records_.begin(), records_.end(), [&](const TokenInfo& r) { return r.tokenId == id; });
  if (record != records_.end()) {
    status = wxString::FromUTF8(RegistrationStatusText(*record));
    if (!source)
      securityLevel_->Show(FillSecurityLevelChoice(*securityLevel_, record->firmwareVersion, record->typeName,
                                                   record->offlineDisabled));
  }
  if (!source) {
    // The choice must be hidden before OnSecurityLevel runs, because that method tests IsShown().
    // The event passed to it is a dummy whose contents are not read.
    if (record == records_.end()) securityLevel_->Hide();
    wxCommandEvent none;
    OnSecurityLevel(none);
  }
  ShowStatusLine(*this, *(source ? sourceStatus_ : targetStatus_), status);
  Fit();
}

void wxDuplicateToken::OnSecurityLevel(wxCommandEvent&) {
  // A hidden choice may still hold a selection, so its offline bit counts only while it is
  // visible.
  const bool offline = securityLevel_->IsShown() && (ChosenSecurityLevel(*securityLevel_) & kOfflineLevelBit) != 0;
  ShowSecurityFields(offline, *offlineSeparator_);
}

void wxDuplicateToken::OnDuplicate(wxCommandEvent&) {
  // Held in an optional so that Duplicate can end the busy cursor before a message box or PIN
  // prompt and start a new one afterwards.
  std::optional<BusyCursorScope> busy(std::in_place);
  Duplicate(busy);
}

// Runs the checks in order and writes nothing until ProgramToken near the end, so each earlier
// return leaves the target as it was.
void wxDuplicateToken::Duplicate(std::optional<BusyCursorScope>& busy) {
  const bool personalize = personalizationOptions_->GetSelection() == kSetPersonalization;
  if (personalize && !CheckPersonalizationFields()) return;
  auto warn = [&](const wxString& caption, const wxString& text) {
    busy->End();
    Warn(this, caption, text);
  };
  // Two placeholders stop here as well, since both ids are then null.
  if (sourceId_ == targetId_) {
    return warn("Invalid Token Selection",
                "The duplicate source and target tokens cannot be the same. Please choose a different source or "
                "target.");
  }
  NrUsbToken& working = Target().Token();
  if (working.SelectToken(sourceId_) != kTokenOk) {
    return warn("Token Not Found",
                "The token to be duplicated cannot be found. Please verify that this token is connected and try "
                "again.");
  }
  // Asked about the source, which is the token selected at this point.
  if (MasterSession()->GetRegistrationStatus(working) != kTokenOk) {
    return warn("Missing Registered Master",
                "The duplication source token is not registered to the connected Master. You must connect the "
                "registered Master, or GrandMaster, in order to duplicate a token.");
  }

  TokenInfo source;
  const KeyRecordsWipe wipeSource{source};
  working.GetTokenInfo(source, kSourceRead);
  const wxString S = wxString::FromUTF8(source.typeName);
  // Firmware 111 takes this branch and 112 does not; user tokens skip it whatever their firmware.
  if (source.type == kTokenTypeMaster && source.firmwareVersion < kOpenMasterRecordsFirmware) {
    if (!source.personalized) {
      return warn(S + " Not Personalized", "The duplication source " + S +
                                               " is not personalized. Please personalize this " + S +
                                               " and then try again.");
    }
    // The busy cursor ends before the user may be prompted. A non-zero result leaves without a
    // further message.
    busy->End();
    if (Target().EnsureTokenAndPin(kSessionPin, kTokenTypeAny, false) != 0) return;
    busy.emplace();
    // The records again, in a session with the source's PIN; a PIN refused
    // now (changed since the prompt) writes nothing.
    const TokenResult opened = working.BeginSession(kSessionPin);
    // Read straight after BeginSession, so the count belongs to that attempt and not to a later
    // call.
    const int tries = working.LastRetriesLeft();
    if (opened == kTokenOk) {
      // The first read's records are erased before source is filled again, as replacing a vector's
      // contents does not erase the old bytes.
      WipeKeyRecords(source);
      working.GetTokenInfo(source, kSourceRead);
    }
    (void)working.EndSession();
    if (opened != kTokenOk) {
      busy->End();
      ShowVerificationFailure(this, opened, tries, "PIN");
      return;
    }
  }
  // Catches a source whose read, with or without its PIN, brought no key records.
  if (source.keyRecords.empty()) {
    busy->End();
    (void)ShowMessageBox(this,
                         "The information necessary to duplicate this " + S +
                             " is not available. This may be due to old hardware.",
                         "Duplication Failed", BoxButtons::Ok, BoxIcon::Error);
    return;
  }

  // From here the working token is the target, and it must stay selected until ProgramToken has
  // written it. What is needed of the source is already held in source.
  if (working.SelectToken(targetId_) != kTokenOk) {
    return warn("Token Not Found",
                "The duplication target token can not be found. Please verify that this token is connected and try "
                "again.");
  }
  TokenInfo target;
  working.GetTokenInfo(target, kTargetRead);
  const wxString T = wxString::FromUTF8(target.typeName);
  const wxString clearFirst = " Before it can become a duplicate it must first be cleared.\n\nClick the \"Different "
                              "Operation\" button for the option to clear this " + T + ", or select a different " +
                              T + ".";
  if (target.personalized)
    return warn("Already Personalized", "The duplicate target " + T + " has already been personalized." + clearFirst);
  // Certificates or PIV objects also disqualify a target that is not personalized.
  if (target.hasPivObjects || target.certificateCount != 0) {
    return warn("Already Provisioned",
                "The duplicate target " + T + " has PIV smart card information on it." + clearFirst);
  }

  ProgramTokenRequest request;
  request.operation = kProgramDuplicate;
  // This is the master's id from the source's record, not the token's own id held in sourceId_.
  request.sourceId = source.masterId;
  request.sourceKeyRecords.Assign(source.keyRecords.data(), source.keyRecords.size());
  if (!source.record82.empty()) request.sourceRegistrationRecord.Assign(source.record82.data(), source.record82.size());
  // Wiped as soon as the request has taken the records, without waiting for wipeSource, because
  // message boxes below can keep this method open for a long time.
  WipeKeyRecords(source);
  request.sourceMasterName = source.masterName;
  // Moved out, so source.groups must not be read after this.
  request.groups = std::move(source.groups);
  const int level = ChosenSecurityLevel(*securityLevel_);
  request.securityFlags = static_cast<uint8_t>(level);
  // At the plain PIN level applySecurity is not set here, and neither the server nor the offline
  // limits are filled in.
  if (level != kLevelPin) {
    request.applySecurity = true;
    request.offlineDisabled = 0;
    request.vaultServer = source.vaultServer;
    if (level & kOfflineLevelBit) {
      request.offlineDeadline = OfflineDeadlineOfDate(offlineDeadline_->GetValue());
      request.maxOfflineUses = maxOfflineUses_->GetValue();
    }
  }
  // Uses the flag read at the top, where the same choice made CheckPersonalizationFields run on
  // these fields.
  if (personalize) {
    request.applyPersonalization = true;
    request.description = description_->GetValue().utf8_string();
    request.pin = TakeSecret(*newPin_);
  }
  const TokenResult result = MasterSession()->ProgramToken(request, working);
  if (result != kTokenOk) {
    busy->End();
    Warn(this, "Duplication Failed",
         "There was an error during duplication. If this problem persists, try using a different USB port or hub to "
         "connect the " + T + ".");
    return;
  }
  busy->End();
  (void)ShowMessageBox(this, "The duplicate " + T + " was successfully created.", "Duplication Complete",
                       BoxButtons::Ok, BoxIcon::Information);
  // Comes last because it may end the dialog. It reads the tokens again, so the new duplicate
  // appears with its changed status.
  RefreshTokenList();
}

}  // namespace Norvane
