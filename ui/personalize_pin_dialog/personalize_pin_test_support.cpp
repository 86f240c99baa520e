/*
 * Builds the surroundings a dialog test runs in and puts the process back afterwards. The
 * constructor redirects the registry first, then inserts a simulated token and selects it in gui_,
 * and last hooks the event log and the policy channel; the destructor takes the hooks out before
 * the things they point to go. The channels made for the dialog and the test share one script,
 * through which answers go in and recorded requests come out. The helpers reach the token either
 * through a session of their own or directly in the simulator's state, so a test can compare what
 * the dialog did with what the token holds.
 */
#include "ui/personalize_pin_dialog/personalize_pin_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "ui/policy/policy_events.h"
#include "ui/policy/policy_values.h"

namespace Norvane::test {
namespace {

constexpr char kReader[] = "Norvane Rig 3 00 00";
constexpr uint32_t kSerial = 0x00003107;

// Gives "pin.80.tries", the sibling of the "pin.80.value" entry that RequestPolicy reads. PinTries
// and SetPinTries must use the same key.
std::string TriesKey() { return "pin." + std::string("80") + ".tries"; }

// The fake channel: answers from the script; records what it was asked.
class ScriptedChannel : public PolicyRequestChannel {
 public:
  // The script is shared, so recordings outlive the channel. The simulator is borrowed, so a
  // channel must be gone before the world resets sim_.
  ScriptedChannel(std::shared_ptr<PolicyChannelScript> script, TokenSim::SimulatedTokenOnReader* sim)
      : script_(std::move(script)), sim_(sim) {}

  uint32_t Connect(const std::string& host, int port, uint32_t) override {
    std::lock_guard lock(script_->mutex);
    script_->connects.push_back(host + ":" + std::to_string(port));
    return script_->connectResult;
  }

  uint32_t RequestPolicy(NrUsbToken&, const std::string& policyId, uint8_t& state) override {
    // A missing value, or one whose bytes are all 0xFF, counts as unset; a single other byte makes
    // it set. This is found out before the script's mutex is taken, so that mutex is not held
    // while the token's state is in use.
    const bool unset = sim_->token().WithState([](TokenSim::TokenState& s) {
      auto it = s.secrets.find("pin.80.value");
      if (it == s.secrets.end()) return true;
      const SecretBuffer& value = it->second;
      for (size_t i = 0; i < value.size(); ++i)
        if (value[i] != 0xFF) return false;
      return true;
    });
    std::lock_guard lock(script_->mutex);
    script_->policies.push_back(policyId);
    script_->pinUnsetAtRequest.push_back(unset);
    // Each scripted answer serves one request. With two answers of result 18 queued, the third
    // request gets the default success, and policies then holds three entries.
    PolicyChannelScript::Answer answer;
    if (!script_->answers.empty()) {
      answer = script_->answers.front();
      script_->answers.pop_front();
    }
    state = answer.state;
    return answer.result;
  }

