// Small pieces the console layouts build their controls from.
#pragma once
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <initializer_list>

namespace Norvane {

// A single-line text field, empty, at most `maxLength` characters.
wxTextCtrl* NewTextField(wxWindow* parent, const wxSize& size, int maxLength, long style = 0);

// A row of buttons standing at its right end after a stretchable gap.
wxBoxSizer* ButtonRow(std::initializer_list<wxButton*> buttons);

// A failed check of a dialog's field: a warning box over the dialog, then
// the field takes the focus (its whole text selected when `select`).
void RefuseField(wxWindow* dialog, wxWindow* field, const wxString& caption, const wxString& text,
                 bool select = false);

// A left click on a check list: on an entry's name it toggles the entry
// and answers true; on its box it leaves the toggle to the list, so one
// click never toggles twice. The event goes on to the list either way.
bool ToggleClickedName(wxCheckListBox& list, wxMouseEvent& event);

// Each column of a report list at least as wide as its header and cells
// need (GTK's font is wider than the widths were made for), and the list
// at least as wide as its columns.
void WidenColumnsToTheirTexts(wxListCtrl& list);

// Empties password fields as their dialog goes (no change event).
void EmptyFields(std::initializer_list<wxTextCtrl*> fields);

}  // namespace Norvane
