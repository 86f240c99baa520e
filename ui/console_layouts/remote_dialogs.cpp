/*
 * Runs two modal dialogs that hold long exchanges with a server while the window stays responsive:
 * in one a token holder receives a management policy, in the other a Master approves and applies
 * what connecting tokens ask for. In both, a timer tick on the window thread prepares a request
 * and clears idle_, the worker makes the call and sets idle_ again, and the next tick acts on the
 * outcome. Closing sets an atomic flag that makes network waits give up, and the ticks go on until
 * the worker has ended. Teardown has to join the worker before the connection gets its former
 * cancel check back.
 */
#include "ui/console_layouts/remote_dialogs.h"

#include <chrono>
#include <thread>

#include "core/token/codec/text.h"
#include "core/token/session/token_info.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "ui/console_layouts/layout_parts.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"
#include "ui/frame/secret_entry.h"

namespace Norvane {
namespace {

constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kNotReadyYet = 18;  // the other side has not handled the request yet
constexpr int kTickMs = 100;
constexpr int kTokenLookMs = 1000;
constexpr int kReconnectMs = 5000;
// The worker looks at idle_ in these steps, so a request handed over by a tick can start up to 100
// ms late.
constexpr auto kIdleSleep = std::chrono::milliseconds(100);
constexpr auto kNotReadySleep = std::chrono::milliseconds(1000);
constexpr uint8_t kProvePinAndAnswer = 0x05;
constexpr uint8_t kProvePin = 0x01;
constexpr int32_t kAnyTokenType = 0;
constexpr int32_t kMasterOrGrandMaster = 1;

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }
wxString Worded(const std::string& text) { return Utf8(ApplyTokenWording(text)); }

// Sets a wrapped status line only when its text changes.
void ShowStatus(wxDialog& dialog, wxStaticText& line, const wxString& text, int wrapWidth) {
  // Wrap() puts line breaks into the label itself, so they are turned back into spaces before
  // comparing. Otherwise a wrapped text would look new at each call and the dialog would be laid
  // out and redrawn for nothing.
  wxString shown = line.GetLabel();
  shown.Replace("\n", " ");
  if (shown == text) return;
  line.SetLabel(text);
  line.Wrap(dialog.FromDIP(wrapWidth));
  dialog.Layout();
  dialog.Fit();
  dialog.Refresh();
}

// A wait stops once the dialog is closing.
template <typename Flag>
CancelCheck CheckOf(Flag& closing) {
  // The check carries the address of the flag, so the flag must outlive each wait that uses the
  // check. The callback answers true while waiting may go on. It can run on the worker's thread
  // while the window thread sets the flag, hence the atomics.
  CancelCheck check;
  check.userData = reinterpret_cast<uintptr_t>(&closing);
  check.callback = [](uintptr_t data) { return !reinterpret_cast<Flag*>(data)->load(); };
  return check;
}

// The start of both dialogs' ticks: while the dialog ends, it waits for its
// worker and then ends; while the worker is at work, it looks again later.
// True when the tick went to that.
bool EndingOrBusyTick(wxDialog& dialog, wxTimer& timer, const ConsoleWorker& worker, bool ending, bool idle) {
  // A running worker still uses members of the dialog, so the dialog is kept and looked at again
  // 100 ms later. EndModal is for a dialog in its modal loop, hence the IsModal test.
  if (ending) {
    if (worker.Running()) timer.StartOnce(kTickMs);
    else if (dialog.IsModal()) dialog.EndModal(kEndCancel);
    return true;
  }
  if (idle) return false;
  timer.StartOnce(kTickMs);
  return true;
}

}  // namespace

// ---- the policy request

wxPolicyRequest::wxPolicyRequest(wxWindow* parent, const VaultUrl& link, NorvaneGui& gui)
    : PolicyRequestClient(parent, "Requesting Management Policy"), link_(link), gui_(gui) {
  // Put in place before the first tick is armed, so the connect and the requests started by the
  // ticks already give up once finished_ is set.
  cancelCheck_ = CheckOf(finished_);
  previousCheck_ = gui_.Connection().cancelCheck;
  gui_.Connection().cancelCheck = &cancelCheck_;
  continueButton_->Disable();
  passwordLabel_->Disable();
  passwordText_->Disable();
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Notify(); });
  FinishLogicLayout();
  Arm(1);
}

// The order matters: first no tick may start more work, then finished_ makes a network wait give
// up, then the worker is joined. The old check goes back after that, since the worker can use
// cancelCheck_, a member of this dialog, until it has ended.
wxPolicyRequest::~wxPolicyRequest() {
  timer_.Stop();
  finished_ = true;
  worker_.StopAndWait();
  gui_.Connection().cancelCheck = previousCheck_;
  EmptyFields({passwordText_});
}

