/*
 * Builds the client's top window and connects outside events to MainWindowLogic, which decides
 * what to do and calls back through the MainWindowServices overrides further down. The timers, the
 * tray icon and the session handlers call the logic directly, while finder requests and volume
 * changes are first posted to the window thread and find the window through the shared Bridge. The
 * constructor creates the pages before the buttons and the tray icon, so the callbacks handed to
 * the pages must cope with both being absent. On the way out the event sources stop first, and the
 * window itself is destroyed by a posted call.
 */
#include "client/program/main_window.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "client/pages/create_primary/create_primary_drive.h"
#include "client/pages/folder_encryption/folder_encryption_page.h"
#include "client/pages/master_key/master_key_page.h"
#include "client/pages/options/options_page.h"
#include "client/pages/secure_drives/secure_drives_page.h"
#include "client/pages/token_info/token_info_page.h"
#include "client/program/norvane_app.h"
#include "client/program/process_objects.h"
#include "client/program/tray_icon.h"
#include "client/secure_drive/container_access.h"
#include "client/secure_drive/container_search.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/page_guard.h"
#include "client/secure_drive/secured_folders.h"
#include "client/secure_drive/software_lockdown.h"
#include "client/service/driver_service.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/session_events.h"
#include "platform/settings.h"
#include "platform/web_link.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"
#include "ui/frame/pictures.h"

