/*
 * Lays out two dialogs made of labelled text fields above an OK and Cancel row. The constructors
 * limit each field to the length constants of their own class, set the main sizer and connect OK
 * to the virtual OnOK, where a derived class reads and checks the fields. Cancel has no handler
 * here and is left to wxDialog through its standard id.
 */
#include "ui/console_layouts/soft_token_layouts.h"

#include <wx/gbsizer.h>
#include <wx/sizer.h>

#include "ui/console_layouts/layout_parts.h"

namespace Norvane {

ChangeSoftToken::ChangeSoftToken(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(300, 100)));
  main->Add(0, FromDIP(10), 1, wxEXPAND);

  // Cells fill row by row across two columns, so each label must be added just before its field.
  // The gap is 8 across and 6 down.
  auto* form = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  const wxSize field = FromDIP(wxSize(180, -1));
  // Takes the member pointers by reference and sets them. The order of the calls is also the tab
  // order, as that follows creation.
  auto addRow = [&](wxStaticText*& label, wxTextCtrl*& text, const char* caption, long style, int length) {
    label = new wxStaticText(this, wxID_ANY, caption);
    form->Add(label, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    text = NewTextField(this, field, length, style);
    form->Add(text, 0, wxALIGN_CENTER_VERTICAL);
  };
  addRow(userNameLabel_, userNameText_, "User Name:", 0, kUserNameLength);
  addRow(oldPinLabel_, oldPinText_, "Old PIN:", wxTE_PASSWORD, kPinLength);
  addRow(newPinLabel_, newPinText_, "New PIN:", wxTE_PASSWORD, kPinLength);
  addRow(verifyLabel_, verifyText_, "Verify PIN:", wxTE_PASSWORD, kPinLength);
  main->Add(form, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 15);
  main->AddStretchSpacer();

  okButton_ = new wxButton(this, wxID_OK, "OK");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  main->Add(ButtonRow({okButton_, cancelButton_}), 0, wxEXPAND | wxALL, 15);
  okButton_->SetDefault();
  SetMainSizer(main);

  ConnectEvent(okButton_, wxEVT_BUTTON, &ChangeSoftToken::OnOK);
}

LockPersonalize::LockPersonalize(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(420, 155)));
  main->AddStretchSpacer(2);

  // This sizer takes the vertical gap first: 6 down, 8 across. Positions are {row, column} and
  // spans {rows, columns}.
  auto* grid = new wxGridBagSizer(FromDIP(6), FromDIP(8));
  descriptionLabel_ = new wxStaticText(this, wxID_ANY, "Description:");
  grid->Add(descriptionLabel_, {0, 0}, {1, 1}, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  descriptionText_ = NewTextField(this, FromDIP(wxSize(308, -1)), kDescriptionLength);
  grid->Add(descriptionText_, {0, 1}, {1, 2});
  newPinLabel_ = new wxStaticText(this, wxID_ANY, "New PIN:");
  grid->Add(newPinLabel_, {1, 0}, {1, 1}, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // kPinLength is 8 in this class, not the 256 of ChangeSoftToken.
  newPinText_ = NewTextField(this, wxDefaultSize, kPinLength, wxTE_PASSWORD);
  grid->Add(newPinText_, {1, 1}, {1, 1}, wxALIGN_CENTER_VERTICAL);
  verifyLabel_ = new wxStaticText(this, wxID_ANY, "Verify PIN:");
  grid->Add(verifyLabel_, {2, 0}, {1, 1}, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  verifyText_ = NewTextField(this, wxDefaultSize, kPinLength, wxTE_PASSWORD);
  grid->Add(verifyText_, {2, 1}, {1, 1}, wxALIGN_CENTER_VERTICAL);
  noteText_ = new wxStaticText(this, wxID_ANY,
                               "Personalizing this USB token here will lock\nthe description and group membership\n"
                               "so they cannot be changed by the user.");
  // Starts at row 1, column 2 and covers two rows, which puts the note beside both PIN fields and
  // under the wide description.
  grid->Add(noteText_, {1, 2}, {2, 1}, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  main->Add(grid, 0, wxTOP | wxLEFT | wxRIGHT, 15);
  main->AddStretchSpacer(1);

  okButton_ = new wxButton(this, wxID_OK, "OK");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  main->Add(ButtonRow({okButton_, cancelButton_}), 0, wxEXPAND | wxALL, 15);
  okButton_->SetDefault();
  SetMainSizer(main);

  ConnectEvent(okButton_, wxEVT_BUTTON, &LockPersonalize::OnOK);
}

}  // namespace Norvane
