#include "platform/fs_kit/fuse_loop.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Norvane {
namespace {

int WakeSignal() { return SIGRTMIN + 4; }

// No SA_RESTART: the loop's wait must return EINTR to look at its exit flag.
void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(WakeSignal(), nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) return;  // the program's own
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    (void)sigaction(WakeSignal(), &wake, nullptr);
  });
}

constexpr auto kWakeEvery = std::chrono::milliseconds(20);

}  // namespace

struct FuseLoop::State {
  std::mutex mutex;
  std::condition_variable endedCv;
  bool ended = false;
  std::thread thread;
};

FuseLoop::~FuseLoop() {
  if (state_ && state_->thread.joinable()) (void)Stop(0);
}

void FuseLoop::Start(std::function<void()> loop) {
  InstallWakeHandler();
  auto state = std::make_shared<State>();
  state->thread = std::thread([state, loop = std::move(loop)] {
    // Whatever the starter blocked, the wake gets through to this thread.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    (void)pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    loop();
    std::lock_guard hold(state->mutex);
    state->ended = true;
    state->endedCv.notify_all();
  });
  state_ = std::move(state);
}

bool FuseLoop::Running() const { return state_ && state_->thread.joinable(); }

bool FuseLoop::Stop(uint32_t waitMs) {
  if (!Running()) return true;
  State& state = *state_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock hold(state.mutex);
  // Sent again and again: one that lands before the loop waits is lost.
  while (!state.ended && std::chrono::steady_clock::now() < deadline) {
    (void)pthread_kill(state.thread.native_handle(), WakeSignal());
    state.endedCv.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() + kWakeEvery));
  }
  const bool ended = state.ended;
  hold.unlock();
  if (ended) {
    state.thread.join();
  } else {
    state.thread.detach();
  }
  state_.reset();
  return ended;
}

}  // namespace Norvane
