// The soft tokens that the web portal has issued, as the portal fake and
// the server simulator both know them: identity, account and the login
// counter the server expects next. One book may be shared by a portal fake
// and a server simulator (ServerSimConfig::softTokens); it is safe to use
// from several threads.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Norvane::testing {

using SimTokenId = std::array<uint8_t, 5>;

struct SimSoftToken {
  SimTokenId id{};
  std::string account;   // the account e-mail it was issued for
  uint32_t counter = 0;  // the login counter the server expects next
};

class SimSoftTokenBook {
 public:
  // First byte of the identities issued.
  static constexpr uint8_t kSoftTokenRole = 0x02;

  // A new identity for the account, with its first login counter.
  SimSoftToken Issue(const std::string& account, uint32_t firstCounter);
  // Puts an entry as it is (replacing one with the same identity).
  void Put(const SimSoftToken& token);
  std::optional<SimSoftToken> Find(const SimTokenId& id) const;
  // Changes an entry under the book's lock; false when there is none.
  bool Update(const SimTokenId& id, const std::function<void(SimSoftToken&)>& change);
  bool Remove(const SimTokenId& id);
  std::vector<SimSoftToken> All() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SimSoftToken> tokens_;
  uint32_t nextSerial_ = 1;
};

}  // namespace Norvane::testing
