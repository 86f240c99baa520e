/*
 * Runs the explorer's window along two flows. Many menu commands go to the panel through ToPanel,
 * while view modes, select-all and the token tools are handled here. A repeating tick calls
 * Notify, which checks the idle time, pumps progress and watches the token; OnTokenChange then
 * brings the list, the session and the kept token info into line. Both flows share the panel's
 * kept token info and its watchPause flag, and code that reads the session's login first takes the
 * session lock without waiting.
 */
#include "explorer/explorer_frame.h"

#include <wx/clipbrd.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <chrono>

#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"
#include "explorer/explorer_commands.h"
#include "explorer/progress_pump.h"
#include "explorer/about_dialog.h"
#include "explorer/explorer_messages.h"
#include "explorer/explorer_panel.h"
#include "explorer/progress_record.h"
#include "platform/web_link.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/dialog_module.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr int kTickMs = 500;
// Used while ProgressPump reports work, so progress is served ten times as often as on an idle
// tick.
constexpr int kBusyTickMs = 50;
constexpr uint32_t kSupportPageEntry = 3178;

int64_t SystemTime100ns() {
  using namespace std::chrono;
  // Nanoseconds divided by 100, so one second is 10,000,000 units.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// Both the connected flag and the id have to match: the same token unplugged counts as a change.
bool SameToken(const TokenInfo& a, const TokenInfo& b) { return a.connected == b.connected && a.tokenId == b.tokenId; }


// The session's login state, held for the caller, when no other thread
// holds the session: the window thread never waits for a worker's lock.
class FreeSession {
 public:
  // Tries the lock once. The caller has to test the object before it uses login(), because a
  // failed try leaves the state unprotected.
  explicit FreeSession(NrvConnection& c) : c_(c), held_(c.sessionLock->TryEnter()) {}
  ~FreeSession() {
    if (held_) c_.sessionLock->Leave();
  }
  // A copy would leave the lock a second time.
  FreeSession(const FreeSession&) = delete;
  FreeSession& operator=(const FreeSession&) = delete;
  explicit operator bool() const { return held_; }
  const SessionLoginState& login() const { return c_.session->login; }

 private:
  NrvConnection& c_;
  bool held_;
};

// The window with the keyboard focus takes text.
wxTextCtrl* FocusedText(wxListCtrl* list) {
  // This covers any focused text control, such as the address box; otherwise the list's label
  // editor is used, if one is open.
  if (auto* text = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus())) return text;
  return list != nullptr ? list->GetEditControl() : nullptr;
}

}  // namespace

// idle_ starts from the system clock directly and counts from the moment the window is made.
NrvExplorerFrame::NrvExplorerFrame() : clock_(SystemTime100ns), idle_(SystemTime100ns()) {
  SetTitle(kExplorerFrameTitle);
  Centre(wxBOTH);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  panel_ = new NrvExplorerPanel(this);
  panel_->setViewMode = [this](int mode) { SetViewMode(mode); };
  sizer->Add(panel_, 1, wxEXPAND, 0);
  // The panel's own size is read before the sizer can change it, and then becomes the frame's
  // client size.
  const wxSize size = panel_->GetSize();
  SetSizer(sizer);
  SetClientSize(size);
  SetViewMode(3);
  ticker_.Start(kTickMs);
  for (const char* label : {"Personalize USB token", "Local USB token Management"}) {
    const int id = ItemId(label);
    // The lookup goes by the original label, so it works only once: after the relabelling the old
    // text finds nothing.
    if (id != wxNOT_FOUND) GetMenuBar()->SetLabel(id, wxString::FromUTF8(ApplyTokenWording(label)));
  }
}

NrvExplorerFrame::~NrvExplorerFrame() { ticker_.Stop(); }

void NrvExplorerFrame::SetClockForTesting(Clock clock) {
  clock_ = std::move(clock);
  // The idle watch restarts on the new clock, so the gap between the two clocks isn't taken for
  // idle time. clock_ has to be set first because Now() reads it.
  idle_ = IdleWatch(Now());
}

int64_t NrvExplorerFrame::Now() const { return clock_(); }