void wxPolicyRequest::SetStatus(const wxString& text) { ShowStatus(*this, *statusText_, text, 300); }

void wxPolicyRequest::Finish(int code) {
  finished_ = true;
  EndModal(code);
}

// A tick does one of three jobs: find the token and connect (once, guarded by tokenFound_), hand a
// request to the worker (serverMessage_ empty), or act on an answer (serverMessage_ filled). The
// tick that connects falls through and sends the first request too. With a pass phrase the
// sequence is request, answer, Continue, second request, answer.
void wxPolicyRequest::Notify() {
  // A worker paused at its gate is let through to its end.
  if (finished_) worker_.Resume();
  if (EndingOrBusyTick(*this, timer_, worker_, finished_, idle_)) return;
  if (!tokenFound_) {
    TokenInfo info;
    (void)gui_.Token().Connect(kAnyTokenType);
    gui_.Token().GetTokenInfo(info, kInfoDescription);
    if (!info.connected) {
      SetStatus(Worded("Please connect the USB token that you would like to have modified through a remote "
                       "management policy."));
      Arm(kTokenLookMs);
      return;
    }
    tokenFound_ = true;
    // A token that is not personalized skips the PIN step and goes straight to the server.
    if (info.personalized && gui_.EnsureTokenAndPin(kProvePinAndAnswer, kAnyTokenType, true) != 0) {
      Finish(kEndCancel);
      return;
    }
    SetStatus("Connecting to server...");
    uint32_t result;
    {
      BusyLockGuard hold(*gui_.Connection().sessionLock);
      result = gui_.Connection().Connect(link_.host, link_.port, kConnectTimeoutMs);
    }
    if (gui_.ReportError("connect to server", static_cast<int32_t>(result)) != 0) {
      Finish(kEndCancel);
      return;
    }
  }
  if (serverMessage_.empty()) {
    SetStatus("Waiting for the remote manager to apply settings...");
    // Cleared before the worker is started or resumed: until it sets idle_ again, the worker owns
    // the result fields and reads passPhrase_. A worker let through the gate with idle_ still set
    // would first sleep another 100 ms.
    idle_ = false;
    // The gate is opened whether or not the worker waits at it yet: one
    // paused just before could still be on its way there.
    if (!worker_.Running()) (void)worker_.Start([this] { Entry(); });
    else worker_.Resume();
    Arm(kTickMs);
    return;
  }

  // The worker is idle here, so its results can be read. The text is copied out and cleared
  // because an empty serverMessage_ is what makes a later tick send a new request.
  worker_.Pause();
  const wxString message = Utf8(serverMessage_);
  serverMessage_.clear();
  if (requestResult_ != 0) {
    (void)gui_.Connection().SignOut();
    Finish(kEndCancel);
  } else if (resultKind_ == kApplied) {
    (void)gui_.Connection().SignOut();
    // Ending the loop hides the dialog (GTK ends a modal dialog that is
    // hidden with Cancel, so it is not hidden first).
    Finish(kEndOk);
    // The box belongs to the parent, as this dialog has already been told to end.
    ShowMessageBox(GetParent(), message, "Operation Successful", BoxButtons::Ok, BoxIcon::Information);
  } else if (resultKind_ == kPassPhraseRequired) {
    // The next request waits for Continue, which arms the timer again.
    SetStatus(message);
    EnablePassPhrase(true);
  } else {
    (void)gui_.Connection().SignOut();
    Finish(kEndCancel);
    ShowMessageBox(GetParent(), message, "Operation Failed", BoxButtons::Ok, BoxIcon::Error);
  }
}

void wxPolicyRequest::Entry() {
  while (!worker_.StopRequested() && !finished_) {
    worker_.WaitWhilePaused();
    // Passing the gate does not mean there is work: it is also opened when the dialog ends. So
    // idle_ is tested before the shared fields are touched.
    if (idle_ || finished_) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    std::string text;
    // 2 is neither kApplied nor kPassPhraseRequired, so a successful call that leaves it unchanged
    // ends in the failure branch of Notify.
    uint8_t kind = 2;
    uint32_t result =
        gui_.Connection().RequestPolicy(gui_.Token(), link_.value, text, kind, passPhrase_.view());
    // The same request is repeated each second with the same pass phrase. Both stop conditions are
    // tested between calls, so closing costs at most one more sleep and one more call.
    while (result == kNotReadyYet && !finished_ && !worker_.StopRequested()) {
      std::this_thread::sleep_for(kNotReadySleep);
      result = gui_.Connection().RequestPolicy(gui_.Token(), link_.value, text, kind, passPhrase_.view());
    }
    requestResult_ = result;
    resultKind_ = kind;
    // Must not be left empty: Notify takes an empty message as "no answer yet" and would send the
    // request again.
    serverMessage_ = text.empty() ? "There was an error." : text;
    // This atomic store makes the three writes above visible to a tick that then finds idle_ set.
    idle_ = true;
  }
}

