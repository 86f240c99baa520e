// NrUsbToken: the object through which the rest of the system uses a
// token. It holds one TokenCard and what outlives a single card command:
// the token it is bound to, the authentications made, the cached PIN and
// security answers (kept encrypted) and the reader-change watch.
//
// Every operation runs as one token session under the object's BusyLock:
//
//   BusyLockGuard lock(impl.busyLock);
//   TokenSessionGuard session(*this, kSessionPin);   // BeginSession
//   if (session.result() != kTokenOk) return session.result();
//   ... TokenCard operations on impl.card ...
//   // leaving scope: EndSession, then the lock is released
//
// Sessions nest; only the outermost one connects, holds the PC/SC
// transaction and the secure channel, and at its end resets the card's
// security state and disconnects. Operations of this class are defined in
// the source file of the work they belong to; they reach the state through
// impl_ (nr_usb_token_impl.h).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/token/session/key_set_session.h"
#include "core/token/session/personalize_request.h"
#include "core/token/card/token_card.h"
#include "core/token/codec/token_id.h"
#include "core/token/session/token_info.h"

namespace Norvane {

// Authentications of a session: the flags of BeginSession and the bits of
// the session's authFlags.
inline constexpr int kSessionPin = 0x01;             // user PIN (server token: its built-in PIN)
inline constexpr int kSessionAnswer = 0x04;          // a security answer
inline constexpr int kSessionAlternate = 0x08;       // the card's state after external authentication
inline constexpr int kSessionOffline = 0x10;         // offline unlock
inline constexpr int kSessionManagementKey = 0x20;   // PIV card management key


// Mode of UseOfflineAccess that ends offline use at once.
inline constexpr int kOfflineEnd = 5;

struct TokenListEntry {
  TokenType type = kTokenTypeAny;
  TokenId tokenId{};
  uint8_t firmwareVersion = 0;

  bool operator==(const TokenListEntry&) const = default;
};

// The tokens in all readers that pass `filter`, highest role byte first and
// within a role the highest serial first. A server token is listed only
// with filter kTokenTypeServer. Uses a card of its own, so no session is
// disturbed.
std::vector<TokenListEntry> ListConnectedTokens(TokenType filter);
// The scan behind the lists, on `card`, which stays connected to the first
// token by reader position.
void ReadConnectedTokens(std::vector<TokenListEntry>& list, TokenCard& card, TokenType filter);
// Appends the token `card` is connected to when it passes the filter.
bool AddTokenListEntry(TokenCard& card, TokenType filter, std::vector<TokenListEntry>& list);

struct NrUsbTokenImpl;

class NrUsbToken {
 public:
  // Unbound (tokenId all 0xFF), no session, nothing cached.
  NrUsbToken();
  // Ends a session left open and wipes what is cached.
  ~NrUsbToken();
  NrUsbToken(const NrUsbToken&) = delete;
  NrUsbToken& operator=(const NrUsbToken&) = delete;

  // Opens one session level with the kSession* authentications in flags.
  // The outermost level connects to the bound token (-2 when none is
  // bound), begins the transaction and opens the secure channel. 3 when an
  // asked authentication could not be made; a failed re-verification of a
  // cached PIN or answer returns the card's result and forgets every cached
  // secret. Whatever it returns, the caller ends the level with EndSession.
  [[nodiscard]] TokenResult BeginSession(int flags);
  // Ends one level: the remaining depth, or at the last level (security
  // state reset, channel closed, transaction ended, card let go) the
  // disconnect result. 0 when no session is open.
  [[nodiscard]] TokenResult EndSession();
  // Writes the edited groups into the second group list
  // (TokenCard::UpdateGroupNames) inside the session the caller opened and
  // keeps open; -2 when none is open, 3 when the session has not verified
  // both the PIN and a security answer.
  [[nodiscard]] TokenResult UpdateGroupNames(const std::vector<GroupEntry>& edited);
  // The tries left that the card reported with its last refused
  // verification (of a BeginSession as well), for the caller's message.
  uint8_t LastRetriesLeft() const;

  // Binds to the best connected token of that type (see ListConnectedTokens).
  // -3 while a session is open; 254 when none can be bound (the object is
  // then bound to nothing: ids all 0x00).
  [[nodiscard]] TokenResult Connect(TokenType filter);
  // Binds to that token; nothing is done when already bound to it. -3 while
  // a session is open; a failure leaves the object bound to nothing.
  [[nodiscard]] TokenResult SelectToken(const TokenId& id);

  // Whether a reader was added or removed or a card inserted or removed
  // since the caller's counter, which is updated. Holds the lock for the
  // whole wait, which never exceeds timeoutMs: pollers use short time-outs.
  // The first call on an object always reports a change.
  bool WaitForChange(int32_t& counter, uint32_t timeoutMs);