 private:
  std::shared_ptr<PolicyChannelScript> script_;
  TokenSim::SimulatedTokenOnReader* sim_;
};

}  // namespace

PinDialogWorld::PinDialogWorld(uint8_t role) : channel_(std::make_shared<PolicyChannelScript>()) {
  if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) savedRegistryRoot_ = old;
  // The path depends on the process id alone, so worlds in one process must follow one another,
  // not overlap. Removing the directory first keeps values left by an earlier run out of this one.
  registryRoot_ = (std::filesystem::temp_directory_path() / ("norvane-pindlg-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(registryRoot_);
  std::filesystem::create_directories(registryRoot_);
  ::setenv("NORVANE_REGISTRY_ROOT", registryRoot_.c_str(), 1);

  TokenSim::TokenState state;
  state.profile = TokenSim::TokenProfile{.role = role, .serial = kSerial};
  // As issued: a configuration and the two group lists, no description.
  SetObject(state, kTagTokenConfig, EncodeTokenConfig(TokenConfig{}));
  SetObject(state, kTagGroupList1, EncodeGroupList(GroupList{}));
  SetObject(state, kTagGroupList2, EncodeGroupList(GroupList{}));
  sim_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(TokenSim::RigReaderIndex(kReader), std::move(state));
  std::string error;
  // The token has to be in the reader before gui_ can select it below.
  EXPECT_TRUE(sim_->Insert(&error)) << error;
  MakeTokenId(id_, kSerial, role);
  EXPECT_EQ(gui_.SelectToken(id_), kTokenOk);

  // The sink writes into this object, which is why the destructor must clear it. Just the id and
  // the strings are kept.
  SetEventLogSink([this](std::string_view, uint16_t, uint16_t, uint32_t id, const std::vector<std::string>& strings) {
    events_.push_back({id, strings});
  });
  // Has to come after the switch of the registry root, because it reads EventLogging. The fresh
  // registry has no such value, which counts as on; without an open source no event would reach
  // events_.
  OpenDialogEventSource();
  // A new channel is made for each registration but all of them get the same script, so recordings
  // add up over the life of the world.
  SetPolicyRequestChannelFactoryForTesting([this] {
    return std::make_unique<ScriptedChannel>(channel_, sim_.get());
  });
}

PinDialogWorld::~PinDialogWorld() {
  // Both hooks capture this object, so they go first. The logout comes while the simulated token
  // still exists.
  SetPolicyRequestChannelFactoryForTesting({});
  SetEventLogSink({});
  gui_.Logout();
  sim_.reset();
  // The overload with an error code does not throw, so a directory that cannot be removed does not
  // end the process from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(registryRoot_, ignored);
  // A variable that was not set before is removed again, not left as an empty text.
  if (savedRegistryRoot_) ::setenv("NORVANE_REGISTRY_ROOT", savedRegistryRoot_->c_str(), 1);
  else ::unsetenv("NORVANE_REGISTRY_ROOT");
}

std::string PinDialogWorld::tokenIdText() const { return FormatTokenId(id_); }

void PinDialogWorld::Personalise(const std::string& name, const std::string& pin) {
  NrUsbToken token;
  // A failed ASSERT leaves this helper but not the calling test, which goes on with a token that
  // is not personalised.
  ASSERT_EQ(token.SelectToken(id_), kTokenOk);
  PersonalizeRequest request;
  request.pin = Secret(pin);
  request.name = name;
  ASSERT_EQ(token.Personalize(request), kTokenOk);
}

TokenInfo PinDialogWorld::Info() {
  TokenInfo info;
  // The result is dropped: after a failure the caller sees info as the call left it.
  gui_.GetTokenInfo(info, kInfoDescription | kInfoQuestions);
  return info;
}

TokenResult PinDialogWorld::Verify(const std::string& pin, int* retries) {
  NrUsbToken token;
  // When the selection fails, *retries is not written, so the caller's earlier value stays.
  if (TokenResult r = token.SelectToken(id_); r != kTokenOk) return r;
  return token.VerifyPin(Secret(pin), retries);
}

std::string PinDialogWorld::Description() {
  return sim_->token().WithState([](TokenSim::TokenState& s) {
    // Reads the stored bytes without a session; an object that is absent gives the same empty text
    // as one of length zero.
    auto it = s.values.find("do.5fc502");
    return it == s.values.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  });
}

std::string PinDialogWorld::ContactEmail() {
  NrUsbToken token;
  TokenInfo info;
  // A new session reads the token itself, so the answer does not rest on what gui_ holds. If the
  // token cannot be selected, the text is empty.
  if (token.SelectToken(id_) == kTokenOk) token.GetTokenInfo(info, kInfoGroups);
  return info.contactEmail;
}

std::string PinDialogWorld::ContactPhone() {
  NrUsbToken token;
  TokenInfo info;
  if (token.SelectToken(id_) == kTokenOk) token.GetTokenInfo(info, kInfoGroups);
  return info.contactPhone;
}

int PinDialogWorld::PinTries() {
  return sim_->token().WithState([](TokenSim::TokenState& s) {
    auto it = s.values.find(TriesKey());
    // -1 tells a missing or empty counter from a real count of 0.
    return it == s.values.end() || it->second.empty() ? -1 : static_cast<int>(it->second[0]);
  });
}

void PinDialogWorld::SetPinTries(uint8_t tries) {
  // Replaces the whole entry with one byte, creating it if needed, with no PIN check in between.
  sim_->token().WithState([tries](TokenSim::TokenState& s) { s.values[TriesKey()] = {tries}; });
}

void PinDialogWorld::RemoveToken() {
  std::string error;
  EXPECT_TRUE(sim_->Remove(&error)) << error;
}

void PinDialogWorld::SetPolicyNumber(std::u16string_view name, uint32_t value) {
  registry::RegKey key;
  // The next policy read sees the new value. EventLogging is different: it takes effect when
  // OpenDialogEventSource runs again.
  ASSERT_EQ(registry::RegKey::Create(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Write, key), 0u);
  ASSERT_EQ(key.SetDword(name, value), 0u);
}

void PinDialogWorld::SetPolicyText(std::u16string_view name, std::u16string_view value) {
  registry::RegKey key;
  ASSERT_EQ(registry::RegKey::Create(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Write, key), 0u);
  ASSERT_EQ(key.SetString(name, value), 0u);
}

}  // namespace Norvane::test
