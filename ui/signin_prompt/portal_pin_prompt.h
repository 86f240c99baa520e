// The layout of the token sign-in prompt: builds the controls, connects
// their events to the virtual handlers (which let the event pass unless a
// derived class overrides them) and disconnects them when it goes.
#pragma once
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace Norvane {

class PortalPinPrompt : public wxDialog {
 public:
  // Button ids: the end codes of the prompt.
  static constexpr int kPersonalizeId = 1000;
  static constexpr int kSignInId = 1001;
  static constexpr int kOkId = 5100;
  static constexpr int kCancelId = 5101;

  PortalPinPrompt(wxWindow* parent, const wxString& title);
  ~PortalPinPrompt() override;

 protected:
  friend struct PromptTestAccess;  // tests
  virtual void OnInputText(wxCommandEvent& event) { event.Skip(); }
  virtual void OnPersonalizeNow(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSignInInstalled(wxCommandEvent& event) { event.Skip(); }
  virtual void OnOK(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCancel(wxCommandEvent& event) { event.Skip(); }

  wxStaticBitmap* iconBitmap_;
  wxStaticText* captionLabel_;
  wxStaticText* statusText_;
  // Which token the prompt asks for (hidden until one is known).
  wxStaticText* tokenText_;
  wxStaticText* pinLabel_;
  wxTextCtrl* pinText_;
  wxStaticText* questionLabel_;
  wxChoice* questionChoice_;
  wxStaticText* answerLabel_;
  wxTextCtrl* answerText_;
  wxButton* personalizeButton_;
  wxStaticBitmap* softTokenBitmap_;
  wxButton* signInButton_;
  wxButton* okButton_;
  wxButton* cancelButton_;

 private:
  void HandleInputText(wxCommandEvent& event) { OnInputText(event); }
  void HandlePersonalizeNow(wxCommandEvent& event) { OnPersonalizeNow(event); }
  void HandleSignInInstalled(wxCommandEvent& event) { OnSignInInstalled(event); }
  void HandleOK(wxCommandEvent& event) { OnOK(event); }
  void HandleCancel(wxCommandEvent& event) { OnCancel(event); }
};

}  // namespace Norvane
