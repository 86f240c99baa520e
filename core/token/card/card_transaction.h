// One level of a card's PC/SC transaction held for a scope.
#pragma once
#include "core/token/card/token_card.h"

namespace Norvane {

// Begins one transaction level on a card (then on a peer card) and ends
// the levels it began when it goes out of scope; with closeChannel also
// closes their secure channels and empties their data-object caches.
// A failed begin is kept in result() and leaves that card without a level
// to end; callers return it before using the card.
class CardTransactionGuard {
 public:
  explicit CardTransactionGuard(TokenCard& card, TokenCard* peer = nullptr,
                                bool closeChannel = false);
  ~CardTransactionGuard();
  CardTransactionGuard(const CardTransactionGuard&) = delete;
  CardTransactionGuard& operator=(const CardTransactionGuard&) = delete;

  // The first failing begin, else 0.
  [[nodiscard]] TokenResult result() const { return result_; }
  // Ends the levels now, once; the peer's result wins. 0 when already done.
  [[nodiscard]] TokenResult End();

 private:
  TokenCard* card_;
  TokenCard* peer_;
  bool cardBegun_ = false;
  bool peerBegun_ = false;
  bool closeChannel_;
  TokenResult result_ = kTokenOk;
};

}  // namespace Norvane
