/*
 * Asks for files to open or a name to save, from whichever thread calls. Each function runs a
 * FilePicker inside RunOnWindowThread, collects UTF-8 paths in locals and hands them to the caller
 * only on success. Cancelling, an empty answer or wx not running gives false and leaves the output
 * as it was.
 */
#include "ui/frame/file_picker.h"

#include "ui/frame/dialog_module.h"

namespace Norvane {

// The existing-file and multiple flags belong to the open branch only; saving adds no overwrite
// prompt.
FilePicker::FilePicker(wxWindow* owner, const wxString& message, const wxString& wildcard, bool save, bool several)
    : wxFileDialog(owner, message, wxEmptyString, wxEmptyString, wildcard,
                   save ? wxFD_SAVE : wxFD_OPEN | wxFD_FILE_MUST_EXIST | (several ? wxFD_MULTIPLE : 0)) {}

// A scripted answer wins and comes back as a list of one.
wxArrayString FilePicker::ChosenPaths() const {
  if (!chosen_.empty()) return wxArrayString(1, &chosen_);
  wxArrayString paths;
  GetPaths(paths);
  return paths;
}

namespace {

bool Pick(wxWindow* owner, const wxString& message, const wxString& wildcard, bool save, std::string& file) {
  bool chosen = false;
  std::string path;
  // Capturing locals by reference works because the call returns only after the lambda has run, or
  // without running it.
  bool shown = CNrDialogModule::RunOnWindowThread([&] {
    FilePicker picker(owner, message, wildcard, save);
    if (picker.ShowModal() != wxID_OK) return;
    path = picker.ChosenPath().utf8_string();
    chosen = !path.empty();
  });
  if (!shown || !chosen) return false;
  file = std::move(path);
  return true;
}

}  // namespace

bool PickFile(wxWindow* owner, const wxString& message, const wxString& wildcard, std::string& file) {
  return Pick(owner, message, wildcard, false, file);
}

bool PickFiles(wxWindow* owner, const wxString& message, const wxString& wildcard, std::vector<std::string>& files) {
  std::vector<std::string> paths;
  const bool shown = CNrDialogModule::RunOnWindowThread([&] {
    FilePicker picker(owner, message, wildcard, false, true);
    if (picker.ShowModal() != wxID_OK) return;
    // Empty paths are dropped, so a choice of nothing but those counts as none.
    for (const wxString& path : picker.ChosenPaths())
      if (!path.empty()) paths.push_back(path.utf8_string());
  });
  if (!shown || paths.empty()) return false;
  files = std::move(paths);
  return true;
}

bool PickSaveFile(wxWindow* owner, const wxString& message, const wxString& wildcard, std::string& file) {
  return Pick(owner, message, wildcard, true, file);
}

}  // namespace Norvane
