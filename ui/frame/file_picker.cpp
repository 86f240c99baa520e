#include "ui/frame/file_picker.h"

#include "ui/frame/dialog_module.h"

namespace Norvane {

FilePicker::FilePicker(wxWindow* owner, const wxString& message, const wxString& wildcard, long style)
    : wxFileDialog(owner, message, wxEmptyString, wxEmptyString, wildcard, style) {}

namespace {

bool Pick(wxWindow* owner, const wxString& message, const wxString& wildcard, long style, std::string& file) {
  bool chosen = false;
  std::string path;
  bool shown = CNrDialogModule::RunOnWindowThread([&] {
    FilePicker picker(owner, message, wildcard, style);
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
  return Pick(owner, message, wildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST, file);
}

bool PickSaveFile(wxWindow* owner, const wxString& message, const wxString& wildcard, std::string& file) {
  return Pick(owner, message, wildcard, wxFD_SAVE, file);
}

}  // namespace Norvane
