/*
 * Shows the soft tokens of one server in a modal list and leaves the picked one in choice_ for the
 * caller. Run lists them first and opens the window only if there are some; Initialise then builds
 * the controls and FillList lists them again. The handlers copy the selected row into choice_
 * before they act, and an action that leaves the window open ends in FillList, which reads the
 * store afresh. A removal that involves the portal runs on the worker and comes back to the window
 * thread in DeletionDone.
 */
#include "ui/soft_token_chooser/soft_token_chooser.h"

#include <wx/button.h>
#include <wx/cursor.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>

#include "core/net/server_address.h"
#include "ui/portal/portal_client.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

// The template, in dialog units.
constexpr int kWidth = 247;
constexpr int kHeight = 109;
struct Box {
  int x, y, width, height;
};
constexpr Box kListBox{10, 7, 226, 74};
constexpr Box kLinksBox{10, 91, 170, 10};
constexpr Box kContinueBox{187, 88, 50, 14};
constexpr int kAccountColumnWidth = 200;
constexpr int kIdColumnWidth = 115;
constexpr char kTitle[] = "Choose a Norvane User";
constexpr char kContinue[] = "Continue";
constexpr char kLinksText[] =
    "<a ID=\"add\">Add New User</a> | <a ID=\"del\">Delete User</a> | <a ID=\"pin\">Change PIN</a>";

constexpr uint32_t kTextAccountEmail = 3176;
constexpr uint32_t kTextConfirmDelete = 3183;
constexpr uint32_t kTextDefaultVaultServer = 3191;
constexpr uint32_t kTextNorvaneId = 3192;
constexpr uint32_t kTextCommunicationError = 3214;
constexpr uint32_t kTextAddRefused = 3232;

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

// Bytes 01 AB 00 2C 0F give "01-AB-00-2C-0F": 14 characters and the terminator, which fit the 16.
std::string DashedId(const TokenId& id) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}

// The form sent to the portal. Ten digits and the terminator fill the 11 exactly, so a longer
// format needs a larger buffer.
std::string PlainId(const TokenId& id) {
  char text[11];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}

}  // namespace

bool IsDefaultVaultServer(std::string_view host) {
  const std::string entry = WideToUtf8(LoadText(kTextDefaultVaultServer));
  // With no setting no host is the default one: adding is refused and a deletion removes just the
  // local file.
  if (entry.empty()) return false;
  // The setting may name a port as well; the host is what is compared.
  ServerAddress address;
  // An entry that does not parse is compared whole.
  const std::string defaultHost = ParseServerAddress(entry, address) ? address.host : entry;
  return CompareTextNoCase(Utf8ToWide(host), Utf8ToWide(defaultHost)) == 0;
}

CChooseSoftTokenDlg::CChooseSoftTokenDlg(NrvConnection& connection, const SoftTokenSummary& current,
                                         SoftTokenChooserActions actions)
    : connection_(connection), choice_(current), actions_(std::move(actions)) {
  // The lambda captures nothing and gets the address of closed_ as an integer. It returns true
  // while the window is open and false once closed_ is set.
  cancelCheck_ = {reinterpret_cast<uintptr_t>(&closed_), 0,
                  [](uintptr_t closed) { return !reinterpret_cast<std::atomic<bool>*>(closed)->load(); }};
}

// Runs before the members are destroyed. worker_ is declared last and so goes first, while closed_
// is still there for a running removal to read.
CChooseSoftTokenDlg::~CChooseSoftTokenDlg() { closed_ = true; }

int CChooseSoftTokenDlg::Run(wxWindow* owner) {
  entries_ = connection_.ListSoftTokens(choice_.serverHost, static_cast<int>(choice_.serverPort));
  if (entries_.empty()) {
    choice_.tokenId = TokenId{};
    return kResultOk;
  }
  const int result = RunModal(owner);
  // From here on a removal still running gets false from its check, and DeletionDone leaves the
  // list alone.
  closed_ = true;
  return result;
}

