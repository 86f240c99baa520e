/*
 * Carries out one registration: it gets a channel, connects once, then repeats the request on that
 * connection while the server says it is not ready. The channel comes from a process-wide factory
 * when a test has set one, otherwise from the server client. Connection errors, request errors and
 * an exchange that ended without the policy come back to the caller as one result code.
 */
#include "ui/personalize_pin_dialog/registration_policy.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/net/nrv_connection.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

class ServerPolicyRequestChannel : public PolicyRequestChannel {
 public:
  uint32_t Connect(const std::string& host, int port, uint32_t timeoutMs) override {
    // The session lock is held until Connect has returned.
    BusyLockGuard hold(*connection_.sessionLock);
    return connection_.Connect(host, port, timeoutMs);
  }

  uint32_t RequestPolicy(NrUsbToken& token, const std::string& policyId, uint8_t& state) override {
    // The server's text for the token's user is not shown: the dialog
    // words a failure itself.
    std::string text;
    return connection_.RequestPolicy(token, policyId, text, state, "");
  }

 private:
  NrvConnection connection_;
};

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

PolicyRequestChannelFactory& Factory() {
  static PolicyRequestChannelFactory factory;
  return factory;
}

std::unique_ptr<PolicyRequestChannel> MakeChannel() {
  // The lock is held while the factory runs, so a factory must not call
  // SetPolicyRequestChannelFactoryForTesting: the mutex is not recursive.
  std::lock_guard lock(FactoryMutex());
  if (Factory()) return Factory()();
  return MakeServerPolicyRequestChannel();
}

}  // namespace

std::unique_ptr<PolicyRequestChannel> MakeServerPolicyRequestChannel() {
  return std::make_unique<ServerPolicyRequestChannel>();
}

void SetPolicyRequestChannelFactoryForTesting(PolicyRequestChannelFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

uint32_t RequestRegistrationPolicy(NrUsbToken& token, const std::string& policyId, const std::string& host,
                                   int port) {
  std::unique_ptr<PolicyRequestChannel> channel = MakeChannel();
  // A factory may return null; the caller then sees a connection failure.
  if (!channel) return ERROR_NOT_CONNECTED;
  uint32_t result = channel->Connect(host, port, kRegistrationConnectTimeoutMs);
  if (result != ERROR_SUCCESS) return result;
  for (int attempt = 0; attempt < kRegistrationAttempts; ++attempt) {
    // Starts as a value that is not 0, so a channel that reports success without writing a state
    // yields 50, not a registration taken as done.
    uint8_t state = 0xFF;
    result = channel->RequestPolicy(token, policyId, state);
    if (result == ERROR_SUCCESS) return state == 0 ? ERROR_SUCCESS : kPolicyNotApplied;
    // Just 18 leads to another attempt. Results 18, 18, then 0 with state 0 make three requests
    // and return 0; five times 18 returns 18.
    if (result != kPolicyNotReady) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRegistrationRetryPauseMs));
  }
  return result;
}

}  // namespace Norvane