void NrvExplorerFrame::SetViewMode(int mode) {
  // Brings the mode into 0-3 before it indexes the two tables; the Views cycle relies on this when
  // it passes 3 + 1 and gets 0.
  mode = NormalViewMode(mode);
  static constexpr long kStyles[] = {wxLC_ICON, wxLC_SMALL_ICON, wxLC_LIST, wxLC_REPORT};
  static constexpr const char* kItems[] = {"Large icons", "Small icons", "List", "Details"};
  wxListCtrl* list = panel_->List();
  // Clears all the type bits first, so exactly one of the four list styles is set afterwards.
  list->SetSingleStyle(wxLC_MASK_TYPE, false);
  list->SetSingleStyle(kStyles[mode], true);
  panel_->viewMode = mode;
  if (const int id = ItemId(kItems[mode]); id != wxNOT_FOUND) GetMenuBar()->Check(id, true);
}

void NrvExplorerFrame::OnUpdateUI(wxUpdateUIEvent& event) {
  MenuConditions c;
  // Step 2 only reads the count; 1 raises it and 0 lowers it.
  c.busyCount = UpdateBusyCount(2, false);
  c.selectedRows = panel_->List()->GetSelectedItemCount();
  c.listMode = panel_->listMode;
  const TokenInfo& token = panel_->KeptTokenInfo();
  c.masterToken = token.connected && (token.type == kTokenTypeGrandMaster || token.type == kTokenTypeMaster);
  c.textFocus = FocusedText(panel_->List()) != nullptr;
  // The clipboard is looked at only when the list would be the paste target, which spares the
  // query on other updates.
  if (c.listMode != 0 && !c.textFocus) c.clipboardPastable = panel_->ClipboardPastable();
  for (const auto& [label, enabled] : MenuEnabling(c)) {
    // The label is a string view and needn't end in a null, so its length is passed along. Labels
    // without a menu item are skipped.
    if (const int id = ItemId(wxString::FromUTF8(label.data(), label.size())); id != wxNOT_FOUND)
      GetMenuBar()->Enable(id, enabled);
  }
  panel_->UpdateStatusBar(GetStatusBar());
  event.Skip();
}

void NrvExplorerFrame::Notify() {
  // Set while the local management menu is open. Ticks then do nothing at all: no idle check, no
  // progress and no token watch.
  if (panel_->watchPause) return;
  NorvaneGui& gui = panel_->Gui();
  {
    // A session in use is not idle: its check waits for a later tick.
    FreeSession free(gui);
    // The lock stays held through the sign-out, up to the end of this block. messagesSent tells
    // the watch whether there was server traffic since the last tick.
    if (free && idle_.Tick(Now(), free.login().messagesSent) == IdleWatch::Step::kSignOut) {
      (void)gui.SignOut();
      gui.Token().Logout();
    }
  }
  // Restarting a running timer replaces its interval, so each tick picks the pace of the next one.
  ticker_.Start(ProgressPump(Now()) != 0 ? kBusyTickMs : kTickMs);
  if (panel_->controllerBusy && !BackgroundWorkRunning()) return;
  // The temporary gives the lock back as soon as the test is done; OnTokenChange takes it again
  // for itself.
  if (!FreeSession(gui)) return;
  if (gui.Token().WaitForChange(tokenChangeCounter_, 0)) OnTokenChange();
}