void CChooseSoftTokenDlg::Initialise() {
  SetTitle(kTitle);
  SetClientSize(DluX(this, kWidth), DluY(this, kHeight));
  auto at = [this](const Box& b) { return wxPoint(DluX(this, b.x), DluY(this, b.y)); };
  auto size = [this](const Box& b) { return wxSize(DluX(this, b.width), DluY(this, b.height)); };
  // GTK draws no border for a list: a grey frame one pixel wider holds it.
  auto* frame = new wxPanel(this, wxID_ANY, at(kListBox), size(kListBox), wxBORDER_NONE | wxTAB_TRAVERSAL);
  frame->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
  // Inset by one pixel on each side, hence two less in width and height, so that the frame's
  // colour shows as the border.
  list_ = new wxListCtrl(frame, kList, wxPoint(1, 1), size(kListBox) - wxSize(2, 2),
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_NONE);
  list_->SetFont(GetFont());
  list_->AppendColumn(Text(kTextAccountEmail), wxLIST_FORMAT_LEFT, ScaleY(this, kAccountColumnWidth));
  list_->AppendColumn(Text(kTextNorvaneId), wxLIST_FORMAT_LEFT, ScaleY(this, kIdColumnWidth));
  auto* links = new TextControl(this, kLinks, kLinksText, true, false, size(kLinksBox));
  links->SetFont(GetFont());
  links->Move(at(kLinksBox));
  auto* button = new wxButton(this, wxID_OK, kContinue, at(kContinueBox), size(kContinueBox));
  button->SetDefault();
  Bind(wxEVT_BUTTON, &CChooseSoftTokenDlg::OnContinue, this, wxID_OK);
  // The list is a child of the frame panel; its event is a command event and climbs from there to
  // the dialog.
  Bind(wxEVT_LIST_ITEM_ACTIVATED, &CChooseSoftTokenDlg::OnActivated, this, kList);
  Bind(EVT_NR_LINK, &CChooseSoftTokenDlg::OnLink, this, kLinks);
  FillList();
  list_->SetFocus();
}

bool CChooseSoftTokenDlg::FillList() {
  entries_ = connection_.ListSoftTokens(choice_.serverHost, static_cast<int>(choice_.serverPort));
  if (entries_.empty()) {
    choice_.tokenId = TokenId{};
    list_->DeleteAllItems();
    // Ends once the modal loop runs (at once when it runs already).
    CallAfter([this] { EndDialog(kResultOk); });
    return false;
  }
  const auto chosen = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const SoftTokenSummary& e) { return e.tokenId == choice_.tokenId; });
  // The choice may be gone, for instance just deleted: of A, B, C with B removed, A becomes the
  // choice and is the row selected below.
  if (chosen == entries_.end()) choice_ = entries_.front();
  list_->DeleteAllItems();
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Rows go in by entry order and are not sorted, so row i is entries_[i]. TakeSelection relies
    // on this.
    const long row = list_->InsertItem(static_cast<long>(i), wxString::FromUTF8(entries_[i].account));
    list_->SetItem(row, 1, DashedId(entries_[i].tokenId));
    if (entries_[i].tokenId == choice_.tokenId) {
      list_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                          wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
      list_->EnsureVisible(row);
    }
  }
  return true;
}

void CChooseSoftTokenDlg::TakeSelection() {
  // Gives -1 when no row is selected; choice_ then keeps its earlier value.
  const long row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row >= 0 && static_cast<size_t>(row) < entries_.size()) choice_ = entries_[static_cast<size_t>(row)];
}

void CChooseSoftTokenDlg::OnContinue(wxCommandEvent&) {
  TakeSelection();
  EndDialog(kResultOk);
}

void CChooseSoftTokenDlg::OnActivated(wxListEvent&) {
  TakeSelection();
  if (list_->GetSelectedItemCount() > 0) EndDialog(kResultOk);
}

void CChooseSoftTokenDlg::OnLink(LinkEvent& event) {
  // Comes first so that deleting or changing a PIN works on the highlighted row. The ids compared
  // below are those in kLinksText.
  TakeSelection();
  const std::u16string& id = event.LinkId();
  if (id == u"add") AddSoftToken();
  else if (id == u"del") DeleteSoftToken();
  else if (id == u"pin") ChangePin();
  else FillList();
}

