#include "client/progress/ticker.h"

namespace Norvane {

WxTicker::WxTicker() {
  timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (tick_) tick_();
  });
}

WxTicker::~WxTicker() { timer_.Stop(); }

void WxTicker::Start(std::chrono::milliseconds period, std::function<void()> tick) {
  tick_ = std::move(tick);
  timer_.Start(static_cast<int>(period.count()));
}

// The tick function stays: Stop may be called from inside it.
void WxTicker::Stop() { timer_.Stop(); }

}  // namespace Norvane
