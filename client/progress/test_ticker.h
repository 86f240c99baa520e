// A ticker the test drives by hand.
#pragma once
#include <memory>

#include "client/progress/ticker.h"

namespace Norvane::testing {

class ManualTicker : public Ticker {
 public:
  // Shared with the test; outlives a window whose deletion waits.
  struct State {
    bool running = false;
    std::chrono::milliseconds period{0};
    std::function<void()> tick;
  };
  explicit ManualTicker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Start(std::chrono::milliseconds period, std::function<void()> tick) override {
    state_->running = true;
    state_->period = period;
    state_->tick = std::move(tick);
  }
  void Stop() override { state_->running = false; }

  static void Tick(const std::shared_ptr<State>& state) {
    if (!state->running) return;
    auto tick = state->tick;
    tick();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace Norvane::testing
