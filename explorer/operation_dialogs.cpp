/*
 * Builds the modal dialogs that ask for a search text or for a choice between two ways to go on.
 * The two question dialogs differ only in texts and ids: AnswerButtons makes their button row and
 * QuestionLayout places it under the picture and the texts. The find dialog has its own layout and
 * checks its text before it closes. Callers get the choice as the id the modal loop ends with, and
 * read the search text from the dialog afterwards.
 */
#include "explorer/operation_dialogs.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <utility>

#include "explorer/explorer_messages.h"
#include "explorer/explorer_search.h"

namespace Norvane {
namespace {

// In pixels, and applied to the heading alone, whose text comes from the caller; the explanations
// carry their own line breaks.
constexpr int kWrapWidth = 335;

// Cancel on the left, the two answers on the right; each answer ends the
// dialog with its own id.
wxSizer* AnswerButtons(wxDialog& dialog, const wxString& first, int firstId, const wxString& second, int secondId,
                       int defaultId) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // Needs no handler: wxDialog itself ends with wxID_CANCEL for this button.
  row->Add(new wxButton(&dialog, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
  row->AddStretchSpacer(1);
  for (auto [label, id] : {std::pair{first, firstId}, std::pair{second, secondId}}) {
    auto* button = new wxButton(&dialog, id, label);
    // wxDialog does not close by itself on wxID_YES or wxID_NO, hence the handler. The id is
    // copied because the loop variable is gone by the time of the click; the dialog can be held by
    // reference as it owns the button.
    button->Bind(wxEVT_BUTTON, [&dialog, id = id](wxCommandEvent&) { dialog.EndModal(id); });
    // The default must be one of the two ids passed in, or neither button gets Enter and the
    // focus.
    if (id == defaultId) {
      button->SetDefault();
      button->SetFocus();
    }
    row->Add(button, 0, wxALL, 5);
  }
  return row;
}

// A picture beside the heading and the explanation.
void QuestionLayout(wxDialog& dialog, const wxString& heading, const wxString& explanation, wxSizer* buttons,
                    const wxSize& minimum) {
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(new wxStaticBitmap(&dialog, wxID_ANY, wxArtProvider::GetBitmap(wxART_QUESTION, wxART_MESSAGE_BOX, wxSize(64, 64))),
           0, wxALL, 8);
  auto* texts = new wxBoxSizer(wxVERTICAL);
  auto* first = new wxStaticText(&dialog, wxID_ANY, heading);
  // Wrapped before the sizer measures it, so the fitted height has room for all the lines.
  first->Wrap(kWrapWidth);
  texts->Add(first, 0, wxTOP | wxBOTTOM, 8);
  texts->Add(new wxStaticText(&dialog, wxID_ANY, explanation), 0, wxBOTTOM | wxRIGHT, 8);
  top->Add(texts, 1, wxEXPAND);
  auto* all = new wxBoxSizer(wxVERTICAL);
  all->Add(top, 1, wxEXPAND);
  all->Add(buttons, 0, wxEXPAND | wxALL, 4);
  dialog.SetMinSize(minimum);
  dialog.SetSizerAndFit(all);
  // Done last, because the centred position depends on the size the fit has just set.
  dialog.CentreOnParent();
}

}  // namespace

FindFilesDlg::FindFilesDlg(wxWindow* parent, const wxString& title) : wxDialog(parent, wxID_ANY, title) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, "Find what:"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  text_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(250, -1));
  text_->SetMaxLength(kSearchTextLimit);
  row->Add(text_, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
  buttons->AddStretchSpacer(1);
  auto* find = new wxButton(this, wxID_OK, "Find");
  find->SetDefault();
  // The handler does not skip the event, so wxDialog's own handling of wxID_OK does not run and a
  // refused text leaves the dialog open.
  find->Bind(wxEVT_BUTTON, &FindFilesDlg::OnFind, this);
  buttons->Add(find, 0, wxALL, 5);
  auto* all = new wxBoxSizer(wxVERTICAL);
  all->Add(row, 0, wxEXPAND | wxALL, 5);
  all->Add(buttons, 0, wxEXPAND | wxALL, 4);
  SetMinSize(wxSize(350, 95));
  SetSizerAndFit(all);
  text_->SetFocus();
}

// Unfiltered: after a cancel it may still hold a text the check would refuse, so use it only after
// wxID_OK.
wxString FindFilesDlg::SearchText() const { return text_->GetValue(); }

void FindFilesDlg::OnFind(wxCommandEvent&) {
  if (SearchTextAllowed(text_->GetValue().utf8_string())) {
    EndModal(wxID_OK);
    return;
  }
  (void)ExplorerMessageBox("File search criteria cannot contain any of the following characters:\n\t\\ / : * ? \" < > |",
                           "Invalid Search String", wxOK | wxICON_EXCLAMATION, this);
  // The refused text stays and is selected, so typing replaces it.
  text_->SelectAll();
  text_->SetFocus();
}

DlgAskOverwite::DlgAskOverwite(wxWindow* parent, const wxString& message)
    : wxDialog(parent, wxID_ANY, "File or Folder Already Exists") {
  // Enter chooses Synchronize here, since its id is also passed as the default.
  QuestionLayout(*this, message,
                 "Existing files can be replaced by completely overwriting them with the\nnew files or by "
                 "synchronizing only the changes from the new files.",
                 AnswerButtons(*this, "Overwrite", wxID_NO, "Synchronize", wxID_YES, wxID_YES), wxSize(442, 120));
}

DlgAskSynchronize::DlgAskSynchronize(wxWindow* parent)
    : DlgAskSynchronize(parent, "Synchronize Folder", "Synchronizing folder data.") {}

DlgAskSynchronize::DlgAskSynchronize(wxWindow* parent, const wxString& title, const wxString& message)
    : wxDialog(parent, wxID_ANY, title) {
  // The ids sit the other way round than in DlgAskOverwite: wxID_YES is the left answer and
  // wxID_NO the right one and the default. Callers must go by the id and not by position.
  QuestionLayout(*this, message,
                 "Changes can be uploaded to make the vault identical to the local folder, or\nchanges can be "
                 "downloaded to make the local folder identical to the vault.",
                 AnswerButtons(*this, "Download", wxID_YES, "Upload", wxID_NO, wxID_NO), wxSize(442, 120));
}

}  // namespace Norvane
