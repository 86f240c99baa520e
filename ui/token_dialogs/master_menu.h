// The Master menu: the start page of the Master operations. It shows the
// six operations a Master or GrandMaster runs and hands back the one
// chosen; it never touches a token. RegistrationStatusText tells the
// Master dialogs' readers whether a target token is registered.
#pragma once
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/stattext.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/token/session/token_info.h"
#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

// The actions, in the order of the buttons; the flow's action numbers.
enum MasterAction : int32_t {
  kActionNone = -1,
  kActionRegister = 0,
  kActionDuplicate = 1,
  kActionModify = 2,
  kActionClear = 3,
  kActionCreateGroups = 4,
  kActionCertificates = 5,
};
inline constexpr int kMasterActions = 6;

class MasterMenu : public AdminLayout {
 public:
  MasterMenu(wxWindow* parent, const wxString& title);

  wxStaticText* intro_;
  std::array<wxBitmapButton*, kMasterActions> actionButtons_;
  std::array<wxStaticText*, kMasterActions> captions_;
  wxStaticText* note_;
  wxButton* close_;

  virtual void OnRegister(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnDuplicate(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnModify(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnClear(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnCreateGroups(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnCertificates(wxCommandEvent& event) { SkipEvent(event); }
};

class wxMasterMenu : public MasterMenu {
 public:
  explicit wxMasterMenu(wxWindow* parent);

  // kActionNone until a button was pressed; read after kEndOk.
  int32_t ChosenAction() const { return action_; }

  void OnRegister(wxCommandEvent& event) override;
  void OnDuplicate(wxCommandEvent& event) override;
  void OnModify(wxCommandEvent& event) override;
  void OnClear(wxCommandEvent& event) override;
  void OnCreateGroups(wxCommandEvent& event) override;
  void OnCertificates(wxCommandEvent& event) override;

 private:
  void Choose(int32_t action);
  int32_t action_ = kActionNone;
};

// "None" for a token that did not answer, "Not registered" for a
// GrandMaster, "Currently registered (<Master's description>)" or "Not yet
// registered".
std::string RegistrationStatusText(const TokenInfo& info);

}  // namespace Norvane