void wxPolicyRequest::OnOK(wxCommandEvent&) {
  // Continue is enabled only while the worker is idle, so passPhrase_ can be replaced here. The
  // next tick finds serverMessage_ empty and sends the same policy id again, now with the pass
  // phrase.
  passPhrase_ = ReadSecretEntry(*passwordText_);
  EmptyFields({passwordText_});
  continueButton_->Disable();
  passwordLabel_->Disable();
  passwordText_->Disable();
  Arm(1);
}

void wxPolicyRequest::EnablePassPhrase(bool on) {
  continueButton_->Enable(on);
  passwordLabel_->Enable(on);
  passwordText_->Enable(on);
  if (on) {
    EmptyFields({passwordText_});
    passwordText_->SetFocus();
  }
}

// Does not end the dialog itself, because the worker may be inside a server call. The 1 ms tick
// takes the place of a pending longer one and starts the wait for the worker.
void wxPolicyRequest::OnCancel(wxCommandEvent&) {
  SetStatus("Terminating remote management session...");
  finished_ = true;
  for (wxWindow* w : std::initializer_list<wxWindow*>{continueButton_, passwordLabel_, passwordText_, cancelButton_})
    w->Disable();
  Arm(1);
}

// ---- the remote manager

wxRemoteManager::wxRemoteManager(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port)
    : RemoteMgr(parent, "Remote USB token Management"), gui_(gui), host_(host), port_(port) {
  cancelCheck_ = CheckOf(closing_);
  previousCheck_ = gui_.Connection().cancelCheck;
  gui_.Connection().cancelCheck = &cancelCheck_;
  approvalChoice_->SetSelection(kApprovePolicies);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Notify(); });
  FinishLogicLayout();
  (void)worker_.Start([this] { Entry(); });
  // Until the first tick clears idle_ the worker just sleeps. result_ starts at 1460, one of the
  // two values that lead to Reconnect, so the first connection is made by the same path as a lost
  // one.
  Arm(kTickMs);
}

wxRemoteManager::~wxRemoteManager() {
  timer_.Stop();
  closing_ = true;
  // A paused worker is let through its gate here too: otherwise it would
  // wait there for ever and the wait below with it.
  worker_.StopAndWait();
  gui_.Connection().cancelCheck = previousCheck_;
}

void wxRemoteManager::SetStatus(const wxString& text) { ShowStatus(*this, *statusText_, text, 350); }

// A request takes two rounds of the worker. The first returns with policy_.opened set and Approve
// decides on it; the second is handed the same opened policy_ to apply it. Declining or failing
// clears opened, so the next round waits for another token.
void wxRemoteManager::Notify() {
  if (EndingOrBusyTick(*this, timer_, worker_, closing_, idle_)) return;
  // Enabled at each idle tick; Approve disables it again while a request that may go ahead is
  // being applied.
  newPolicyButton_->Enable();
  const uint32_t result = result_;
  const bool pendingChanges = policy_.request.operation == kProgramModify;
  if (result != 0) {
    if (approved_ && policy_.opened) {
      const uint8_t role = policy_.targetId[0];
      wxString text;
      if (role == kRoleGrandMaster) {
        text = "There was an error while communicating with the remote GrandMaster. This feature is only supported "
               "by hardware version 7.2 or later.";
      } else {
        text = "There was an error while communicating with the remote " +
               (role == kRoleMaster ? wxString("Master") : Worded("USB token")) +
               ". The management settings were not applied.";
      }
      // The one-shot timer is not armed at this point, so no tick runs behind the open box.
      ShowMessageBox(this, text, "Management Operation Failed", BoxButtons::Ok, BoxIcon::Warning);
    }
    approved_ = false;
    policy_.opened = false;
    // Other errors keep the connection and go back to waiting. When Reconnect fails, result_ and
    // idle_ stay as they are, so the retry tick arrives here again.
    if ((result == 1460 || result == ERROR_NOT_CONNECTED) && !Reconnect()) return;
  } else if (policy_.opened && !Approve()) {
    policy_.opened = false;
    approved_ = false;
  }

  if (policy_.opened) {
    const std::string id = FormatTokenId(policy_.targetId);
    SetStatus(pendingChanges ? Utf8("Applying management changes to '" + policy_.name + "'...")
                             : Utf8("Applying '" + policy_.name + "' management policy to " + id + "..."));
  } else {
    approved_ = false;
    SetStatus(Worded("Waiting for USB tokens to connect that have pending management changes or requests for "
                     "management policies..."));
  }
  idle_ = false;
  Arm(kTickMs);
}

