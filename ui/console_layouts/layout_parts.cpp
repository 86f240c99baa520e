/*
 * Creates fields and button rows for the dialogs, and adjusts or reads controls they already have.
 * The functions share no state and can be called in any order. New fields belong to their wx
 * parent, while a button row belongs to the sizer it is added to.
 */
#include "ui/console_layouts/layout_parts.h"

#include <wx/renderer.h>

#include <algorithm>

#include "ui/frame/message_box.h"

namespace Norvane {

wxTextCtrl* NewTextField(wxWindow* parent, const wxSize& size, int maxLength, long style) {
  auto* field = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, size, style);
  field->SetMaxLength(maxLength);
  return field;
}

wxBoxSizer* ButtonRow(std::initializer_list<wxButton*> buttons) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddStretchSpacer();
  bool first = true;
  for (wxButton* button : buttons) {
    row->Add(button, 0, first ? 0 : wxLEFT, 5);
    first = false;
  }
  return row;
}

void RefuseField(wxWindow* dialog, wxWindow* field, const wxString& caption, const wxString& text, bool select) {
  ShowMessageBox(dialog, text, caption, BoxButtons::Ok, BoxIcon::Warning);
  field->SetFocus();
  // The focus moves only after the box has closed; a field that is no text control just gets the
  // focus.
  if (auto* entry = dynamic_cast<wxTextCtrl*>(field); entry != nullptr && select) entry->SelectAll();
}

bool ToggleClickedName(wxCheckListBox& list, wxMouseEvent& event) {
  event.Skip();
  const int row = list.HitTest(event.GetPosition());
  // The box counts as its native width plus a margin: at normal scale a 16-pixel box takes x = 0
  // to 21, and 22 is the name.
  const int boxWidth = wxRendererNative::Get().GetCheckBoxSize(&list).GetWidth() + list.FromDIP(6);
  if (row == wxNOT_FOUND || event.GetX() < boxWidth) return false;
  const auto entry = static_cast<unsigned int>(row);
  list.Check(entry, !list.IsChecked(entry));
  return true;
}

void WidenColumnsToTheirTexts(wxListCtrl& list) {
  int total = 0;
  for (int c = 0; c < list.GetColumnCount(); ++c) {
    // Autosizing overwrites the width, so the designed one is read first. Widths of 80, 95 for the
    // cells and 70 for the header give 95 + 8 = 103.
    const int least = list.GetColumnWidth(c);
    list.SetColumnWidth(c, wxLIST_AUTOSIZE);
    const int cells = list.GetColumnWidth(c);
    list.SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
    const int width = std::max({least, cells, list.GetColumnWidth(c)}) + list.FromDIP(8);
    list.SetColumnWidth(c, width);
    total += width;
  }
  list.SetMinSize(wxSize(std::max(list.GetMinSize().x, total + list.FromDIP(24)), list.GetMinSize().y));
}

void EmptyFields(std::initializer_list<wxTextCtrl*> fields) {
  for (wxTextCtrl* field : fields) field->ChangeValue(wxEmptyString);
}

}  // namespace Norvane