void CChooseSoftTokenDlg::AddSoftToken() {
  if (!IsDefaultVaultServer(choice_.serverHost)) {
    ShowMessageBox(this, Text(kTextAddRefused), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
    return;
  }
  // The chooser stays on screen under the enrolment dialog: GTK ends a
  // modal dialog that is hidden.
  SecretBuffer pin;
  // A missing action counts as a failure, which just refreshes the list.
  const int result = actions_.addSoftToken ? actions_.addSoftToken(this, connection_, pin) : kResultFailed;
  if (result == kResultOk) {
    std::vector<SoftTokenSummary> all = connection_.ListSoftTokens("", static_cast<int>(kSoftTokenDefaultPort));
    if (!all.empty()) {
      // The PIN, the choice and the list leave together, with the first entry taken as the choice.
      // If enrolment did not succeed or nothing is listed, the PIN is dropped with the local
      // buffer.
      handedPin_ = std::move(pin);
      choice_ = all.front();
      entries_ = std::move(all);
      EndDialog(kResultOk);
      return;
    }
  }
  FillList();
}

void CChooseSoftTokenDlg::DeleteSoftToken() {
  // deleting_ and deleteCode_ serve one removal at a time; a second would overwrite them under the
  // worker.
  if (worker_.Running()) return;
  const wxString question = ToWx(LoadText(kTextConfirmDelete, choice_.account));
  if (ShowMessageBox(this, question, Text(kTextCaption), BoxButtons::YesNo, BoxIcon::Question) != BoxAnswer::Yes) {
    return;
  }
  deleting_ = choice_;
  // The path without the portal never sets the code, so a failure left from an earlier removal
  // would be reported again.
  deleteCode_ = 0;
  if (!IsDefaultVaultServer(deleting_.serverHost)) {
    (void)DeleteSoftTokenFile(deleting_.tokenId);
    DeletionDone();
    return;
  }
  PortalFields fields;
  fields.Set("softtoken", PlainId(deleting_.tokenId));
  fields.Set("email", deleting_.account);
  // Set before the worker starts, so that the SetBusy(false) in DeletionDone comes after it.
  SetBusy(true);
  // The file goes only once the portal has taken the removal, so that a
  // soft token is never left registered there with no way to remove it;
  // it goes on the worker, so that a window closed meanwhile loses no step.
  (void)worker_.Start([this, fields = std::move(fields), id = deleting_.tokenId]() mutable {
    // Written on the worker and read by DeletionDone after the job. A code other than 0 keeps the
    // file, so the soft token is still there to be listed and tried again.
    deleteCode_ = PortalPost(kEndpointRemoveSoftToken, fields, true, &cancelCheck_);
    if (deleteCode_ == 0) (void)DeleteSoftTokenFile(id);
  });
}

// On the window thread once the portal has answered (at once for another
// server's soft token).
void CChooseSoftTokenDlg::DeletionDone() {
  SetBusy(false);
  if (closed_) return;  // nobody to tell
  if (deleteCode_ != 0) {
    ShowMessageBox(this, Text(kTextCommunicationError), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
  }
  FillList();  // shows what is left
}

void CChooseSoftTokenDlg::SetBusy(bool busy) {
  // FindWindow searches nested children too, which it must, as the list sits inside the frame
  // panel.
  for (int id : {kList, kLinks, static_cast<int>(wxID_OK)}) {
    if (wxWindow* control = FindWindow(id)) control->Enable(!busy);
  }
  SetCursor(busy ? wxCursor(wxCURSOR_ARROWWAIT) : wxNullCursor);
}

void CChooseSoftTokenDlg::ChangePin() {
  // The result is ignored because the list is read again whatever the outcome.
  if (actions_.changePin) (void)actions_.changePin(this, connection_, choice_);
  FillList();
}

}  // namespace Norvane
