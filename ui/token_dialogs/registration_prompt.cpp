/*
 * Builds the registration prompt and turns each button into an end code for the caller of
 * ShowModal. The base class lays out the controls around a short placeholder text and binds the
 * buttons; the derived class puts in the real explanation and then completes the layout. Nothing
 * is registered here.
 */
#include "ui/token_dialogs/registration_prompt.h"

#include <wx/sizer.h>

#include "core/token/codec/token_id.h"
#include "ui/frame/pictures.h"

namespace Norvane {
namespace {

constexpr int kExplanationWidth = 400;
constexpr int kUsbTokenPicture = 3222;  // the USB token logo at 64 x 64

}  // namespace

AskForRegistration::AskForRegistration(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(510, 150)));
  auto* inner = new wxBoxSizer(wxVERTICAL);
  // This spacer and the one below the row share the spare height, which centres the row and keeps
  // the buttons at the bottom.
  inner->AddStretchSpacer();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  picture_ = new wxStaticBitmap(this, wxID_ANY, DrawPicture(kUsbTokenPicture, wxDefaultSize, GetBackgroundColour()));
  row->Add(picture_, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, 5);
  explanation_ = new wxStaticText(this, wxID_ANY, "This USB token is not registered.", wxDefaultPosition,
                                  FromDIP(wxSize(kExplanationWidth, -1)));
  row->Add(explanation_, 1, wxALL, 5);
  inner->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM, 10);
  inner->AddStretchSpacer();

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  registerOnline_ = new wxButton(this, wxID_ANY, "Register Online");
  registerOnline_->SetDefault();
  haveMaster_ = new wxButton(this, wxID_ANY, "I have a Master");
  noMaster_ = new wxButton(this, wxID_ANY, "No Master");
  // wxDialog itself ends the modal loop for a button with this id, so no handler is bound for it
  // below.
  askLater_ = new wxButton(this, wxID_CANCEL, "Ask Me Later");
  for (wxButton* button : {registerOnline_, haveMaster_, noMaster_, askLater_}) buttons->Add(button, 0, wxLEFT, 5);
  inner->Add(buttons, 0, wxEXPAND | wxTOP, 15);
  main->Add(inner, 1, wxEXPAND | wxBOTTOM | wxLEFT | wxRIGHT, FromDIP(15));
  SetMainSizer(main);

  // These handlers are virtual, so a click reaches the override in wxAskForRegistration although
  // the base constructor names its own.
  ConnectEvent(registerOnline_, wxEVT_BUTTON, &AskForRegistration::OnRegisterOnline);
  ConnectEvent(haveMaster_, wxEVT_BUTTON, &AskForRegistration::OnHaveMaster);
  ConnectEvent(noMaster_, wxEVT_BUTTON, &AskForRegistration::OnNoMaster);
}

std::string RegistrationKind(int32_t tokenType) { return tokenType == kTokenTypeMaster ? "GrandMaster" : "Master"; }

// With "Norvane" and "Master" the text opens "This Norvane is not registered to a Master."
std::string RegistrationExplanation(const std::string& typeName, const std::string& kind) {
  return "This " + typeName + " is not registered to a " + kind + ". You must register to a " + kind +
         " in order to continue unless this " + typeName +
         " will be used in stand alone mode. In stand alone mode, encrypted data might become inaccessible if "
         "this " +
         typeName + " is ever lost.\n\nIf you do not have a " + kind +
         " we suggest that you register online. This will allow you to recover encrypted data through your "
         "Norvane ID account.\n\nIf you will be registering to a " +
         kind + " remotely, contact your IT manager for instructions on how to proceed.";
}

wxAskForRegistration::wxAskForRegistration(wxWindow* parent, int32_t tokenType, const std::string& typeName)
    : AskForRegistration(parent, "USB token Registration Needed") {
  // typeName is taken as UTF-8.
  explanation_->SetLabel(wxString::FromUTF8(RegistrationExplanation(typeName, RegistrationKind(tokenType))));
  // Wrap breaks the label as it stands now, so it must follow SetLabel; a later SetLabel would
  // lose the breaks. FinishLogicLayout comes last, when the text has its final height.
  explanation_->Wrap(FromDIP(kExplanationWidth));
  FinishLogicLayout();
}

void wxAskForRegistration::OnRegisterOnline(wxCommandEvent&) { EndModal(kEndRegisterOnline); }
void wxAskForRegistration::OnHaveMaster(wxCommandEvent&) { EndModal(kEndHaveMaster); }
void wxAskForRegistration::OnNoMaster(wxCommandEvent&) { EndModal(kEndNoMaster); }

}  // namespace Norvane