void NrvExplorerFrame::OnTokenChange() {
  NorvaneGui& gui = panel_->Gui();
  TokenInfo& kept = panel_->KeptTokenInfo();
  TokenInfo now;
  (void)gui.Token().GetTokenInfo(now, kInfoIdentity);
  if (SameToken(now, kept)) return;
  SessionLoginState session;
  {
    FreeSession free(gui);
    if (!free) return;
    // Copied under the lock, so the steps below can use the login state after the lock is
    // released.
    session = free.login();
  }
  // A soft token session doesn't depend on the token in the reader, so plugging or unplugging one
  // leaves it alone.
  if (session.connected && IsSoftTokenSession(session.tokenId)) return;
  // The token that was in use is gone or replaced: its rows, its session and its cached files go
  // before the new state is taken over.
  if (kept.connected) {
    panel_->List()->DeleteAllItems();
    if (!IsNullTokenId(session.tokenId)) (void)gui.SignOut();
    panel_->ClearFileCache();
    // Recorded before the early returns below, so a later call doesn't repeat this teardown.
    kept.connected = false;
    TokenId none{};
    (void)gui.Token().SelectToken(MakeTokenId(none, 0, 0));
  }
  // A newly plugged token is only remembered; the list isn't reloaded for it.
  if (now.connected) {
    kept = now;
    return;
  }
  // From here on no token is connected. A window without client width or with background work
  // running is left as it is.
  if (GetClientSize().x == 0 || BackgroundWorkRunning()) return;
  if (UpdateBusyCount(2, false) == 0 && panel_->shown && !panel_->controllerBusy) {
    TokenInfo basic;
    (void)gui.Token().GetTokenInfo(basic, 0);
    // A different id means that the shown location belonged to another token, so the view goes
    // back to the root instead of refreshing in place.
    if (basic.tokenId != kept.tokenId) ReturnToServerRoot();
    else panel_->RefreshList();
  }
  (void)gui.Token().GetTokenInfo(kept, kInfoIdentity);
}

void NrvExplorerFrame::ReturnToServerRoot() {
  const VaultUrl link = ParseVaultUrl(panel_->AddressBox()->GetValue().utf8_string());
  std::string root = "nrv://" + link.host;
  if (link.port != 443) root += ":" + std::to_string(link.port);
  (void)panel_->NavigateTo(wxString::FromUTF8(root + "/"), kAnyVaultKind);
  // Cleared after the navigation, so anything the navigation itself records goes too.
  panel_->ClearHistory();
}

void NrvExplorerFrame::OnRename(wxCommandEvent&) {
  wxListCtrl* list = panel_->List();
  // Searches from the top, so with several rows selected only the first is edited.
  const long first = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (first != -1) list->EditLabel(first);
}

// Close(false) lets a close handler veto the exit.
void NrvExplorerFrame::OnExit(wxCommandEvent&) { Close(false); }

