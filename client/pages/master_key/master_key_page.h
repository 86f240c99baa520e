// "Master Functions": the Master menu and the software lockdown's switch.
// The lockdown record is made by the connected Master or GrandMaster token
// here and stored (or removed) by the elevated instance, since it lives in
// the machine hive.
#pragma once
#include <wx/panel.h>

#include <functional>
#include <string>

class wxButton;

namespace Norvane {

inline constexpr int kMasterManagementId = 1006;
inline constexpr int kLockSettingsId = 1007;
inline constexpr const char* kLockSettingsText = "Lock Settings";
inline constexpr const char* kUnlockSettingsText = "Unlock Settings";

// Runs the elevated instance with the lockdown operand (and the record as
// hex on its stdin) and waits for it: true when it made the change.
using LockdownSwitcher = std::function<bool(bool on, const std::string& recordHex)>;

class CMasterKeyDlg : public wxPanel {
 public:
  CMasterKeyDlg(wxWindow* parent, LockdownSwitcher switcher);

  void OnLockSettings();
  wxButton* LockButton() const { return lockButton_; }

 private:
  void SetLockButtonText();

  LockdownSwitcher switcher_;
  wxButton* lockButton_ = nullptr;
};

}  // namespace Norvane