namespace Norvane {
namespace {

constexpr int kTimer10Id = 10;
constexpr int kTimer11Id = 11;
constexpr int kShieldPicture = 3208;
constexpr int kTabPadding = 48;  // a GTK tab around its label

constexpr const char* kOnlineFailedCaption = "Norvane Security";
constexpr const char* kOnlineFailed = "The Norvane Online website could not be opened.";
constexpr const char* kAboutCaption = "About Norvane Secure Drives";
constexpr const char* kAboutLine = "Norvane Secure Drives, Version 9.0.0";
constexpr const char* kAboutNotice = "Copyright Norvane. All rights reserved.";

// An empty result means that the elevated client started; a value carries the reason why it did
// not. The digits travel as the operand that follows /W.
std::optional<ElevatedFailed> StartPrivacyChange(const std::string& digits) {
  auto failed = StartElevatedClient({"/W", digits});
  if (!failed) return std::nullopt;
  return ElevatedFailed(*failed);
}

// Uses the same /W switch as the privacy change, told apart by a one-character operand. The record
// is passed beside the argument list, not in it, and anything but a result of 0 counts as a failed
// switch.
bool SwitchLockdownElevated(bool on, const std::string& recordHex) {
  return RunElevatedClient({"/W", std::string(1, on ? kLockdownOnOperand : kLockdownOffOperand)}, recordHex) == 0;
}

}  // namespace

// Carries a request from the finder's thread to the window thread. The
// window may go while a request waits: the finder thread then stops
// waiting, and a call still queued finds no window.
struct CNorvaneAdminDlg::Bridge {
  // Atomic because the finder's thread polls it while the window thread sets and clears it.
  std::atomic<CNorvaneAdminDlg*> window{nullptr};
};

CNorvaneAdminDlg::CNorvaneAdminDlg()
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(kClientWindowTitle.data(), kClientWindowTitle.size()),
              wxDefaultPosition, wxDefaultSize),
      bridge_(std::make_shared<Bridge>()),
      timer10_(this, kTimer10Id),
      timer11_(this, kTimer11Id) {
  wxIcon icon;
  icon.CopyFromBitmap(DrawPicture(kShieldPicture, wxSize(32, 32)));
  SetIcon(icon);

  // No system menu in GTK: About sits in a window menu.
  auto* help = new wxMenu;
  help->Append(kAboutCommand, "&About Norvane Software");
  auto* bar = new wxMenuBar;
  bar->Append(help, "&Help");
  SetMenuBar(bar);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { ShowAbout(); }, kAboutCommand);

  auto* panel = new wxPanel(this);
  notebook_ = new wxNotebook(panel, wxID_ANY);
  // The pages are created before the Apply button, so a change reported during their construction
  // finds apply_ still null and is ignored.
  auto pageChanged = [this] {
    if (apply_) apply_->Enable();
  };
  drivesPage_ = new CSecureDriveDlg(notebook_, [this](bool show) {
    // Each new list: the tray's count follows it.
    if (tray_) (void)logic_.UpdateTrayIcon(false);
    // Looked up by id because the button is created after this page: until then the lookup gives
    // null and the callback does nothing. An unchanged state also returns early, which spares a
    // new layout.
    wxWindow* button = FindWindow(kCreatePrimaryId);
    if (button == nullptr || button->IsShown() == show) return;
    button->Show(show);
    button->Enable(show);
    // A sizer gives hidden buttons no room, so the row has to be laid out again once the button
    // appears or goes.
    button->GetParent()->Layout();
  });
  // The page's request for a primary drive arrives posted, as the token check does.
  auto requestPrimaryDrive = [this] { CallAfter([this] { (void)logic_.OnCheckToken(PRIMARY_DRIVE_REQUEST); }); };
  folderPage_ = new CFolderEncDlg(notebook_, pageChanged, requestPrimaryDrive);
  optionsPage_ = new COptionsDlg(notebook_, pageChanged, StartPrivacyChange);
  tokenPage_ = new CPersonalizeDlg(notebook_);
  masterPage_ = new CMasterKeyDlg(notebook_, SwitchLockdownElevated);
  notebook_->AddPage(drivesPage_, "Secure Drives", true);
  notebook_->AddPage(folderPage_, "Folder Encryption");
  notebook_->AddPage(optionsPage_, "Security Options");
  notebook_->AddPage(tokenPage_, "Norvane Information");
  notebook_->AddPage(masterPage_, "Master Functions");

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* online = new wxButton(panel, kOnlineId, "Norvane Online");
  auto* createPrimary = new wxButton(panel, kCreatePrimaryId, "Create Primary Drive");
  // Stays hidden and disabled until the drives page's callback asks for it.
  createPrimary->Hide();
  createPrimary->Disable();
  apply_ = new wxButton(panel, kApplyId, "Apply");
  apply_->Disable();
  auto* close = new wxButton(panel, wxID_CLOSE, "Close");
  buttons->Add(online, 0, wxRIGHT, 6);
  buttons->Add(createPrimary, 0, wxRIGHT, 6);
  buttons->AddStretchSpacer();
  buttons->Add(apply_, 0, wxRIGHT, 6);
  buttons->Add(close, 0);
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(notebook_, 1, wxEXPAND | wxALL, 8);
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  panel->SetSizer(top);
  auto* frameSizer = new wxBoxSizer(wxVERTICAL);
  frameSizer->Add(panel, 1, wxEXPAND);
  // Fits the window to its contents first; the height found here is kept below, where just the
  // width is widened.
  SetSizerAndFit(frameSizer);
  // Wide enough for the five tabs side by side: GTK hides the ones that do
  // not fit behind scroll arrows.
  int tabsWidth = 0;
  for (size_t i = 0; i < notebook_->GetPageCount(); ++i)
    tabsWidth += notebook_->GetTextExtent(notebook_->GetPageText(i)).GetWidth() + FromDIP(kTabPadding);
  // At normal scale, five labels of 120 pixels give 5 * (120 + 48) = 840, and 840 + 40 = 880 wins
  // over 720. With short labels the 720 holds.
  SetMinSize(wxSize(std::max(FromDIP(720), tabsWidth + FromDIP(40)), GetSize().GetHeight()));
  SetSize(GetMinSize());

  online->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOnline(); });
  apply_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnApply(); });
  close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CloseToTray(); });
  createPrimary->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CreatePrimaryDrive(); });
  // An accelerator arrives as a menu event, not as a button click, so Escape needs its own
  // wxEVT_MENU binding for wxID_CLOSE beside the one on the Close button.
  wxAcceleratorEntry escape(wxACCEL_NORMAL, WXK_ESCAPE, wxID_CLOSE);
  SetAcceleratorTable(wxAcceleratorTable(1, &escape));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { CloseToTray(); }, wxID_CLOSE);
  Bind(wxEVT_CLOSE_WINDOW, &CNorvaneAdminDlg::OnClose, this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { logic_.OnTimer10(); }, kTimer10Id);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { logic_.OnTimer11(); }, kTimer11Id);

  std::shared_ptr<Bridge> bridge = bridge_;
  // Set before the finder is registered, so that a request arriving at once already finds the
  // window. The callbacks hold their own share of the bridge, which therefore outlives the window
  // if they do.
  bridge_->window = this;
  (void)finder_.Register(kClientFinderName, kClientWindowTag, std::string(kClientWindowTitle),
                         [bridge](const FinderRequest& request) -> int64_t {
                           // Shared with the queued call: the finder's thread may give up and
                           // return first, and the call must still have a live promise to fill.
                           auto done = std::make_shared<std::promise<int64_t>>();
                           std::future<int64_t> answer = done->get_future();
                           wxTheApp->CallAfter([bridge, done, request] {
                             // Read again on the window thread. The window is destroyed on this
                             // same thread, so it cannot vanish between this test and the start of
                             // Handle.
                             CNorvaneAdminDlg* window = bridge->window;
                             done->set_value(window ? window->Handle(request) : 0);
                           });
                           // There is no overall time limit, because a request for the lock-status
                           // dialog is answered when the user closes it. Waking every 100 ms lets
                           // the thread notice that the window has gone, when the queued call
                           // might not run any more.
                           while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                             if (!bridge->window) return 0;
                           }
                           return answer.get();
                         });

  TrayEvents trayEvents;
  trayEvents.leftClick = [this] { logic_.OnTrayLeftClick(); };
  trayEvents.balloonClick = [this] { logic_.OnBalloonClick(); };
  trayEvents.menu = [this] { return logic_.TrayMenu(); };
  trayEvents.command = [this](int command) { logic_.OnTrayCommand(command); };
  tray_ = std::make_unique<TrayIcon>(this, std::move(trayEvents));

  // Timer 11 fires once, 200 ms from now, for the first refresh of the pages; later passes are
  // started on demand. Timer 10 repeats every 3 seconds.
  timer11_.StartOnce(kTimer11Ms);
  timer10_.Start(kTimer10Ms);
  ConnectSessionEvents();
  // A volume that came or went, by this process or another: timer 11
  // refreshes the list and the tray.
  (void)volumes_.Start([bridge](const VolumeChange& change) {
    // Other volume events are dropped here, before anything is posted to the window thread.
    if (change.event != DBT_DEVICEARRIVAL && change.event != DBT_DEVICEREMOVECOMPLETE) return;
    wxTheApp->CallAfter([bridge] {
      if (CNorvaneAdminDlg* window = bridge->window) window->logic_.OnDeviceChange();
    });
  });
  (void)logic_.UpdateTrayIcon(false);
  // Containers of the data folder that the list lost (a reinstallation).
  if (const std::string data = NorvaneDataFolder(); !data.empty()) SearchContainers(this, data);
  // By now the Create Primary Drive button and the tray icon exist, and the callback that follows
  // a new list uses both.
  drivesPage_->RefreshList();
}

