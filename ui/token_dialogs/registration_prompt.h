// The registration prompt: before a token registered to no Master is
// personalised, the holder says how it is to be registered. The dialog
// only reports the choice as its end code: kEndRegisterOnline,
// kEndHaveMaster, kEndNoMaster, or kEndCancel ("Ask Me Later" or closed).
#pragma once
#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <cstdint>
#include <string>

#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

class AskForRegistration : public AdminLayout {
 public:
  AskForRegistration(wxWindow* parent, const wxString& title);

  wxStaticBitmap* picture_;
  wxStaticText* explanation_;
  wxButton* registerOnline_;
  wxButton* haveMaster_;
  wxButton* noMaster_;
  wxButton* askLater_;

  virtual void OnRegisterOnline(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnHaveMaster(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnNoMaster(wxCommandEvent& event) { SkipEvent(event); }
};

// "GrandMaster" for a Master token (type 3), "Master" for any other.
std::string RegistrationKind(int32_t tokenType);
// The explanation, with the token's type name and the kind in their places.
std::string RegistrationExplanation(const std::string& typeName, const std::string& kind);

class wxAskForRegistration : public AskForRegistration {
 public:
  // typeName: as the token's information names its type.
  wxAskForRegistration(wxWindow* parent, int32_t tokenType, const std::string& typeName);

  void OnRegisterOnline(wxCommandEvent& event) override;
  void OnHaveMaster(wxCommandEvent& event) override;
  void OnNoMaster(wxCommandEvent& event) override;
};

}  // namespace Norvane
