/*
 * Drives or reads a dialog's controls by id. Control finds the child for the helpers that type,
 * read, choose or follow a link, while Ok and Cancel go through DialogScript::Press. Events are
 * processed synchronously, so the dialog's handlers have run when Choose returns; WaitForEnd then
 * pumps events until the modal loop is over.
 */
#include "testing/dialog-script/dialog_controls.h"

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/textentry.h>

#include "ui/frame/text_control.h"

namespace Norvane::testing::dialog_controls {

wxWindow* Control(wxDialog& d, int id) {
  wxWindow* w = d.FindWindow(id);
  EXPECT_NE(w, nullptr) << "no control " << id;
  return w;
}

void Type(wxDialog& d, int id, const std::string& text) {
  dynamic_cast<wxTextEntry*>(Control(d, id))->SetValue(wxString::FromUTF8(text));
}

std::string Value(wxDialog& d, int id) {
  return dynamic_cast<wxTextEntry*>(Control(d, id))->GetValue().utf8_string();
}

bool Shown(wxDialog& d, int id) { return Control(d, id)->IsShown(); }

void Choose(wxDialog& d, int id, int item) {
  auto* box = static_cast<wxComboBox*>(Control(d, id));
  box->SetSelection(item);
  // SetSelection sends no event by itself, so the one a person's choice would cause is built here.
  wxCommandEvent event(wxEVT_COMBOBOX, id);
  event.SetEventObject(box);
  event.SetInt(item);
  box->ProcessWindowEvent(event);
}

void ClickLink(wxDialog& d, int id, int index) {
  static_cast<TextControl*>(Control(d, id))->ActivateLink(index, false);
}

void Ok(wxDialog& d) { DialogScript::Press(&d, wxID_OK); }

void Cancel(wxDialog& d) { DialogScript::Press(&d, wxID_CANCEL); }

bool WaitForEnd(wxDialog& d, std::chrono::seconds patience) {
  return DialogScript::PumpUntil([&] { return !d.IsModal(); }, patience);
}

}  // namespace Norvane::testing::dialog_controls
