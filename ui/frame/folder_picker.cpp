/*
 * Asks for an existing folder through a modal dialog run on the window thread, blocking the caller
 * until it closes.
 */
#include "ui/frame/folder_picker.h"

#include "ui/frame/dialog_module.h"

namespace Norvane {

FolderPicker::FolderPicker(wxWindow* owner, const wxString& title)
    : wxDirDialog(owner, title, wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST) {}

bool PickFolder(wxWindow* owner, const wxString& title, std::string& folder) {
  bool chosen = false;
  std::string path;
  bool shown = CNrDialogModule::RunOnWindowThread([&] {
    FolderPicker picker(owner, title);
    if (picker.ShowModal() != wxID_OK) return;
    path = picker.GetPath().utf8_string();
    chosen = !path.empty();
  });
  // The output is written only after a non-empty choice; on cancel it keeps its old value.
  if (!shown || !chosen) return false;
  folder = std::move(path);
  return true;
}

}  // namespace Norvane