// Everything that could call into the logic is stopped before the members go. The bridge is
// cleared before the finder is unregistered, so a finder thread still waiting for an answer gives
// up within about 100 ms instead of waiting for a thread that is busy here.
CNorvaneAdminDlg::~CNorvaneAdminDlg() {
  volumes_.Stop();
  timer10_.Stop();
  timer11_.Stop();
  session_.reset();
  tray_.reset();
  bridge_->window = nullptr;
  finder_.Unregister();
}

// The handlers capture this window, which is why the destructor resets session_ while the pages
// and the logic still exist.
void CNorvaneAdminDlg::ConnectSessionEvents() {
  SessionEventHandlers handlers;
  handlers.prepareForSleep = [this](bool suspending) {
    logic_.OnSleep(suspending);
    // The delay lasts until the drives are locked.
    if (suspending && session_) session_->SleepReady();
  };
  handlers.sessionLock = [this](bool locked) { logic_.OnSessionLock(locked); };
  handlers.sessionActive = [this](bool active) { logic_.OnSessionActive(active); };
  handlers.screenSaver = [this](bool active) { logic_.OnScreenSaver(active); };
  // The drives are locked and the token logged out before Quit, which merely posts the window's
  // destruction.
  handlers.endSession = [this] {
    logic_.OnEndSession();
    Quit();
  };
  session_ = std::make_unique<SessionEvents>(std::move(handlers));
}

// Covers a window that is minimised, hidden or behind others, in that order.
void CNorvaneAdminDlg::ShowNormal() {
  if (IsIconized()) Iconize(false);
  Show();
  Raise();
}

// The meaning of the answer depends on the request: 1 for one carried out, 0 for an unknown
// message, and for the lock status whatever ShowLockStatus returns.
int64_t CNorvaneAdminDlg::Handle(const FinderRequest& request) {
  if (request.kind == FinderRequestKind::BringForward) {
    ShowNormal();
    return 1;
  }
  switch (request.message) {
    case WMU_RELOAD_OPTIONS:
      optionsPage_->LoadOptions();
      return 1;
    case WMU_SHOW_LOCK_STATUS:
      return ShowLockStatus();
    default:
      return 0;
  }
}

