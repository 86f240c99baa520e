// The folder picker: every choice of a folder goes through PickFolder, so
// that the tests' dialog script can answer it (GTK's native chooser takes
// no path from outside; the script hands its answer to FolderPicker).
#pragma once
#include <wx/dirdlg.h>

#include <string>

namespace Norvane {

// File-system folders only, with a path field and no button that makes a
// new folder.
class FolderPicker : public wxDirDialog {
 public:
  FolderPicker(wxWindow* owner, const wxString& title);
  // The answer of a script, as if the user had chosen `folder`.
  void Choose(const wxString& folder) { m_path = folder; }
};

// Shows the picker; true with the chosen folder's native path. Callable
// from any thread, as message boxes are.
bool PickFolder(wxWindow* owner, const wxString& title, std::string& folder);

}  // namespace Norvane
