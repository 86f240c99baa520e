// The helper's side of the progress display: the grace period and the
// "Please Wait..." window (CStatusDlg) with its moving bar.
#pragma once
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <chrono>
#include <functional>
#include <memory>

#include "client/progress/status_channel.h"
#include "client/progress/ticker.h"

namespace Norvane {

using SleepFunction = std::function<void(std::chrono::milliseconds)>;

// Waits out the grace period in steps, taking new texts as they come; false
// as soon as the display is no longer wanted (then nothing is shown).
bool WaitOutGrace(StatusInput& input, const SleepFunction& sleep);

class CStatusDlg : public wxDialog {
 public:
  // Modeless, without owner. `input` may be null (a window that only shows
  // `texts`); otherwise each tick takes new texts from it and the window
  // closes when the display is no longer wanted, calling `closed`.
  CStatusDlg(const StatusTexts& texts, StatusInput* input, std::unique_ptr<Ticker> ticker,
             std::function<void()> closed = nullptr);
  ~CStatusDlg() override;

  // One tick of the window's timer.
  void OnTick();

  int Cycle() const { return cycle_; }
  wxGauge* Bar() const { return bar_; }
  wxStaticText* TextControl() const { return text_; }

 private:
  void Take(StatusTexts texts);

  StatusInput* input_;
  std::unique_ptr<Ticker> ticker_;
  std::function<void()> closed_;
  wxGauge* bar_ = nullptr;
  wxStaticText* text_ = nullptr;
  wxString pendingText_;
  wxString pendingCaption_;
  int cycle_ = 0;
  bool closing_ = false;
};

}  // namespace Norvane
