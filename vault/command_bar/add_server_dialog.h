// The add-server dialog: a server address typed by the user, refused with
// "The server name is invalid." (the dialog stays open) or entered into the
// server list as the primary server.
#pragma once
#include <wx/dialog.h>

#include <functional>
#include <string>
#include <string_view>

class wxTextCtrl;

namespace Norvane {

inline constexpr int kAddServerAddressId = 1001;
inline constexpr int kAddServerMaxLength = 259;

class AddServerDialog : public wxDialog {
 public:
  // accepted: what a valid name is handed to before the dialog ends
  // (SetPrimaryVaultServer by default).
  explicit AddServerDialog(wxWindow* parent, std::function<void(std::string_view)> accepted = {});

 private:
  void OnOk(wxCommandEvent& event);

  wxTextCtrl* address_ = nullptr;
  std::function<void(std::string_view)> accepted_;
};

// Runs the dialog modally over owner (may be null): its end code.
int RunAddServerDialog(wxWindow* owner);

}  // namespace Norvane
