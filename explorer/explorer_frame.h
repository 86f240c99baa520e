// NrvExplorerFrame: the explorer's main window around the explorer panel.
// It forwards commands to the panel, decides which menu items can be used,
// signs the server session out after 600 s without server traffic, watches
// the token, and waits for background operations before it closes.
// Start-up makes one per process.
#pragma once
#include <wx/timer.h>

#include <cstdint>
#include <functional>

#include "explorer/frame_rules.h"
#include "explorer/main_frame.h"

namespace Norvane {

class NrvExplorerPanel;

inline constexpr char kExplorerFrameTitle[] = "NorvaneVault Explorer";

class NrvExplorerFrame : public MainFrame {
 public:
  // Made hidden, centred, the timer running (500 ms).
  NrvExplorerFrame();
  ~NrvExplorerFrame() override;
  NrvExplorerPanel& Panel() { return *panel_; }

  // Sets the list's style for mode 0-3 (other values: 0) and checks its
  // View item.
  void SetViewMode(int mode);
  // Waits for the background operations to stop, then goes.
  bool Destroy() override;

  // The clock of the timer, in 100 ns units (tests).
  using Clock = std::function<int64_t()>;
  void SetClockForTesting(Clock clock);
  // One timer tick, as the timer runs it.
  void Notify();
  int64_t LastActivity() const { return idle_.LastActivity(); }
  // What the token watch does on a reader or card change.
  void OnTokenChange();

 protected:
  void OnUpdateUI(wxUpdateUIEvent& event) override;
  void OnRename(wxCommandEvent& event) override;
  void OnOpen(wxCommandEvent& event) override;
  void OnNewFolder(wxCommandEvent& event) override;
  void OnLinkOnDesktop(wxCommandEvent& event) override;
  void OnLinkInEmail(wxCommandEvent& event) override;
  void OnImportFiles(wxCommandEvent& event) override;
  void OnExportSelected(wxCommandEvent& event) override;
  void OnDelete(wxCommandEvent& event) override;
  void OnCut(wxCommandEvent& event) override;
  void OnCopy(wxCommandEvent& event) override;
  void OnPaste(wxCommandEvent& event) override;
  void OnExit(wxCommandEvent& event) override;
  void OnSelectAll(wxCommandEvent& event) override;
  void OnLargeIcons(wxCommandEvent& event) override;
  void OnSmallIcons(wxCommandEvent& event) override;
  void OnList(wxCommandEvent& event) override;
  void OnDetails(wxCommandEvent& event) override;
  void OnGoBack(wxCommandEvent& event) override;
  void OnGoForward(wxCommandEvent& event) override;
  void OnGoUp(wxCommandEvent& event) override;
  void OnRefresh(wxCommandEvent& event) override;
  void OnFind(wxCommandEvent& event) override;
  void OnProperties(wxCommandEvent& event) override;
  void OnNewPolicy(wxCommandEvent& event) override;
  void OnRemoteManagementSession(wxCommandEvent& event) override;
  void OnRemoteManagementLogs(wxCommandEvent& event) override;
  void OnSignInWithAnotherToken(wxCommandEvent& event) override;
  void OnPersonalize(wxCommandEvent& event) override;
  void OnLocalManagement(wxCommandEvent& event) override;
  void OnAbout(wxCommandEvent& event) override;
  void OnOnlineSupport(wxCommandEvent& event) override;

 private:
  class Ticker : public wxTimer {
   public:
    explicit Ticker(NrvExplorerFrame& frame) : frame_(frame) {}
    void Notify() override { frame_.Notify(); }

   private:
    NrvExplorerFrame& frame_;
  };

  int64_t Now() const;
  // Runs one of the panel's commands.
  void ToPanel(int command);
  // False (after the refusal) while a background operation or a drag's
  // transfer runs.
  bool ToolsAvailable();
  // Back to the root of the address box's server, with no history.
  void ReturnToServerRoot();

  NrvExplorerPanel* panel_ = nullptr;
  Clock clock_;
  IdleWatch idle_;
  int32_t tokenChangeCounter_ = 0;
  Ticker ticker_{*this};
};

}  // namespace Norvane
