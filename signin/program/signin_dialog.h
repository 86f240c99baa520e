// The window of norvane-signin: the secure or release form as a dialog,
// run by the same SigninForm as the terminal's. A submit runs on a worker
// (the root helper may ask for the user's password first); its answer is
// shown in a message box captioned with the form's title; a refused field
// is emptied and focused for the next try; a finished answer ends the
// dialog, wxID_OK after a success, else wxID_CANCEL.
#pragma once
#include <wx/dialog.h>

#include <optional>
#include <string>
#include <vector>

#include "signin/secure/signin_form.h"
#include "ui/frame/worker.h"

class wxTextCtrl;

namespace Norvane::signin {

// Control ids: 1000 + the number of the field they show.
inline constexpr int kIdTitle = 1001;
inline constexpr int kIdStatus = 1003;
inline constexpr int kIdOldPassword = 1004;
inline constexpr int kIdPin = 1005;
inline constexpr int kIdNewPassword = 1007;
inline constexpr int kIdConfirm = 1008;
inline constexpr int kIdGroups = 1010;
inline constexpr int kIdSshWarning = 1011;

struct SigninView {
  std::string windowTitle;              // the product's sign-in name
  std::string title;                    // the worded mode title
  std::string status;                   // the token's status text
  std::vector<std::string> groups;      // secure: the group list, "No Group Selected" first
  std::string warning;                  // shown above the fields when not empty
};

class SigninDialog : public wxDialog {
 public:
  // `form` outlives the dialog; its action picks the fields.
  SigninDialog(wxWindow* parent, SigninForm& form, const SigninView& view);
  ~SigninDialog() override;

  bool WorkerRunning() const { return worker_.Running(); }

 private:
  void OnSubmit(wxCommandEvent& event);
  void OnCancel(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnDone();
  void SetBusy(bool busy);
  wxTextCtrl* Field(int id) const;

  SigninForm& form_;
  std::string title_;
  std::optional<HelperReply> reply_;  // written by the worker only
  DialogWorker worker_;
};

}  // namespace Norvane::signin
