// The group editor of the Master group list: the name and verification
// requirement of one group, changed in the list's data (nothing is written
// to a token here).
#pragma once
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstddef>

#include "ui/admin_frame/admin_layout.h"

class wxButton;

namespace Norvane {

class wxCreateGroups;

class EditGroup : public AdminLayout {
 public:
  EditGroup(wxWindow* parent, const wxString& title);

  wxStaticText* idLabel_;
  wxStaticText* idValue_;
  wxStaticText* nameLabel_;
  wxTextCtrl* name_;
  wxStaticText* verificationLabel_;
  wxChoice* verification_;
  wxStaticText* notice_;
  wxButton* okButton_;
  wxButton* cancelButton_;

 protected:
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
};

class wxEditGroup : public EditGroup {
 public:
  // The requirement a third choice entry keeps (offered only to a group
  // that has it).
  static constexpr uint8_t kKeptRequirement = 5;

  // groups: the group list (also the parent); position: the group's place
  // in its data.
  wxEditGroup(wxCreateGroups* groups, size_t position);

 private:
  void OnOK(wxCommandEvent& event) override;

  wxCreateGroups* groups_;
  size_t position_;
};

}  // namespace Norvane
