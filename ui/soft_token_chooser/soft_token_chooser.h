// CChooseSoftTokenDlg ("Choose a Norvane User"): the soft tokens stored on
// this computer for one server, to pick the one to sign in with; also adds
// a new one, deletes one (from the portal too) or changes one's PIN. The
// web sign-in opens it from its "Change User" button.
//
// Adding and changing a PIN run the soft-token enrolment dialog; the
// chooser takes them as actions so that it does not depend on that dialog.
#pragma once
#include <atomic>
#include <functional>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/soft_token_store.h"
#include "platform/secret_buffer.h"
#include "ui/frame/frame.h"

class wxListCtrl;
class wxListEvent;

namespace Norvane {

struct SoftTokenChooserActions {
  // Enrols a new soft token with a dialog owned by `owner`; the dialog's
  // result, and on kResultOk the PIN chosen in `pin`.
  std::function<int(wxWindow* owner, NrvConnection& connection, SecretBuffer& pin)> addSoftToken;
  // Changes the PIN of `token` with a dialog owned by `owner`.
  std::function<int(wxWindow* owner, NrvConnection& connection, const SoftTokenSummary& token)> changePin;
};

class CChooseSoftTokenDlg : public FrameDialog {
 public:
  static constexpr int kList = 3201;
  static constexpr int kLinks = 3229;

  // `current`: the caller's choice; its server host and port select the
  // soft tokens listed.
  CChooseSoftTokenDlg(NrvConnection& connection, const SoftTokenSummary& current, SoftTokenChooserActions actions);
  ~CChooseSoftTokenDlg() override;

  // Lists the soft tokens and, when there are any, runs the chooser
  // modally; with none it ends at once with kResultOk and a null choice
  // (no window is shown). Otherwise as RunModal.
  int Run(wxWindow* owner);

  // Read after kResultOk.
  const SoftTokenSummary& Choice() const { return choice_; }
  const SecretBuffer& HandedPin() const { return handedPin_; }
  const std::vector<SoftTokenSummary>& Entries() const { return entries_; }
  // Whether the portal's removal of a soft token is under way.
  bool Busy() const { return worker_.Running(); }

 protected:
  void Initialise() override;

 private:
  // False when the list came back empty (the chooser then ends).
  bool FillList();
  void TakeSelection();
  void OnContinue(wxCommandEvent& event);
  void OnActivated(wxListEvent& event);
  void OnLink(class LinkEvent& event);
  void AddSoftToken();
  void DeleteSoftToken();
  void DeletionDone();
  void SetBusy(bool busy);
  void ChangePin();

  NrvConnection& connection_;
  SoftTokenSummary choice_;
  SecretBuffer handedPin_;
  std::vector<SoftTokenSummary> entries_;
  SoftTokenChooserActions actions_;
  wxListCtrl* list_ = nullptr;
  // The portal's removal runs on the worker, the window stays live; once
  // the window has closed the removal's waits end and its answer is
  // dropped (declared before the worker, which waits for the removal).
  SoftTokenSummary deleting_;
  uint32_t deleteCode_ = 0;
  std::atomic<bool> closed_{false};
  CancelCheck cancelCheck_;
  DialogWorker worker_{nullptr, [this] { DeletionDone(); }};
};

// The default vault server's host (string-table entry 3191, a setting):
// whether `host` is it, ignoring case.
bool IsDefaultVaultServer(std::string_view host);

}  // namespace Norvane
