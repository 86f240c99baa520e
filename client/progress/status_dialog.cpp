/*
 * Shows the small wait window and keeps it in step with the client. The grace wait comes before
 * any window and decides whether one is needed. After that a timer drives everything: each tick
 * reads the input, takes over new texts, and moves the bar. When the input reports the end, the
 * ticker stops and the closed callback tells the owner.
 */
#include "client/progress/status_dialog.h"

#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <algorithm>

#include "client/progress/progress_texts.h"
#include "ui/frame/pictures.h"

namespace Norvane {
namespace {

constexpr int kShieldPicture = 3208;
constexpr int kIconSize = 32;
constexpr int kTextWidth = 300;

wxString Wx(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace

// Waits up to 50 steps of 10 ms, half a second, and gives up within a step once the client is
// done. Texts that arrive meanwhile stay in the input for a later Take.
bool WaitOutGrace(StatusInput& input, const SleepFunction& sleep) {
  for (int i = 0; i < kGraceSteps; ++i) {
    if (input.StopWanted()) return false;
    sleep(kGraceStep);
  }
  // Catches a client that finished during the last sleep.
  return !input.StopWanted();
}

CStatusDlg::CStatusDlg(const StatusTexts& texts, StatusInput* input, std::unique_ptr<Ticker> ticker,
                       std::function<void()> closed)
    : wxDialog(nullptr, wxID_ANY, Wx(kStatusDialogCaption), wxDefaultPosition, wxDefaultSize, wxCAPTION),
      input_(input),
      ticker_(std::move(ticker)),
      closed_(std::move(closed)) {
  // Only the client ends the display: no close box, Escape does nothing.
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
    if (event.CanVeto()) event.Veto();
  });

  auto* icon = new wxStaticBitmap(this, wxID_ANY, DrawPicture(kShieldPicture, wxSize(kIconSize, kIconSize), GetBackgroundColour()));
  text_ = new wxStaticText(this, kProgressTextId, Wx(kStatusDialogText), wxDefaultPosition,
                           wxSize(kTextWidth, -1));
  // 300 + 32 + 12 makes the bar as wide as icon, gap and text together.
  bar_ = new wxGauge(this, kProgressBarId, kBarRange, wxDefaultPosition, wxSize(kTextWidth + kIconSize + 12, 18),
                     wxGA_HORIZONTAL | wxGA_SMOOTH);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(icon, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 12);
  row->Add(text_, 1, wxALIGN_CENTER_VERTICAL);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(row, 0, wxALL | wxEXPAND, 12);
  column->Add(bar_, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 12);
  SetSizerAndFit(column);

  pendingCaption_ = Wx(texts.caption);
  pendingText_ = Wx(texts.text);
  cycle_ = 0;
  // An empty caption or text leaves the default in place.
  if (!pendingCaption_.empty()) SetTitle(pendingCaption_);
  if (!pendingText_.empty()) {
    text_->SetLabel(pendingText_);
    text_->Wrap(kTextWidth);
    Fit();
  }
  pendingCaption_.clear();
  pendingText_.clear();
  Centre();
  // Started last, when the controls that a tick uses exist. The callback holds this object, so the
  // destructor stops the ticker.
  if (ticker_) ticker_->Start(kStatusTick, [this] { OnTick(); });
}

CStatusDlg::~CStatusDlg() {
  if (ticker_) ticker_->Stop();
}

void CStatusDlg::Take(StatusTexts texts) {
  pendingCaption_ = Wx(texts.caption);
  pendingText_ = Wx(texts.text);
}

void CStatusDlg::OnTick() {
  if (closing_) return;
  if (input_) {
    // StopWanted does the reading, so it must run before Take, which only hands out what was read.
    const bool stop = input_->StopWanted();
    if (auto texts = input_->Take()) Take(std::move(*texts));
    if (stop) {
      // Set before the callback so that any further tick returns at once. Nothing in the dialog is
      // touched after the callback.
      closing_ = true;
      if (ticker_) ticker_->Stop();
      if (closed_) closed_();
      return;
    }
  }
  if (!pendingText_.empty() || !pendingCaption_.empty()) {
    SetTitle(pendingCaption_);
    text_->SetLabel(pendingText_);
    text_->Wrap(kTextWidth);
    Fit();
    pendingCaption_.clear();
    pendingText_.clear();
  }
  // Counts 0 to 149 set the bar, which is full from 100 on. One more tick only resets the count,
  // so a round takes 151 ticks, about three seconds.
  if (cycle_ < kBarCycle) {
    // The bar stays full for the rest of the cycle.
    bar_->SetValue(std::min(cycle_, kBarRange));
    ++cycle_;
  } else {
    cycle_ = 0;
  }
}

}  // namespace Norvane
