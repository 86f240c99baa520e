// "Norvane Information": the connected token's description, identities,
// hardware version, registration, groups and certificate slots, and the
// buttons that start the controller's personalisation, Master menu,
// certificate manager and certificate viewer.
#pragma once
#include <wx/panel.h>

#include "core/token/session/token_info.h"

class wxButton;
class wxComboBox;
class wxListCtrl;
class wxStaticBox;
class wxStaticText;

namespace Norvane {

class CPersonalizeDlg : public wxPanel {
 public:
  static constexpr int kDescription = 1099;
  static constexpr int kUniqueId = 1104;
  static constexpr int kDuplicateId = 1105;
  static constexpr int kHardwareVersion = 1106;
  static constexpr int kAboutBox = 1010;
  static constexpr int kMasterLabel = 1009;
  static constexpr int kMasterIdLabel = 1007;
  static constexpr int kGrandMasterIdLabel = 1008;
  static constexpr int kMasterName = 1100;
  static constexpr int kMasterId = 1101;
  static constexpr int kGrandMasterId = 1102;
  static constexpr int kPersonalize = 1005;
  static constexpr int kManager = 1006;
  static constexpr int kSlotBox = 1029;
  static constexpr int kView = 1014;
  static constexpr int kConfigure = 1015;
  static constexpr int kGroupList = 1004;

  explicit CPersonalizeDlg(wxWindow* parent);

  // Reads the connected token's information with its groups and shows it.
  void RefreshTokenInfo();
  // Reads the certificates once per refresh and lists the slots.
  void LoadCertificateSlots();
  TokenInfo& Info() { return info_; }

  // What the two steps show, from the kept information (tests give it).
  void ShowTokenInfo(bool found);
  void ShowCertificateSlots();

 private:
  void OnPersonalize(wxCommandEvent& event);
  void OnManager(wxCommandEvent& event);
  void OnConfigure(wxCommandEvent& event);
  void OnView(wxCommandEvent& event);
  void OnSlotDropDown(wxCommandEvent& event);
  void OnSlotChanged(wxCommandEvent& event);
  void ShowLabels();

  TokenInfo info_;
  bool certificatesLoaded_ = false;
  wxStaticText* description_ = nullptr;
  wxStaticText* uniqueId_ = nullptr;
  wxStaticText* duplicateId_ = nullptr;
  wxStaticText* version_ = nullptr;
  wxStaticBox* about_ = nullptr;
  wxStaticText* masterLabel_ = nullptr;
  wxStaticText* masterIdLabel_ = nullptr;
  wxStaticText* grandMasterIdLabel_ = nullptr;
  wxStaticText* masterName_ = nullptr;
  wxStaticText* masterId_ = nullptr;
  wxStaticText* grandMasterId_ = nullptr;
  wxComboBox* slots_ = nullptr;
  wxButton* view_ = nullptr;
  wxButton* configure_ = nullptr;
  wxListCtrl* groups_ = nullptr;
};

}  // namespace Norvane
