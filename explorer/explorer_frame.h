// The explorer's main window: the frame with its status line around the
// explorer panel. Start-up makes one per process.
#pragma once
#include <wx/frame.h>

namespace Norvane {

class NrvExplorerPanel;

inline constexpr char kExplorerFrameTitle[] = "Vault Explorer";

class NrvExplorerFrame : public wxFrame {
 public:
  // Made hidden, with no parent.
  NrvExplorerFrame();
  NrvExplorerPanel& Panel() { return *panel_; }

 private:
  NrvExplorerPanel* panel_ = nullptr;
};

}  // namespace Norvane
