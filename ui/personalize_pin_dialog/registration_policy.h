// Registration of a token through a management policy on the management
// server, asked for before the token's first personalisation: the server
// pairs the token with the Master side that holds the policy and relays
// that side's commands to the token.
//
// The exchange goes through a PolicyRequestChannel, one per registration,
// so that the dialog does not depend on how the server client carries it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Norvane {

class NrUsbToken;

// The server's status while the Master side is not ready yet.
inline constexpr uint32_t kPolicyNotReady = 18;
// The exchange ended, but not with the policy applied.
inline constexpr uint32_t kPolicyNotApplied = 50;

inline constexpr uint32_t kRegistrationConnectTimeoutMs = 5000;
inline constexpr int kRegistrationAttempts = 5;
inline constexpr int kRegistrationRetryPauseMs = 1000;

// One connection to the management server.
class PolicyRequestChannel {
 public:
  virtual ~PolicyRequestChannel() = default;
  [[nodiscard]] virtual uint32_t Connect(const std::string& host, int port, uint32_t timeoutMs) = 0;
  // Asks the server for the policy (id text "%02X-...-%02X") for `token`
  // and runs the commands it relays. 0 when the exchange ran to its end;
  // `state` then holds its final state byte (0: the policy was applied).
  [[nodiscard]] virtual uint32_t RequestPolicy(NrUsbToken& token, const std::string& policyId, uint8_t& state) = 0;
};

using PolicyRequestChannelFactory = std::function<std::unique_ptr<PolicyRequestChannel>()>;

// The server client's channel (a fresh connection with no message sink and
// no cancel check).
std::unique_ptr<PolicyRequestChannel> MakeServerPolicyRequestChannel();

// Replaces the channel the registration makes; an empty factory puts the
// server client's back. For tests.
void SetPolicyRequestChannelFactoryForTesting(PolicyRequestChannelFactory factory);

// Connects (5000 ms), then asks up to 5 times, 1000 ms apart while the
// server answers 18. 0 when the policy was applied; 50 when the exchange
// ended otherwise; else the Win32 result of the step that failed.
[[nodiscard]] uint32_t RequestRegistrationPolicy(NrUsbToken& token, const std::string& policyId,
                                                 const std::string& host, int port);

}  // namespace Norvane
