// PIV card management settings: the operator of a Master or GrandMaster
// sets the card management key and the PIN unblock key of the token that
// the certificates dialog shows, so that PIV provisioning software of other
// makers can (or cannot) initialise its smart card. The settings cannot be
// read back; only the keys whose choice was changed are written.
#pragma once
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/token/codec/token_id.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/master_dialog.h"

class wxButton;

namespace Norvane {

// Every character is 0-9, A-F or a-f (true for empty text).
bool IsHexText(std::string_view text);
// Pairs of hexadecimal characters (an odd count completed with a trailing
// "0") into out[0..n); the rest of out is zeroed. The bytes written, or n+1
// when the text holds more than n pairs.
size_t HexToBytes(std::string_view text, uint8_t* out, size_t n);

// A secret typed in hexadecimal: a password field and a plain one that
// takes its place while "Show" is ticked.
struct HexSecretField {
  wxTextCtrl* hidden;
  wxTextCtrl* shown;
  wxCheckBox* show;
  wxTextCtrl* Visible() const { return show->IsChecked() ? shown : hidden; }
};

class PivAdmin : public AdminLayout {
 public:
  PivAdmin(wxWindow* parent, const wxString& title);
  ~PivAdmin() override;

  // The controls, in reading order.
  wxStaticText* targetCaption_;
  wxStaticText* targetName_;
  wxStaticText* keyExplanation_;
  wxRadioButton* keyUnchanged_;
  wxRadioButton* keyDisable_;
  wxRadioButton* keyDefault_;
  wxRadioButton* keyCustom_;
  wxStaticText* keyCaption_;
  HexSecretField key_;
  wxRadioButton* pukUnchanged_;
  wxRadioButton* pukDisable_;
  wxRadioButton* pukSpecify_;
  wxStaticText* pukCaption_;
  HexSecretField puk_;
  wxStaticText* note_;
  wxButton* applyButton_;

 protected:
  virtual void OnManagementKeyChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnPukChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnApply(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnShowKey(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnShowPuk(wxCommandEvent& event) { SkipEvent(event); }
};

class wxPivAdmin : public PivAdmin, public MasterDlg {
 public:
  static constexpr char kTitle[] = "PIV Card Management Settings";
  static constexpr size_t kKeyHexLength = 48;
  static constexpr size_t kKeyLength = 24;

  // masterSession: the operator's verified session, not owned. target: the
  // token the parent shows (null when none), named at the top by
  // targetName.
  wxPivAdmin(wxWindow* parent, NrUsbToken* masterSession, const TokenId& target, const wxString& targetName);

 private:
  void OnManagementKeyChoice(wxCommandEvent& event) override;
  void OnPukChoice(wxCommandEvent& event) override;
  void OnApply(wxCommandEvent& event) override;
  void OnShowKey(wxCommandEvent& event) override;
  void OnShowPuk(wxCommandEvent& event) override;

  // The target session bound to the parent's token when it is eligible.
  bool FindTarget();
  void Refuse(const HexSecretField& field, const wxString& caption, const wxString& text);

  TokenId targetId_;
};

}  // namespace Norvane
