// A test driving a dialog's controls as a person would, from inside a step
// of the dialog script: typing, choosing, clicking links and buttons, and
// waiting for a run to end in the view it leads to. Bring them in with
// `using namespace testing::dialog_controls;`.
#pragma once
#include <wx/dialog.h>

#include <chrono>
#include <string>

#include "testing/dialog-script/dialog_script.h"

namespace Norvane::testing::dialog_controls {

// Runs go to peers on a busy machine: a generous limit.
inline constexpr std::chrono::seconds kRunPatience{90};

// Child `id` of the dialog; a failure of the test when there is none.
wxWindow* Control(wxDialog& d, int id);
// The whole text of a text box replaced, with its change event.
void Type(wxDialog& d, int id, const std::string& text);
std::string Value(wxDialog& d, int id);
bool Shown(wxDialog& d, int id);
// Item `item` of a combo box chosen, with the event a choice sends.
void Choose(wxDialog& d, int id, int item);
// Link `index` of text control `id` followed, as by a click.
void ClickLink(wxDialog& d, int id, int index = 0);
void Ok(wxDialog& d);
void Cancel(wxDialog& d);

// Until the run (and any run it started) has ended in `step`'s view with
// OK enabled, or the dialog has ended; true only in the view. `Dialog`
// tells WorkerRunning() and CurrentStep().
template <class Dialog>
bool WaitForView(Dialog& d, int step, std::chrono::seconds patience = kRunPatience) {
  return DialogScript::PumpUntil(
             [&] {
               return !d.IsModal() ||
                      (!d.WorkerRunning() && d.CurrentStep() == step && d.FindWindow(wxID_OK)->IsEnabled());
             },
             patience) &&
         d.IsModal() && d.CurrentStep() == step;
}

// Until the dialog has ended.
bool WaitForEnd(wxDialog& d, std::chrono::seconds patience = kRunPatience);

}  // namespace Norvane::testing::dialog_controls