  // Re-reads identity, Master, version and type of the connected token and
  // forgets all authentications and cached secrets.
  void RefreshState();

  // One raw APDU on the card of an open session (no channel, no chaining);
  // -2 without a session. Without command and reply buffers: resets the
  // card's security state.
  [[nodiscard]] TokenResult TransmitApdu(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                           uint32_t* replyLength);

  // Fills `out` as the kInfo* flags ask (token_info.h); flags 0 touch no
  // card. Never fails as a call: failures show in the record.
  TokenInfo& GetTokenInfo(TokenInfo& out, int flags);

  // --- Personalisation, slot keys and registration status (personalization.cpp)
  // Writes the holder's PIN, name, contact texts and questions, or only
  // changes the PIN when name and questions are empty (the PIN from the
  // cache, verified in this session, to the new one). A token already
  // personalised needs its PIN verified in the session, and for more than a
  // PIN change a security answer too (else 3); a token not yet personalised
  // is opened with its empty PIN and answer 1. Without any answer, question
  // 1 reads kNoQuestionsText and answer 1 gets a random value nobody knows.
  // A full personalisation ends with Logout. -2 for a server token or
  // unreadable token information, 5 for a request that
  // PersonalizeRequestAllowed refuses or a PIN change to no PIN; else the
  // failing step's result, the writes before it staying on the token.
  [[nodiscard]] TokenResult Personalize(const PersonalizeRequest& request);
  // Replaces the contact texts (second group list) of a personalised token
  // in a session with the PIN: how the holder adds them after a first
  // personalisation without security answers, when a full personalisation
  // is no longer possible. The session's result, or the card's.
  [[nodiscard]] TokenResult WriteContactTexts(const std::string& email, const std::string& phone);
  // Carries out the request on a PIV slot of this token in a session with
  // PIN and card management key: the session's result when it is not 0,
  // else TokenCard::InstallSlotKey's.
  [[nodiscard]] TokenResult InstallSlotKey(SlotKeyRequest& request);
  // From this Master's or GrandMaster's session: 0 when target, another
  // token connected here, is registered to it (directly, or to a Master it
  // registered); 15 or the card's result when not; -2 when it cannot be
  // told (the same token on both, a card not reachable, this token no
  // Master). A session with this token's own authentications is opened;
  // its failure is returned. statusText, when given: "N/A", then, once the
  // test ran, "Not registered" for a GrandMaster target, "Currently
  // registered (<its Master's name>)" or "Not yet registered".
  [[nodiscard]] TokenResult GetRegistrationStatus(NrUsbToken& target, std::string* statusText = nullptr);

  // --- Key sets and the association exchange (key_set_session.cpp,
  // association.cpp) -----------------------------------------------------------
  // Each runs in one session with PIN, state refresh and offline unlock
  // asked (0x19) and goes on when it opened with 0, 3 or 10, so that the
  // card refuses what the missing authentications do not allow; any other
  // session result is returned before a card command.

  // A new key set owned by the token's Master group, also given to the
  // groups in order (more than 32: 8; one the token cannot give: 6).
  [[nodiscard]] TokenResult CreateKeySet(KeySet& out, const std::vector<TokenId>* groups);
  // old with the groups replaced (old and out may be the same block); the
  // protected secret stays. Without takeOwnership bytes 0-194 (magic,
  // secret, owner and configuration records) stay old's; with it this
  // token's Master group becomes the owner.
  [[nodiscard]] TokenResult UpdateKeySetGroups(const KeySet& old, KeySet& out, const std::vector<TokenId>& groups,
                                 bool takeOwnership);
  // Enciphers or deciphers length bytes with the key set's key on the token
  // (in and out may be the same memory). 17, without a session, when the
  // magic is not 0x0088A0xx; 6 when the token cannot load the key set.
  [[nodiscard]] TokenResult CipherWithKeySet(const KeySet& keySet, bool encrypt, const uint8_t* in, uint8_t* out,
                               uint32_t length, const std::array<uint8_t, 16>* iv,
                               const SecretBuffer* parameter);
  // The blob the token gives the server when it registers, for group or
  // by default its Master group. 4 for a group on a server token, 5 when
  // the blob does not fit.
  [[nodiscard]] TokenResult ExportGroupKeyBlob(GroupKeyBlob& out, const TokenId* group);

  // Answers the server's request (the same block may be given for both);
  // when block is given it is enciphered in place under the exchange's
  // key. 14 for a malformed request, 15 too little system randomness, 5 a
  // reply that does not fit or a block that cannot be enciphered, else the
  // card's result. A new request always starts the exchange afresh.
  [[nodiscard]] TokenResult CreateAssociation(const AssociationBlock& request, AssociationBlock& reply,
                                AssociationValue* block);
  // Checks the server's confirmation of the reply made last and hands out
  // the exchange's two keys (32 bytes each, when asked). 5 before any
  // request; 14 when the proof does not match (the reply stays open for the
  // right one) or the exchange is not waiting for a confirmation.
  [[nodiscard]] TokenResult RestoreAssociation(const AssociationBlock& confirmation, SecretBuffer* firstOut,
                                 SecretBuffer* secondOut);