bool wxRemoteManager::Reconnect() {
  if (gui_.EnsureTokenAndPin(kProvePin, kMasterOrGrandMaster, true) != 0) {
    // Without a proven PIN the manager closes: OnCancel ignores the event it is given and arms the
    // tick that ends the dialog.
    wxCommandEvent close;
    OnCancel(close);
    return false;
  }
  SetStatus("Connecting to server...");
  uint32_t result = 0;
  {
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    const ServerSession* session = gui_.Connection().session.get();
    // A session already logged in to this host and port is kept and just the login is repeated.
    // The same host with another port counts as a different server and is connected anew.
    const bool home = session != nullptr && session->login.connected && session->login.homeHost == host_ &&
                      session->login.homePort == port_;
    if (!home) result = gui_.Connection().Connect(host_, port_, kConnectTimeoutMs);
  }
  if (result == 0) result = gui_.Connection().LoginTokenLocked(gui_.Token(), nullptr, "");
  if (result != 0) {
    Arm(kReconnectMs);
    return false;
  }
  return true;
}

bool wxRemoteManager::Approve() {
  const bool pendingChanges = policy_.request.operation == kProgramModify;
  const int mode = approvalChoice_->GetSelection();
  // kApproveAll asks about both kinds of request. kApprovePolicies asks about a policy but lets
  // pending changes through; the remaining choice asks nothing. The control is read for each
  // request, so a change counts from the next one.
  const bool ask = mode == kApproveAll || (mode == kApprovePolicies && !pendingChanges);
  if (!ask) {
    // Nobody was asked, so nobody is told of its failure.
    newPolicyButton_->Disable();
    approved_ = false;
    return true;
  }
  const uint8_t role = policy_.targetId[0];
  const std::string word = role == kRoleGrandMaster ? "GrandMaster"
                           : role == kRoleMaster    ? "Master"
                                                    : ApplyTokenWording("USB token");
  const std::string id = FormatTokenId(policy_.targetId);
  std::string text;
  if (pendingChanges) {
    // For pending changes policy_.name is shown as the token's description; in the other text it
    // is the policy's name.
    text = "A " + word + " has connected to the server and is ready to receive its pending management changes.\n\n" +
           ApplyTokenWording("USB token Description: ") + policy_.name + "\nUnique ID: " + id +
           "\n\nWould you like to continue?";
  } else {
    text = "A " + word + " has connected to the server and is requesting to receive the '" + policy_.name +
           "' management policy.\n\nUnique ID: " + id + "\n\nWould you like to continue?";
  }
  if (ShowMessageBox(this, Utf8(text), "Pending Management Operation", BoxButtons::YesNo, BoxIcon::Information) !=
      BoxAnswer::Yes) {
    return false;
  }
  newPolicyButton_->Disable();
  approved_ = true;
  return true;
}

void wxRemoteManager::Entry() {
  while (!worker_.StopRequested() && !closing_) {
    worker_.WaitWhilePaused();
    if (idle_ || closing_) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    uint32_t result = gui_.Connection().ApplyManagementPolicy(gui_.Token(), policy_, true);
    while (result == kNotReadyYet && !closing_ && !worker_.StopRequested()) {
      std::this_thread::sleep_for(kNotReadySleep);
      result = gui_.Connection().ApplyManagementPolicy(gui_.Token(), policy_, true);
    }
    result_ = result;
    idle_ = true;
  }
}

void wxRemoteManager::OnNewPolicy(wxCommandEvent&) {
  // The nested dialog runs its own event loop, in which a tick could open an approval box or end
  // this dialog. An exchange that finishes meanwhile leaves the worker idle, and its result waits
  // for the tick armed below.
  timer_.Stop();
  std::string name;
  (void)gui_.ShowNewPolicy(host_, port_, name, "", false);
  Arm(kTickMs);
}

void wxRemoteManager::OnCancel(wxCommandEvent&) {
  SetStatus("Terminating remote management session...");
  // From here the cancel check answers false, so a worker waiting at the server gives up and the
  // following ticks can end the dialog.
  closing_ = true;
  closeButton_->Disable();
  Arm(1);
}

}  // namespace Norvane