void NrvExplorerFrame::OnSelectAll(wxCommandEvent&) {
  wxListCtrl* list = panel_->List();
  if (wxTextCtrl* text = FocusedText(list)) {
    text->SelectAll();
    return;
  }
  for (long i = 0; i < list->GetItemCount(); ++i) list->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

void NrvExplorerFrame::ToPanel(int command) {
  wxCommandEvent event(wxEVT_MENU, command);
  event.SetEventObject(this);
  // Runs the panel's handler before returning; nothing is queued.
  panel_->ProcessWindowEvent(event);
}

void NrvExplorerFrame::OnGoBack(wxCommandEvent&) { ToPanel(kCmdBack); }
void NrvExplorerFrame::OnGoForward(wxCommandEvent&) { ToPanel(kCmdForward); }
void NrvExplorerFrame::OnGoUp(wxCommandEvent&) { ToPanel(kCmdUp); }
void NrvExplorerFrame::OnRefresh(wxCommandEvent&) { ToPanel(kCmdRefresh); }
void NrvExplorerFrame::OnFind(wxCommandEvent&) { ToPanel(kCmdFindFiles); }
// A focused text editor keeps its own cut, copy and paste.
void NrvExplorerFrame::OnCut(wxCommandEvent& event) {
  // Skip lets the event go on to its default handling, where the text control can act on it.
  if (FocusedText(panel_->List()) != nullptr) return event.Skip();
  ToPanel(kCmdCut);
}
void NrvExplorerFrame::OnCopy(wxCommandEvent& event) {
  if (FocusedText(panel_->List()) != nullptr) return event.Skip();
  ToPanel(kCmdCopy);
}
void NrvExplorerFrame::OnPaste(wxCommandEvent& event) {
  if (FocusedText(panel_->List()) != nullptr) return event.Skip();
  ToPanel(kCmdPaste);
}
void NrvExplorerFrame::OnProperties(wxCommandEvent&) { ToPanel(kCmdProperties); }
void NrvExplorerFrame::OnNewPolicy(wxCommandEvent&) { ToPanel(kCmdNewManagementPolicy); }
void NrvExplorerFrame::OnRemoteManagementSession(wxCommandEvent&) { ToPanel(kCmdRemoteManagement); }
void NrvExplorerFrame::OnRemoteManagementLogs(wxCommandEvent&) { ToPanel(kCmdManagementLogs); }
void NrvExplorerFrame::OnOpen(wxCommandEvent&) { ToPanel(kCmdOpen); }
void NrvExplorerFrame::OnNewFolder(wxCommandEvent&) { ToPanel(kCmdNewFolder); }
void NrvExplorerFrame::OnLinkOnDesktop(wxCommandEvent&) { ToPanel(kCmdLinkOnDesktop); }
void NrvExplorerFrame::OnLinkInEmail(wxCommandEvent&) { ToPanel(kCmdLinkInEmail); }
void NrvExplorerFrame::OnImportFiles(wxCommandEvent&) { ToPanel(kCmdImport); }
void NrvExplorerFrame::OnExportSelected(wxCommandEvent&) { ToPanel(kCmdExport); }
void NrvExplorerFrame::OnDelete(wxCommandEvent&) { ToPanel(kCmdDelete); }

void NrvExplorerFrame::OnLargeIcons(wxCommandEvent&) { SetViewMode(0); }
void NrvExplorerFrame::OnSmallIcons(wxCommandEvent&) { SetViewMode(1); }
void NrvExplorerFrame::OnList(wxCommandEvent&) { SetViewMode(2); }
void NrvExplorerFrame::OnDetails(wxCommandEvent&) { SetViewMode(3); }

void NrvExplorerFrame::OnSignInWithAnotherToken(wxCommandEvent&) {
  NorvaneGui& gui = panel_->Gui();
  panel_->List()->DeleteAllItems();
  (void)gui.SignOut();
  panel_->ClearFileCache();
  TokenInfo& kept = panel_->KeptTokenInfo();
  // With the kept info blank, a token that is still plugged in counts as new at the next
  // OnTokenChange, which then only stores it.
  kept.connected = false;
  kept.tokenId = TokenId{};
  ReturnToServerRoot();
}

bool NrvExplorerFrame::ToolsAvailable() {
  if (!BackgroundWorkRunning()) return true;
  (void)ExplorerMessageBox(kOperationBusyText, kExplorerCaption, wxOK | wxICON_WARNING, nullptr);
  return false;
}

void NrvExplorerFrame::OnPersonalize(wxCommandEvent&) {
  (void)UpdateBusyCount(1, true);
  if (ToolsAvailable()) {
    // Works on its own controller, apart from the panel's, and with this frame as parent. The busy
    // count around it is lowered on refusal too.
    NorvaneGui gui;
    gui.SetParentWindow(this);
    (void)gui.Token().Connect(kTokenTypeAny);
    (void)gui.Personalize();
  }
  (void)UpdateBusyCount(0, true);
}

void NrvExplorerFrame::OnLocalManagement(wxCommandEvent&) {
  (void)UpdateBusyCount(1, true);
  if (ToolsAvailable()) {
    // Ticks still arrive while the menu is open, so Notify is told to return at once until it
    // closes.
    panel_->watchPause = true;
    NorvaneGui gui;
    gui.SetParentWindow(this);
    gui.RunMasterMenu(-1);
    panel_->watchPause = false;
  }
  (void)UpdateBusyCount(0, true);
}

void NrvExplorerFrame::OnAbout(wxCommandEvent&) { ShowAboutDialog(this); }

void NrvExplorerFrame::OnOnlineSupport(wxCommandEvent&) {
  if (OpenWebAddress(WideToUtf8(LoadText(kSupportPageEntry))) != 0)
    (void)ExplorerMessageBox("The support website could not be opened.", "Error Opening Website",
                             wxOK | wxICON_ERROR, nullptr);
}

bool NrvExplorerFrame::Destroy() {
  // Stopped first, so no tick runs Notify while the window is closing.
  ticker_.Stop();
  // Asks the operations to end; the wait below lasts until progress is finished. The flag stays
  // set afterwards.
  BackgroundOperations().stopAll = 1;
  // The window thread serves the workers' marshalled calls meanwhile.
  CNrDialogModule::WaitServing([this] { return ProgressPumpStep() == 0 || ProgressPump(Now()) == 0; });
  panel_->ClearFileCache();
  return MainFrame::Destroy();
}

}  // namespace Norvane
