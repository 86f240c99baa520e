/*
 * Keeps persistent keys under "groupkey." plus the id in hex, each with a flags byte in the
 * token's values, and session keys under plain names. The setters store clones and the getters
 * hand clones back, treating an entry of the wrong size as no key. RegisterKeys builds on this:
 * the master's key must already be held, and the token ends up with a key derived from a fresh
 * chain key.
 */
#include "testing/token-sim/key_store.h"

namespace Norvane::TokenSim {
namespace {

std::string HeldName(std::span<const uint8_t> id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string name = "groupkey.";
  for (uint8_t b : id) {
    name += kDigits[b >> 4];
    name += kDigits[b & 0xF];
  }
  return name;
}

}  // namespace

bool HeldKey(const TokenState& state, std::span<const uint8_t> id, SecretBuffer& out) {
  auto it = state.secrets.find(HeldName(id));
  if (it == state.secrets.end() || it->second.size() != KeyModel::kKeySize) return false;
  out = it->second.Clone();
  return true;
}

void HoldKey(TokenState& state, std::span<const uint8_t> id, const SecretBuffer& key, uint8_t flags) {
  const std::string name = HeldName(id);
  state.secrets[name] = key.Clone();
  state.values[name + ".flags"] = {flags};
}

bool DropKey(TokenState& state, std::span<const uint8_t> id) {
  const std::string name = HeldName(id);
  // The flags go with the key, but the result tells only whether a key was there.
  state.values.erase(name + ".flags");
  return state.secrets.erase(name) != 0;
}

Bytes MasterIdOf(const TokenState& state) {
  auto it = state.values.find("do.5fc501");
  if (it != state.values.end() && it->second.size() == KeyModel::kKeyIdSize) return it->second;
  return state.TokenId();
}

bool SessionKey(const TokenState& state, const char* name, SecretBuffer& out) {
  auto it = state.session.secrets.find(name);
  if (it == state.session.secrets.end() || it->second.size() != KeyModel::kKeySize) return false;
  out = it->second.Clone();
  return true;
}

void SetSessionKey(TokenState& state, const char* name, const SecretBuffer& key) {
  state.session.secrets[name] = key.Clone();
}

Bytes RegisterKeys(const TokenState& master, std::span<const uint8_t> masterId, TokenState& token,
                   std::span<const uint8_t> tokenId) {
  SecretBuffer masterKey;
  if (!HeldKey(master, masterId, masterKey)) return {};
  const SecretBuffer chain = KeyModel::RandomKey();
  Bytes record(masterId.begin(), masterId.end());
  // The chain key leaves this function only sealed under the master's key; neither state keeps it.
  const Bytes sealed = KeyModel::Seal(masterKey, nullptr, chain);
  record.insert(record.end(), sealed.begin(), sealed.end());
  HoldKey(token, tokenId, KeyModel::Derive(chain, tokenId));
  return record;
}

}  // namespace Norvane::TokenSim
