// The file picker: every choice of a file to open goes through PickFile,
// so that the tests' dialog script can answer it (as the folder picker).
#pragma once
#include <wx/filedlg.h>

#include <string>
#include <vector>

namespace Norvane {

// An existing file to open, or (save) a name to write.
class FilePicker : public wxFileDialog {
 public:
  FilePicker(wxWindow* owner, const wxString& message, const wxString& wildcard, bool save = false,
             bool several = false);
  // The answer of a script, as if the user had chosen `file` (GTK's
  // chooser takes a path set from outside only once its folder is read).
  void Choose(const wxString& file) { chosen_ = file; }
  // The chosen file: the script's answer, else the user's choice.
  wxString ChosenPath() const { return chosen_.empty() ? GetPath() : chosen_; }
  // The same for a picker of several files.
  wxArrayString ChosenPaths() const;

 private:
  wxString chosen_;
};

// Shows the picker; true with the chosen file's native path. Callable from
// any thread, as message boxes are.
bool PickFile(wxWindow* owner, const wxString& message, const wxString& wildcard, std::string& file);
// The same for several existing files at once.
bool PickFiles(wxWindow* owner, const wxString& message, const wxString& wildcard, std::vector<std::string>& files);
// The same for a file to save: the name need not exist, and nothing is
// asked about one that does.
bool PickSaveFile(wxWindow* owner, const wxString& message, const wxString& wildcard, std::string& file);

}  // namespace Norvane
