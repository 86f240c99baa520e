// The clock of the two windows: a repeating tick. The windows use a wx
// timer; tests put a hand-driven one in so that they never wait.
#pragma once
#include <wx/timer.h>

#include <chrono>
#include <functional>

namespace Norvane {

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Start(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void Stop() = 0;
};

class WxTicker : public Ticker {
 public:
  WxTicker();
  ~WxTicker() override;
  void Start(std::chrono::milliseconds period, std::function<void()> tick) override;
  void Stop() override;

 private:
  wxTimer timer_;
  std::function<void()> tick_;
};

}  // namespace Norvane