  // --- Session authentication (session_auth.cpp) ------------------------------
  // Verifies the PIN; on success it is kept encrypted so that later
  // sessions verify it again without asking, until Logout or a failed
  // re-verification. On failure retries (when given) receives the card's
  // tries left and the cache stays as it was.
  [[nodiscard]] TokenResult VerifyPin(const SecretBuffer& pin, int* retries = nullptr);
  // The same for the answer to question n (1-3, else 6 and nothing is
  // sent), verified in its own position. An empty answer is presented as
  // the empty value (eight FF bytes) so that the card decides.
  [[nodiscard]] TokenResult VerifySecurityAnswer(const SecretBuffer& answer, int n, int* retries = nullptr);
  // The PIN's tries left, asked without presenting a value, so that asking
  // costs no try (kPinTryLimit for a PIN verified in the card's present
  // state, 0 when blocked). The session's failure or the card's.
  [[nodiscard]] TokenResult ReadPinTriesLeft(int& tries);
  // VerifyPin with the PIN a token leaves the factory with.
  [[nodiscard]] TokenResult VerifyFactoryPin();
  // Grants an offline unlock within the limits of the token's configuration
  // and counts one use on the token. 0 granted (also when already granted
  // since the last Logout, without counting); 3 refused: offline use
  // disabled, no PIN verified or the counter not writable; 4 used up: the
  // deadline reached, mode kOfflineEnd (which also uses up the allowance),
  // the maximum reached, or a counter that cannot be read or belongs to
  // another token; -2 the token information unreadable. Under the server's
  // approval (kSessionAlternate) the counter is reset to 0 instead.
  [[nodiscard]] TokenResult UseOfflineAccess(int mode);
  // PIV GENERAL AUTHENTICATE: slot numbers 0-23 become the slot's key
  // reference, higher numbers are key references. response (82) and
  // challenge (81) go out when given and come back with the card's values.
  // A 16-byte response accepted by key reference A7 is the server's
  // approval: the session gets kSessionAlternate and later sessions may ask
  // the card for it.
  [[nodiscard]] TokenResult GeneralAuthenticate(uint8_t slotOrReference, uint8_t algorithm,
                                  std::vector<uint8_t>* response,
                                  std::vector<uint8_t>* challenge);
  // Forgets the cached PIN and answers and every authentication; without an
  // open session the card is asked to forget its verifications too.
  void Logout();
  // Fills the buffer with random bytes from the token.
  [[nodiscard]] TokenResult GetRandom(std::span<uint8_t> buffer);
  // Shows the default startup disk again: 9 for a token without flash, 0
  // at once when it is shown already.
  [[nodiscard]] TokenResult ResetMassStorageMode();
  // Shows the disk of `mode` as TokenInfo::flashModeValue tells it (1 the
  // default startup disk, 2-5 partitions 1-4), so that a caller can put
  // back the mode it read: the same results as ResetMassStorageMode, and 2
  // for another mode.
  [[nodiscard]] TokenResult SetMassStorageMode(uint32_t mode);

  // Master programming, this token being the Master or GrandMaster: carries
  // out the request on `target`, another token connected here, inside a
  // session of each (this one's with PIN, alternate authentication and
  // offline unlock as far as they can be made, the target's with its cached
  // answers). -2 when a card cannot be reconnected or this token is neither
  // Master nor GrandMaster; else the session's result or that of
  // TokenCard::ApplyMasterSettings, which also updates the request.
  [[nodiscard]] TokenResult ProgramToken(ProgramTokenRequest& request, NrUsbToken& target);
  // The same programming of a token plugged in elsewhere, reached only
  // through relay (a card transport, see CardHooks): no session is opened
  // on it, so the remote token itself refuses what needs its PIN. -2 when
  // this token is neither Master nor GrandMaster, or when expectedId is not
  // null and the remote token's SELECT names another id (nothing is then
  // sent after the SELECT); else the session's, the SELECT's or
  // TokenCard::ApplyMasterSettings's result.
  [[nodiscard]] TokenResult ProgramRemoteToken(ProgramTokenRequest& request, const TokenId& expectedId,
                                               std::function<TokenResult(const uint8_t* command, uint32_t commandLength,
                                                                         uint8_t* reply, uint32_t* replyLength)>
                                                   relay);

 private:
  friend struct NrUsbTokenAccess;  // tests
  std::unique_ptr<NrUsbTokenImpl> impl_;
};

}  // namespace Norvane
