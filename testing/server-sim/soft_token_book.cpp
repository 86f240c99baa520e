/*
 * Keeps the tokens in one list that is searched from front to back, with the mutex held through
 * each call. Find and All hand out copies, so a change reaches the list only through Put, Update
 * or Remove. Issue and Put between them keep identities unique.
 */
#include "testing/server-sim/soft_token_book.h"

#include <algorithm>

namespace Norvane::testing {

SimSoftToken SimSoftTokenBook::Issue(const std::string& account, uint32_t firstCounter) {
  std::lock_guard lock(mutex_);
  SimSoftToken token;
  // Put may already have brought in an entry with this identity, so serials are tried until one is
  // free. Serial 258 gives the identity 02 00 00 01 02.
  for (;;) {
    const uint32_t serial = nextSerial_++;
    token.id = {kSoftTokenRole, static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
    const bool taken = std::any_of(tokens_.begin(), tokens_.end(), [&](const auto& t) { return t.id == token.id; });
    if (!taken) break;
  }
  token.account = account;
  token.counter = firstCounter;
  tokens_.push_back(token);
  return token;
}

void SimSoftTokenBook::Put(const SimSoftToken& token) {
  std::lock_guard lock(mutex_);
  for (auto& t : tokens_) {
    if (t.id == token.id) {
      t = token;
      return;
    }
  }
  tokens_.push_back(token);
}

std::optional<SimSoftToken> SimSoftTokenBook::Find(const SimTokenId& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tokens_)
    if (t.id == id) return t;
  return std::nullopt;
}

// change runs while the mutex is held, so it must not call back into the book.
bool SimSoftTokenBook::Update(const SimTokenId& id, const std::function<void(SimSoftToken&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& t : tokens_) {
    if (t.id == id) {
      change(t);
      return true;
    }
  }
  return false;
}

bool SimSoftTokenBook::Remove(const SimTokenId& id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(tokens_.begin(), tokens_.end(), [&](const auto& t) { return t.id == id; });
  if (it == tokens_.end()) return false;
  tokens_.erase(it);
  return true;
}

std::vector<SimSoftToken> SimSoftTokenBook::All() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

}  // namespace Norvane::testing
