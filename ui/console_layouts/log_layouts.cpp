/*
 * Builds the controls of two log dialogs and leaves their contents to derived classes. Each
 * constructor nests sizers from the outside in, hands the finished tree to SetMainSizer and then
 * connects the list's header click to a virtual handler, so an override takes effect without
 * connecting again. The lists get no columns here. The session dialog also keeps its detail texts
 * in an array indexed by Detail, through which they can be replaced later.
 */
#include "ui/console_layouts/log_layouts.h"

#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "ui/console_layouts/layout_parts.h"

namespace Norvane {

ManageLogs::ManageLogs(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(620, 310)));
  auto* column = new wxBoxSizer(wxVERTICAL);
  headingText_ = new wxStaticText(this, wxID_ANY,
                                  "This log shows every remote management operation performed by any duplicate of "
                                  "the connected Master:");
  column->Add(headingText_, 0, wxBOTTOM, 5);
  logList_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(-1, FromDIP(220)),
                            wxLC_REPORT | wxLC_SINGLE_SEL);
  column->Add(logList_, 1, wxEXPAND);
  // The column keeps its own height within the dialog; the stretch spacer after it takes spare
  // height and holds the button at the bottom.
  main->Add(column, 0, wxEXPAND | wxALL, 15);
  main->AddStretchSpacer();
  okButton_ = new wxButton(this, wxID_OK, "OK");
  main->Add(ButtonRow({okButton_}), 0, wxEXPAND | wxALL, 15);
  okButton_->SetDefault();
  // The close box ends the log with Cancel; OK is only what its button says.
  SetEscapeId(wxID_CANCEL);
  SetMainSizer(main);

  ConnectEvent(logList_, wxEVT_LIST_COL_CLICK, &ManageLogs::OnColumnClick);
}

SessionHistory::SessionHistory(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(531, 400)));
  auto* column = new wxBoxSizer(wxVERTICAL);

  auto* detailsBox = new wxStaticBoxSizer(wxVERTICAL, this, "Session Details");
  // Controls inside a static box sizer are created as children of the box itself, not of the
  // dialog.
  wxWindow* box = detailsBox->GetStaticBox();
  auto* grid = new wxGridBagSizer(FromDIP(6), FromDIP(8));
  struct Row {
    Detail detail;
    const char* text;
    const char* tip;  // values only
    int row, column, span;
  };
  // Cells are given by row, column and span: the token's value starts in column 1 and spans 3, so
  // it covers columns 1 to 3 beside its label.
  static constexpr Row kRows[] = {
      {kTokenLabel, "Token Used:", nullptr, 0, 0, 1},
      {kTokenValue, "Unknown", "This is a description of the token that was used to connect to the vault.", 0, 1, 3},
      {kVaultLabel, "Vault Accessed:", nullptr, 1, 0, 1},
      {kVaultValue, "N/A", "This is the name of the vault that was accessed.", 1, 1, 1},
      {kPrivilegeLabel, "Privilege Given:", nullptr, 1, 2, 1},
      {kPrivilegeValue, "N/A", "This is what access to the vault was given to the client.\n", 1, 3, 1},
      {kTimeLabel, "Connection Time:", nullptr, 2, 0, 1},
      {kTimeValue, "N/A", "This is the date and time that the connection to the vault was established.", 2, 1, 1},
      {kVersionLabel, "Client Version:", nullptr, 2, 2, 1},
      {kVersionValue, "N/A", "This is the version of software that was running on the client.", 2, 3, 1},
      {kAddressLabel, "Client IP Address:", nullptr, 3, 0, 1},
      {kAddressValue, "N/A", "This is the IP address that the client connection originated from.", 3, 1, 1},
      {kIdLabel, "Token ID:", nullptr, 3, 2, 1},
      {kIdValue, "N/A", "This is the unique ID for the token that was used to connect to the vault.", 3, 3, 1},
  };
  for (const Row& row : kRows) {
    // A missing tip is what marks a row of the table as a label, so a new value needs a tip to be
    // laid out as one.
    const bool label = row.tip == nullptr;
    wxSize size = wxDefaultSize;
    if (row.detail == kTokenValue) size = FromDIP(wxSize(340, -1));
    if (row.detail == kVaultValue) size = FromDIP(wxSize(160, -1));
    auto* text = new wxStaticText(box, wxID_ANY, row.text, wxDefaultPosition, size, label ? wxALIGN_RIGHT : 0);
    if (!label) text->SetToolTip(row.tip);
    // Every value but the token's fills its cell.
    int flags = wxEXPAND;
    if (label) flags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;
    // This comes after the general case and overrides it: the token's value keeps its width of 340
    // and is centred vertically.
    if (row.detail == kTokenValue) flags = wxALIGN_CENTER_VERTICAL;
    grid->Add(text, {row.row, row.column}, {1, row.span}, flags);
    // The table has one row for each Detail before kDetailCount, so no slot of the array stays
    // null.
    details_[row.detail] = text;
  }
  detailsBox->Add(grid, 0, wxALL, 5);
  column->Add(detailsBox, 0, wxEXPAND);
  actionList_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(495, 200)),
                               wxLC_REPORT | wxLC_SINGLE_SEL);
  column->Add(actionList_, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP | wxRIGHT, 10);
  column->AddStretchSpacer();
  main->Add(column, 1, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 15);

  // The cancel id makes the button, Escape and the close box end the dialog alike.
  closeButton_ = new wxButton(this, wxID_CANCEL, "Close");
  main->Add(ButtonRow({closeButton_}), 0, wxEXPAND | wxALL, 15);
  closeButton_->SetDefault();
  SetMainSizer(main);

  ConnectEvent(actionList_, wxEVT_LIST_COL_CLICK, &SessionHistory::OnColumnClick);
}

}  // namespace Norvane
