// The world of the personalisation dialog's tests: a registry of the
// test's own for the machine policy, a simulated token in an in-process
// reader with the controller bound to it, the information events
// recorded, web addresses recorded instead of opened, and a policy
// channel of the test's own in place of the server client's.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/token/session/nr_usb_token.h"
#include "testing/dialog-script/dialog_world.h"
#include "testing/token-sim/rig.h"
#include "ui/controller/norvane_gui.h"
#include "ui/personalize_pin_dialog/registration_policy.h"

namespace Norvane::test {

struct RecordedEvent {
  uint32_t id = 0;
  std::vector<std::string> strings;
};

// What the fake channel was asked, and what it answers.
struct PolicyChannelScript {
  struct Answer {
    uint32_t result = 0;
    uint8_t state = 0;
  };
  std::mutex mutex;
  std::deque<Answer> answers;  // once empty: 0 with state 0
  uint32_t connectResult = 0;
  std::vector<std::string> connects;  // "host:port"
  std::vector<std::string> policies;  // ids asked for
  // Whether the token still had its empty PIN when the policy was asked
  // for: registration comes before the PIN is written.
  std::vector<bool> pinUnsetAtRequest;
};

class PinDialogWorld {
 public:
  // A fresh (not personalised) token of the given role.
  explicit PinDialogWorld(uint8_t role = 0x01);
  ~PinDialogWorld();
  PinDialogWorld(const PinDialogWorld&) = delete;
  PinDialogWorld& operator=(const PinDialogWorld&) = delete;

  NorvaneGui& gui() { return gui_; }
  TokenSim::SimulatedTokenOnReader& sim() { return *sim_; }
  TokenId tokenId() const { return id_; }
  std::string tokenIdText() const;
  PolicyChannelScript& channel() { return *channel_; }
  const std::vector<RecordedEvent>& events() const { return events_; }
  const std::vector<std::string>& opened() const { return opened_.opened(); }

  // Personalises the token as a holder would have: name and PIN, no
  // answers.
  void Personalise(const std::string& name, const std::string& pin);
  // Token information as the launcher reads it (flags 6).
  TokenInfo Info();
  // A session of its own verifies the PIN.
  TokenResult Verify(const std::string& pin, int* retries = nullptr);
  std::string Description();
  std::string ContactEmail();
  std::string ContactPhone();
  // Tries left of the user PIN, as the token keeps them.
  int PinTries();
  void SetPinTries(uint8_t tries);
  void RemoveToken();

  void SetPolicyNumber(std::u16string_view name, uint32_t value);
  void SetPolicyText(std::u16string_view name, std::u16string_view value);

 private:
  std::string registryRoot_;
  std::optional<std::string> savedRegistryRoot_;
  std::unique_ptr<TokenSim::SimulatedTokenOnReader> sim_;
  TokenId id_{};
  NorvaneGui gui_;
  std::shared_ptr<PolicyChannelScript> channel_;
  std::vector<RecordedEvent> events_;
  testing::RecordedWebAddresses opened_;
};

}  // namespace Norvane::test
