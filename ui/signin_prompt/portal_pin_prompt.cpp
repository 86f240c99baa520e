/*
 * Builds the sign-in dialog from nested sizers, fits the window to them, and then connects its
 * inputs and buttons. An event goes first to a private Handle method and from there to the virtual
 * On method, where a derived class adds the behaviour. The destructor takes down the same
 * bindings, so a control connected in one place must be disconnected in the other.
 */
#include "ui/signin_prompt/portal_pin_prompt.h"

#include <wx/artprov.h>
#include <wx/sizer.h>

namespace Norvane {

// The dialog owns the controls as their parent, and the main sizer, once set, owns the sizers
// nested in it, so nothing here is deleted by hand.
PortalPinPrompt::PortalPinPrompt(wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
  auto* main = new wxBoxSizer(wxVERTICAL);

  auto* top = new wxBoxSizer(wxHORIZONTAL);
  iconBitmap_ = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap);
  top->Add(iconBitmap_, 0, wxALL, 5);
  auto* status = new wxBoxSizer(wxVERTICAL);
  captionLabel_ = new wxStaticText(this, wxID_ANY, "Description:");
  status->Add(captionLabel_, 0, wxBOTTOM, 3);
  statusText_ = new wxStaticText(this, wxID_ANY, "Please wait ...");
  // Wrap puts line breaks into the present label only; a text set later has to be wrapped again.
  statusText_->Wrap(FromDIP(250));
  status->Add(statusText_, 0, wxEXPAND);
  tokenText_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
  // A sizer gives hidden windows no room, so showing this line later needs a new layout.
  tokenText_->Hide();
  status->Add(tokenText_, 0, wxEXPAND | wxTOP, 3);
  top->Add(status, 1, wxALL | wxEXPAND, 5);
  main->Add(top, 0, wxEXPAND | wxALL, 5);

  // Two columns, label and input, 8 apart with 6 between rows. Column 1, the second, takes the
  // spare width.
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  grid->AddGrowableCol(1);
  pinLabel_ = new wxStaticText(this, wxID_ANY, "PIN:");
  pinText_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(200, -1)),
                            wxTE_PASSWORD);
  grid->Add(pinLabel_, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(pinText_, 1, wxEXPAND);
  questionLabel_ = new wxStaticText(this, wxID_ANY, "Question:");
  // Sized by its entries: a question is read whole.
  questionChoice_ = new wxChoice(this, wxID_ANY);
  grid->Add(questionLabel_, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(questionChoice_, 1, wxEXPAND);
  answerLabel_ = new wxStaticText(this, wxID_ANY, "Answer:");
  answerText_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(200, -1)),
                               wxTE_PASSWORD);
  grid->Add(answerLabel_, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(answerText_, 1, wxEXPAND);
  main->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 15);

  personalizeButton_ = new wxButton(this, kPersonalizeId, "Personalize Now");
  main->Add(personalizeButton_, 0, wxALIGN_CENTER | wxTOP, 10);

  auto* softToken = new wxBoxSizer(wxHORIZONTAL);
  softTokenBitmap_ = new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_BUTTON));
  softTokenBitmap_->SetToolTip("A Norvane is available on this computer");
  softToken->Add(softTokenBitmap_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
  signInButton_ = new wxButton(this, kSignInId, "Norvane Sign-In");
  signInButton_->SetToolTip("Sign in with installed Norvane");
  softToken->Add(signInButton_, 0, wxALIGN_CENTER_VERTICAL);
  main->Add(softToken, 0, wxALIGN_CENTER | wxTOP, 10);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  // This id is not wxID_OK, so wxDialog's built-in OK handling does not answer it; the dialog
  // stays open until an OnOK override ends it.
  okButton_ = new wxButton(this, kOkId, "OK");
  okButton_->SetDefault();
  buttons->Add(okButton_, 0, wxRIGHT, 5);
  cancelButton_ = new wxButton(this, kCancelId, "Cancel");
  buttons->Add(cancelButton_, 0);
  main->Add(buttons, 0, wxEXPAND | wxALL, 10);

  // Comes after every Add, because the window's size is computed from what the sizers hold at this
  // moment.
  SetSizerAndFit(main);
  // The close box and Escape press Cancel.
  SetEscapeId(kCancelId);

  // Both text fields share one handler, so an override that must tell them apart has to look at
  // the event. Binding waits until all controls exist, as a handler may use any of them.
  pinText_->Bind(wxEVT_TEXT, &PortalPinPrompt::HandleInputText, this);
  answerText_->Bind(wxEVT_TEXT, &PortalPinPrompt::HandleInputText, this);
  personalizeButton_->Bind(wxEVT_BUTTON, &PortalPinPrompt::HandlePersonalizeNow, this);
  signInButton_->Bind(wxEVT_BUTTON, &PortalPinPrompt::HandleSignInInstalled, this);
  okButton_->Bind(wxEVT_BUTTON, &PortalPinPrompt::HandleOK, this);
  cancelButton_->Bind(wxEVT_BUTTON, &PortalPinPrompt::HandleCancel, this);
}

// The controls are still alive here; the wxDialog base destroys them after this body.
// Disconnecting now keeps a late event from reaching handlers when the derived part is already
// gone. Each Unbind must name the same event, method and object as its Bind, or it removes
// nothing.
PortalPinPrompt::~PortalPinPrompt() {
  pinText_->Unbind(wxEVT_TEXT, &PortalPinPrompt::HandleInputText, this);
  answerText_->Unbind(wxEVT_TEXT, &PortalPinPrompt::HandleInputText, this);
  personalizeButton_->Unbind(wxEVT_BUTTON, &PortalPinPrompt::HandlePersonalizeNow, this);
  signInButton_->Unbind(wxEVT_BUTTON, &PortalPinPrompt::HandleSignInInstalled, this);
  okButton_->Unbind(wxEVT_BUTTON, &PortalPinPrompt::HandleOK, this);
  cancelButton_->Unbind(wxEVT_BUTTON, &PortalPinPrompt::HandleCancel, this);
}

}  // namespace Norvane
