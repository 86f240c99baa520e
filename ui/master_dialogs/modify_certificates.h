// Built-in smart card certificates: the operator of a Master or GrandMaster
// lists the PIV certificate slots of another connected token, views a
// slot's certificate, removes a slot's key pair and certificate, imports a
// key pair with its certificate from a PFX file into an empty slot, and
// opens the PIV card management settings. Every change is one programming
// request of the operator's session.
#pragma once
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string_view>

#include "core/token/card/slot_key_request.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/token_presence.h"

class wxButton;

namespace Norvane {

// The 0-based slot of a list entry ("%2d. ..."): its leading number (blanks
// before it skipped) minus 1; -1 without a number or outside 1-24.
int SlotOfEntryText(std::string_view text);

class ModifyCertificates : public AdminLayout {
 public:
  ModifyCertificates(wxWindow* parent, const wxString& title);

  // The controls, in reading order.
  wxStaticText* targetCaption_;
  wxStaticText* tokenStatus_;
  wxStaticText* registrationStatus_;
  wxListBox* slotList_;
  wxStaticText* slotExplanation_;
  wxButton* viewButton_;
  wxButton* removeButton_;
  wxChoice* slotChoice_;
  wxTextCtrl* fileName_;
  wxButton* browseButton_;
  wxTextCtrl* password_;
  wxButton* importButton_;
  wxStaticText* pivExplanation_;
  wxButton* pivButton_;
  wxButton* menuButton_;

 protected:
  virtual void OnInitDialog(wxInitDialogEvent& event) { SkipEvent(event); }
  virtual void OnViewCertificate(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnRemoveCertificate(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnBrowsePfx(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnImport(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnPivSettings(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnMenuButton(wxCommandEvent& event) { SkipEvent(event); }
};

class wxModifyCertificates : public ModifyCertificates, public MasterDlg {
 public:
  static constexpr char kTitle[] = "Manage Built-in Smart Card";

  // masterSession: the operator's verified session, not owned.
  wxModifyCertificates(wxWindow* parent, NrUsbToken* masterSession);
  ~wxModifyCertificates() override;

  // Finds and shows the target (the poll runs it on every reader change).
  void RefreshTokenState();
  void FillSlotLists();
  // The PFX file's key pair and certificate into `request`; false after
  // telling the user why not.
  bool ReadPfxFile(SlotKeyRequest& request, bool rsa1024Only);

  // While above zero, RefreshTokenState does nothing.
  int BusyCount() const { return busyCount_; }

 private:
  void OnInitDialog(wxInitDialogEvent& event) override;
  void OnViewCertificate(wxCommandEvent& event) override;
  void OnRemoveCertificate(wxCommandEvent& event) override;
  void OnBrowsePfx(wxCommandEvent& event) override;
  void OnImport(wxCommandEvent& event) override;
  void OnPivSettings(wxCommandEvent& event) override;
  void OnMenuButton(wxCommandEvent& event) override;

  // The target still answers and may be changed; else the reason is shown.
  bool CheckTargetForChange(bool removal);
  // After a change: the same target read again as new.
  void RereadTarget();

  bool registered_ = false;
  TokenInfo targetInfo_;
  int busyCount_ = 0;
  wxString typeName_;
  int slotSelection_ = -1;
  bool rereadTarget_ = false;
  bool hasTarget_ = false;
  TokenPresencePoll poll_;
};

}  // namespace Norvane
