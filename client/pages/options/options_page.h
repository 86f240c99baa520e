// "Security Options": the page of the nine option digits (the refresh-icons
// choice is kept here but shown on the folder-encryption page). Digit 8 has
// no switch on this system: its box is shown disabled with a note.
#pragma once
#include <wx/panel.h>

#include <array>
#include <functional>

#include "client/secure_drive/security_options.h"

class wxCheckBox;
class wxRadioButton;

namespace Norvane {

inline constexpr int kOptionScreenSaverId = 1100;  // to 1106, record bytes 0 to 6
inline constexpr int kOptionButtonNewFileId = 1019;
inline constexpr int kOptionButtonReplaceId = 1020;
inline constexpr int kOptionButtonAskId = 1021;

class COptionsDlg : public wxPanel {
 public:
  // `pageChanged` is the main window's WMU_PAGE_CHANGED (enables Apply);
  // `startElevated` starts the elevated instance for the save.
  COptionsDlg(wxWindow* parent, std::function<void()> pageChanged, ElevatedStarter startElevated);

  void LoadOptions();
  // Saves the page; "Change Failed" on any failure. The result of the save.
  int SaveOptions();

  uint8_t RefreshIcons() const { return refreshIcons_; }
  void SetRefreshIcons(uint8_t value) { refreshIcons_ = value; }

  wxCheckBox* Box(int index) const { return boxes_[static_cast<size_t>(index)]; }
  wxRadioButton* ModeButton(int mode) const { return modes_[static_cast<size_t>(mode)]; }

 private:
  std::function<void()> pageChanged_;
  ElevatedStarter startElevated_;
  std::array<wxCheckBox*, 7> boxes_{};
  std::array<wxRadioButton*, 3> modes_{};
  uint8_t refreshIcons_ = 1;
  uint8_t swapCleared_ = 0;  // as read: no switch here
};

}  // namespace Norvane