// Calls Handle directly instead of going through the finder's callback: that one waits for the
// window thread, and on this thread the wait would block the very call it waits for.
int64_t CNorvaneAdminDlg::AnswerPrivateMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
  return Handle({FinderRequestKind::Message, message, wParam, lParam});
}

// Without lock calls nothing can be locked, so the answer is "cancelled" and no dialog appears.
// The modal dialog runs its own event loop, so timers and posted calls go on while it is open.
int CNorvaneAdminDlg::ShowLockStatus() {
  if (!lockCalls_) return kLockStatusCancelled;
  CLockStatusDlg dialog(this, *lockCalls_, std::make_unique<WxTicker>());
  return dialog.ShowModal() == wxID_OK ? kLockStatusLocked : kLockStatusCancelled;
}

// A forced close cannot be vetoed and really destroys the window; one that can be vetoed must be,
// or the close would count as accepted.
void CNorvaneAdminDlg::OnClose(wxCloseEvent& event) {
  // Closing only hides the window; the client keeps running.
  if (event.CanVeto()) {
    event.Veto();
    CloseToTray();
    return;
  }
  Destroy();
}

void CNorvaneAdminDlg::CloseToTray() {
  // Without a tray a hidden client could not be found again while its
  // drives stay unlocked: it goes to the task bar instead.
  if (wxTaskBarIcon::IsAvailable()) {
    Hide();
  } else {
    Iconize(true);
  }
}

// Does nothing while another page operation holds the guard. The folder page's icon setting has to
// be handed over before the save, and the reload afterwards makes the page show what is stored,
// whether or not the save succeeded.
void CNorvaneAdminDlg::OnApply() {
  PageOperation operation;
  if (!operation.Held()) return;
  wxBusyCursor wait;
  apply_->Disable();
  optionsPage_->SetRefreshIcons(folderPage_->RefreshIcons());
  (void)optionsPage_->SaveOptions();
  optionsPage_->LoadOptions();
}

// A missing address and a browser that does not open end in the same message; the second step is
// not tried when the first fails.
void CNorvaneAdminDlg::OnOnline() {
  std::string address;
  if (settings::ReadPublicText(kOnlineAddressSetting, address) != ERROR_SUCCESS ||
      OpenWebAddress(address) != ERROR_SUCCESS) {
    ShowMessageBox(this, kOnlineFailed, kOnlineFailedCaption, BoxButtons::Ok, BoxIcon::Error);
  }
}

void CNorvaneAdminDlg::ShowAbout() {
  wxDialog about(this, wxID_ANY, kAboutCaption);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(&about, wxID_ANY, DrawPicture(kShieldPicture, wxSize(32, 32), about.GetBackgroundColour())),
           0, wxALL, 10);
  auto* lines = new wxBoxSizer(wxVERTICAL);
  lines->Add(new wxStaticText(&about, wxID_ANY, kAboutLine), 0, wxBOTTOM, 6);
  lines->Add(new wxStaticText(&about, wxID_ANY, kAboutNotice));
  row->Add(lines, 0, wxALL | wxALIGN_CENTER_VERTICAL, 10);
  top->Add(row);
  top->Add(about.CreateButtonSizer(wxOK), 0, wxEXPAND | wxALL, 10);
  about.SetSizerAndFit(top);
  about.ShowModal();
}

// --- MainWindowServices ------------------------------------------------------

SecurityOptionsRecord CNorvaneAdminDlg::LoadOptions() {
  // A fresh record for each call, so an option changed on the page takes effect at the next timer
  // tick or session event.
  SecurityOptionsRecord options;
  (void)options.Load();
  return options;
}

int CNorvaneAdminDlg::LockAllDrives(bool unattended, bool lockStatus) {
  // Locks on suspend and at the end of the session wait for nobody: no box.
  wxWindow* owner = unattended && !lockStatus ? nullptr : this;
  // The prefix reaches the free function; the plain name would find this member. The list is
  // refreshed whatever the result, since a failed run may still have locked some drives.
  const int result = Norvane::LockAllDrives(owner, unattended, lockStatus);
  drivesPage_->RefreshList();
  return result;
}

// The refresh may replace the records behind Drives(), so the caller should pass a copy and not an
// element of that list.
int CNorvaneAdminDlg::UnlockDrive(SecureDriveRecord& record) {
  const int result = Norvane::UnlockDrive(this, record, false);
  drivesPage_->RefreshList();
  return result;
}

