/*
 * Sets up and tears down a private world for sign-in tests: a temporary folder serves as the
 * registry root, and simulated tokens are programmed to match accounts in the portal fake.
 * MakeToken comes first, because the methods that insert, remove or identify the token dereference
 * what it creates. PendRegistration needs that token too, and leaves behind the Master, the
 * waiting policy and the connection that ApplyAsMaster uses later. An ASSERT in a void helper ends
 * only that helper, so a test that must stop there has to check for the failure itself.
 */
#include "ui/web_auth_dialog/web_auth_dialog_test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/net/management_policy.h"
#include "core/net/relay_test_support.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/card/key_references.h"
#include "core/token/programming/master_token_test_support.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/busy_lock.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"
#include "ui/policy/policy_values.h"

namespace Norvane::test {
namespace {

constexpr char kMasterReader[] = "Norvane Rig 3 00 01";
constexpr char kMasterPin[] = "9753";

}  // namespace

WebAuthWorld::WebAuthWorld() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-webauth-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
  dir_ = pattern;
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv below. An empty optional means the variable was unset, which lets the destructor unset
  // it again instead of leaving an empty value.
  if (const char* previous = std::getenv("NORVANE_REGISTRY_ROOT")) previousRegistry_ = previous;
  ::setenv("NORVANE_REGISTRY_ROOT", dir_.c_str(), 1);
}

// The order matters: the controller logs out while the simulated tokens and the private registry
// root still exist, then the tokens go, then the environment is restored, and the folder is
// removed last.
WebAuthWorld::~WebAuthWorld() {
  gui_.Logout();
  token_.reset();
  master_.reset();
  if (previousRegistry_) ::setenv("NORVANE_REGISTRY_ROOT", previousRegistry_->c_str(), 1);
  else ::unsetenv("NORVANE_REGISTRY_ROOT");
  // With an error code, remove_all reports a file system error instead of throwing from the
  // destructor; a folder left behind does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The returned reference lasts until the next MakeToken call or the end of the world, since either
// destroys the simulated token.
TokenSim::SimulatedTokenOnReader& WebAuthWorld::MakeToken(const WebTokenSpec& spec) {
  token_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(0, TokenSim::TokenProfile{.serial = spec.serial});
  const TokenId id = IdOf(token_->token().Profile());
  token_->token().WithState([&](TokenSim::TokenState& s) {
    TokenSim::HoldKey(s, id, KeyModel::RandomKey());
    TokenConfig config;
    config.typeCode = spec.typeCode;
    config.vaultServer = spec.vaultServer;
    SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    GroupList second;
    second.email = "holder@example.test";
    SetObject(s, kTagGroupList1, EncodeGroupList(GroupList{}));
    SetObject(s, kTagGroupList2, EncodeGroupList(second));
    if (spec.personalised) {
      SetReference(s, kRefUserPin, Secret(kWebPin));
      SetObject(s, kTagDescription, Text(kWebDescription));
    }
    // Zero leaves the simulator's own count alone, so a spec cannot ask for a token with no tries
    // left.
    if (spec.pinTries != 0) SetTries(s, kRefUserPin, spec.pinTries);
  });
  // The holder's portal account is in order.
  base_.portal().AddAccount({.email = "holder@example.test", .verified = true});
  // Five id bytes at two hex digits each, plus the terminator: 4C 57 00 01 0A becomes
  // "4C5700010A", ten characters in eleven. The portal fake files the account under this text.
  char text[11];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4]);
  base_.portal().SetUsbTokenAccount(text, "holder@example.test");
  return *token_;
}

void WebAuthWorld::InsertToken() {
  std::string error;
  ASSERT_TRUE(token_->Insert(&error)) << error;
}

void WebAuthWorld::RemoveToken() {
  std::string error;
  ASSERT_TRUE(token_->Remove(&error)) << error;
}

TokenId WebAuthWorld::TokenIdentity() const { return IdOf(token_->token().Profile()); }

void WebAuthWorld::SetPolicyNumber(std::u16string_view name, uint32_t value) {
  registry::RegKey key;
  ASSERT_EQ(registry::RegKey::Create(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Write, key), 0u);
  ASSERT_EQ(key.SetDword(name, value), 0u);
}

void WebAuthWorld::PendRegistration() {
  TokenSim::TokenState s = MasterOfItsOwn(kRoleMaster, 0x00003310, kMasterPin, "Master One");
  // The id has to be read before the state is moved into the simulated token on the next line.
  masterId_ = IdOf(s.profile);
  master_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(TokenSim::RigReaderIndex(kMasterReader), std::move(s));
  std::string error;
  ASSERT_TRUE(master_->Insert(&error)) << error;
  ASSERT_EQ(masterToken_.SelectToken(masterId_), kTokenOk);
  ASSERT_EQ(masterToken_.VerifyPin(Secret(kMasterPin)), kTokenOk);
  const std::vector<uint8_t> sealed = test::SealedRegistration(masterToken_, 1);
  ASSERT_FALSE(sealed.empty());
  const TokenId target = TokenIdentity();
  {
    // The relay's state is shared with the running simulator, hence its mutex. The inner block
    // releases it before the connection below talks to the same server. The policy is filed under
    // the first five bytes of the token id.
    std::lock_guard lock(base_.server().Relay().mutex);
    base_.server().Relay().pendingChanges[{target[0], target[1], target[2], target[3], target[4]}] = sealed;
    base_.server().Relay().pairingLimitMs = 60000;
  }
  ASSERT_TRUE(master_->Remove(&error)) << error;
  BusyLockGuard hold(*masterSide_.sessionLock);
  ASSERT_EQ(masterSide_.Connect(Host(), base_.server().port(), 5000), ERROR_SUCCESS);
}

// Needs the connection and Master made by PendRegistration. The PIN is verified again because the
// Master has been out of its reader since. Past a successful insertion, each outcome still logs
// out and takes the Master out.
uint32_t WebAuthWorld::ApplyAsMaster() {
  std::string error;
  if (!master_->Insert(&error)) {
    ADD_FAILURE() << error;
    return ERROR_GEN_FAILURE;
  }
  // The first call waits for the token to ask (18 until it has), the
  // second programs it.
  const uint32_t r = masterToken_.VerifyPin(Secret(kMasterPin)) != kTokenOk
                         ? ERROR_ACCESS_DENIED
                         : test::ApplyWhenAsked(masterSide_, masterToken_, false, std::chrono::seconds(60));
  masterToken_.Logout();
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(master_->Remove(&error)) << error;
  return r;
}

TokenId WebAuthWorld::RegisteredTo() const { return test::RegisteredTo(token_->token()); }

SoftTokenSummary WebAuthWorld::StoreSoftToken(const std::string& email) {
  base_.portal().AddAccount({.email = email, .verified = true});
  return base_.Store(email);
}

VaultUrl WebAuthWorld::Link() const {
  VaultUrl link;
  link.type = VAULT_URL_SESSION;
  link.host = Host();
  link.port = static_cast<int32_t>(base_.Port());
  return link;
}

void WebAuthWorld::Reply(const std::string& endpoint, const PortalFields& fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : fields) pairs.emplace_back(key, value);
  base_.portal().QueueFields(endpoint, pairs);
}

size_t WebAuthWorld::Received(testing::ServerSim& server, uint8_t tag) const {
  size_t count = 0;
  for (const auto& r : server.Received()) {
    // The emptiness test comes first so that the tag byte is not read from an empty message.
    if (!r.message.empty() && r.message[0] == tag) ++count;
  }
  return count;
}

}  // namespace Norvane::test
