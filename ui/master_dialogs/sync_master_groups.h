// Copying group names from a second connected Master or GrandMaster into
// the Master group list's data, wherever the group ids match. Reads the
// other token, never writes one.
#pragma once
#include <wx/stattext.h>

#include "core/token/session/token_info.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/token_presence.h"

class wxButton;

namespace Norvane {

class wxCreateGroups;

class SyncMasterGroups : public AdminLayout {
 public:
  SyncMasterGroups(wxWindow* parent, const wxString& title);

  wxStaticText* intro_;
  wxStaticText* source_;
  wxStaticText* count_;
  wxButton* syncButton_;
  wxButton* cancelButton_;

 protected:
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
};

class wxSyncMasterGroups : public SyncMasterGroups {
 public:
  // groups: the group list (also the parent). Reads the source once and
  // starts watching the readers.
  explicit wxSyncMasterGroups(wxCreateGroups* groups);

  // Takes the first other Master or GrandMaster connected as the source.
  void RefreshTokenState();
  // One tick of the poll, as the timer runs it.
  void Notify() { poll_.Notify(); }

 private:
  void OnOK(wxCommandEvent& event) override;

  wxCreateGroups* groups_;
  TokenInfo sourceInfo_;
  TokenPresencePoll poll_;
};

}  // namespace Norvane
