// The small dialogs of background operations: the find box, and the
// questions when a copy meets an existing item and when a folder link is
// synchronised.
#pragma once
#include <wx/dialog.h>

class wxTextCtrl;

namespace Norvane {

inline constexpr char kFindFilesTitle[] = "Find Files and Folders";
inline constexpr int kSearchTextLimit = 256;

// Ends with wxID_OK only with a text the search takes; wxID_CANCEL.
class FindFilesDlg : public wxDialog {
 public:
  FindFilesDlg(wxWindow* parent, const wxString& title);
  wxString SearchText() const;
  wxTextCtrl* TextField() const { return text_; }

 private:
  void OnFind(wxCommandEvent& event);
  wxTextCtrl* text_ = nullptr;
};

// wxID_NO to overwrite, wxID_YES to synchronise, wxID_CANCEL.
class DlgAskOverwite : public wxDialog {
 public:
  DlgAskOverwite(wxWindow* parent, const wxString& message);
};

// wxID_YES to download, wxID_NO to upload, wxID_CANCEL. With a title and
// a message: the message takes the place of the first line.
class DlgAskSynchronize : public wxDialog {
 public:
  explicit DlgAskSynchronize(wxWindow* parent);
  DlgAskSynchronize(wxWindow* parent, const wxString& title, const wxString& message);
};

}  // namespace Norvane
