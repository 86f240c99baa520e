#include "ui/frame/file_picker.h"

#include "ui/frame/dialog_module.h"

namespace Norvane {

FilePicker::FilePicker(wxWindow* owner, const wxString& message, const wxString& wildcard)
    : wxFileDialog(owner, message, wxEmptyString, wxEmptyString, wildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST) {}

bool PickFile(wxWindow* owner, const wxString& message, const wxString& wildcard, std::string& file) {
  bool chosen = false;
  std::string path;
  bool shown = CNrDialogModule::RunOnWindowThread([&] {
    FilePicker picker(owner, message, wildcard);
    if (picker.ShowModal() != wxID_OK) return;
    path = picker.ChosenPath().utf8_string();
    chosen = !path.empty();
  });
  if (!shown || !chosen) return false;
  file = std::move(path);
  return true;
}

}  // namespace Norvane