void CNorvaneAdminDlg::Logout() { TheNorvaneGui().Token().Logout(); }
void CNorvaneAdminDlg::LockWorkstation() {
  if (session_) (void)session_->LockSession();
}
// With a time-out of 0 this asks without waiting. The two timers pass separate counters, so a
// query by one leaves the other's counter alone.
bool CNorvaneAdminDlg::TokenChanged(int32_t& counter) { return TheNorvaneGui().Token().WaitForChange(counter, 0); }
bool CNorvaneAdminDlg::TokenStillPresent() { return CurrentTokenPresent(TheNorvaneGui().Token()); }
// A pending shot is dropped and the delay begins anew, so a burst of volume changes ends in a
// single pass of timer 11.
void CNorvaneAdminDlg::StartTimer11(int milliseconds) {
  timer11_.Stop();
  timer11_.StartOnce(milliseconds);
}
void CNorvaneAdminDlg::StopTimer11() { timer11_.Stop(); }
// Blocks the window thread without handling events, so it suits only short waits such as the 100
// ms of the token check.
void CNorvaneAdminDlg::Wait(int milliseconds) { wxMilliSleep(static_cast<unsigned long>(milliseconds)); }
void CNorvaneAdminDlg::RefreshDriveList() { drivesPage_->RefreshList(); }
std::vector<SecureDriveRecord>& CNorvaneAdminDlg::Drives() { return drivesPage_->Drives(); }
void CNorvaneAdminDlg::RefreshTokenInfo() { tokenPage_->RefreshTokenInfo(); }
TokenInfo& CNorvaneAdminDlg::TokenInformation() { return tokenPage_->Info(); }
void CNorvaneAdminDlg::RefreshFolderPage() { folderPage_->Refresh(); }

bool CNorvaneAdminDlg::ShowTrayIcon(bool remove, const std::string& tooltip, const std::string& balloonText,
                                    const std::string& balloonTitle) {
  // False as well while the constructor has not yet created the icon.
  return tray_ && tray_->Update(remove, tooltip, balloonText, balloonTitle);
}

// Looks for an active top-level window of this program, dialogs included. An active one gives
// kFocusOurs if a control has the focus and kFocusElsewhere if none has; with no active window the
// answer is kFocusNone.
int CNorvaneAdminDlg::FocusState() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* top = dynamic_cast<wxTopLevelWindow*>(window);
    if (top == nullptr || !top->IsActive()) continue;
    return wxWindow::FindFocus() != nullptr ? kFocusOurs : kFocusElsewhere;
  }
  return kFocusNone;
}

int CNorvaneAdminDlg::Personalize() {
  NorvaneGui& gui = TheNorvaneGui();
  gui.SetParentWindow(this);
  return gui.Personalize();
}

int CNorvaneAdminDlg::EnsureTokenAndPin() { return EnsureDriveToken(this); }

// Judges by the token details the page last read, not by asking the token, so RefreshTokenInfo
// must have run since the token changed.
bool CNorvaneAdminDlg::CanTokenOpen(const SecureDriveRecord& record) {
  const TokenInfo& info = tokenPage_->Info();
  return CanTokenOpenContainer(record.path, info.tokenId, info.groups);
}

void CNorvaneAdminDlg::CreatePrimaryDrive() {
  (void)Norvane::CreatePrimaryDrive(this, &SecureFolder, [this] { folderPage_->Refresh(); });
  // The new primary drive's row, and no "Create Primary Drive" any more.
  drivesPage_->RefreshList();
}

// Without restoreAndFocus a minimised window is left minimised and the focus is not requested.
void CNorvaneAdminDlg::BringForward(bool restoreAndFocus) {
  if (restoreAndFocus && IsIconized()) Iconize(false);
  Show();
  Raise();
  if (restoreAndFocus) SetFocus();
}

// Both a click on the tray icon and its Settings command come through here, so neither reaches
// ShowNormal unless the lockdown check passes.
void CNorvaneAdminDlg::ShowAfterLockdownCheck() {
  Raise();
  if (CheckSoftwareLockdown(this) == kLockdownPasses) ShowNormal();
}

bool CNorvaneAdminDlg::LaunchClient(const std::vector<std::string>& arguments) {
  return Norvane::LaunchClient(this, arguments);
}

// The timers and the volume listener stop at once, so they start no new work between now and the
// posted Destroy. The session and tray objects are left to the destructor, as one of them may be
// the caller.
void CNorvaneAdminDlg::Quit() {
  volumes_.Stop();
  timer10_.Stop();
  timer11_.Stop();
  Hide();
  // Later: the tray's menu or the session's handler may still be running.
  CallAfter([this] { Destroy(); });
}

}  // namespace Norvane
