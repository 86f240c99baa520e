// The state behind an NrUsbToken and the guards its operations use. For the
// source files that define NrUsbToken operations; other code uses
// nr_usb_token.h.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/token/session/nr_usb_token.h"
#include "core/token/card/card_transaction.h"
#include "core/token/card/token_card.h"
#include "platform/busy_lock.h"
#include "platform/secret_buffer.h"

namespace Norvane {

struct ChangeWatch;  // the reader-change watch of WaitForChange

struct NrUsbTokenImpl {
  NrUsbTokenImpl();
  ~NrUsbTokenImpl();

  // Empties the cached PIN and answers and forgets every authentication
  // (authFlags, offlineGranted, altAuthSeen).
  void ForgetCachedSecrets();

  BusyLock busyLock;  // serialises every operation of the object
  uint8_t authFlags = 0;  // kSession* bits made in the current session
  // All 0xFF before binding, all 0x00 after a failed one.
  TokenId tokenId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  TokenId masterId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t firmwareVersion = 0;
  uint8_t typeCode = 0;    // configuration tag 8D
  uint32_t typeFlags = 0;  // configuration tag 8C
  std::string typeName;    // with the product wording
  bool brandModel = false;
  bool offlineGranted = false;  // an offline unlock was granted in this process
  bool altAuthSeen = false;     // an external authentication against A7 succeeded
  // Encrypted by ProtectCachedSecret; empty when none.
  SecretBuffer cachedPin;
  std::array<SecretBuffer, 3> cachedAnswers;
  int32_t sessionDepth = 0;
  // The association exchange, kept between calls once made.
  std::unique_ptr<AssociationRecord> association;
  std::unique_ptr<ChangeWatch> changeWatch;
  TokenCard card;
};

// Encrypts a PIN or answer into the cache (text is wiped and emptied), or
// decrypts the cache into text. Empty stays empty either way. The key is
// random per process; each cached value is its own random counter block
// followed by the ciphertext (the text's length). Without a key or a
// counter block (the system random source failed) nothing is cached.
void ProtectCachedSecret(bool encrypt, SecretBuffer& text, SecretBuffer& cached);

// One session level: BeginSession in the constructor, EndSession when it
// goes out of scope (also when an exception passes).
class TokenSessionGuard {
 public:
  TokenSessionGuard(NrUsbToken& token, int flags);
  ~TokenSessionGuard();
  TokenSessionGuard(const TokenSessionGuard&) = delete;
  TokenSessionGuard& operator=(const TokenSessionGuard&) = delete;

  [[nodiscard]] TokenResult result() const { return result_; }
  // The result was 0, 3 or 10: operations that let the card refuse what a
  // missing authentication does not allow go on.
  bool proceed() const { return proceed_; }
  // Ends the level now, under the token's lock; the destructor then does
  // nothing. Returns EndSession's result (0 when already ended).
  [[nodiscard]] TokenResult ReleaseLocked();

 private:
  NrUsbToken* token_;
  TokenResult result_;
  bool proceed_;
};

}  // namespace Norvane
