// "Customize Built-in Flash Disk": the operator picks the startup disk, the
// encrypted disk's mode and the space between them, seeing the sizes on the
// connected target token. It writes nothing; the registration dialog
// presets its three values, runs it and takes them back after OK.
#pragma once
#include <wx/choice.h>
#include <wx/slider.h>

#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/token_presence.h"
#include "ui/master_dialogs/flash_layout.h"

class wxButton;

namespace Norvane {

class CustomMassStorage : public AdminLayout {
 public:
  explicit CustomMassStorage(wxWindow* parent);

  // The controls the logic class and the caller read.
  wxChoice* startupChoice_;
  wxChoice* encryptedChoice_;
  wxSlider* allocationSlider_;
  wxButton* okButton_;

 protected:
  virtual void OnInitDialog(wxInitDialogEvent& event) { SkipEvent(event); }
  virtual void OnLayoutChanged(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnLayoutChanged(wxScrollEvent& event) { SkipEvent(event); }
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
};

// Replaces item `item`'s text when it differs, keeping the selection.
void SetChoiceItemText(wxChoice& choice, unsigned int item, const wxString& text);

class wxCustomMassStorage : public CustomMassStorage, public MasterDlg {
 public:
  // masterSession: the operator's, not owned; its removal ends the dialog
  // with OK.
  wxCustomMassStorage(wxWindow* parent, NrUsbToken* masterSession);

  void SetChoices(int startupChoice, int encryptedChoice, int allocation);
  int StartupChoice() const { return startupChoice_->GetSelection(); }
  int EncryptedChoice() const { return encryptedChoice_->GetSelection(); }
  int Allocation() const { return allocationSlider_->GetValue(); }
  // The layout the controls show now (security level 1).
  const FlashLayout& PreviewLayout() const { return layout_; }

  void RefreshTokenState();
  void UpdateLayoutControls();

 private:
  void OnInitDialog(wxInitDialogEvent& event) override;
  void OnLayoutChanged(wxCommandEvent& event) override;
  void OnLayoutChanged(wxScrollEvent& event) override;
  void OnOK(wxCommandEvent& event) override;

  TokenPresencePoll poll_;
  TokenInfo target_;
  FlashLayout layout_;
};

}  // namespace Norvane
