// The usage box of an invalid command line: a heading, then a table of
// switches and what they do (the usage text's lines, split at their first
// tab), beside the information icon.
#pragma once
#include <wx/dialog.h>

#include <string_view>

namespace Norvane {

class UsageDialog : public wxDialog {
 public:
  enum : int { kIcon = 100, kHeading = 101, kFirstSwitch = 200, kFirstMeaning = 300 };

  UsageDialog(wxWindow* owner, std::string_view caption, std::string_view text);
  int Rows() const { return rows_; }

 private:
  int rows_ = 0;
};

}  // namespace Norvane
