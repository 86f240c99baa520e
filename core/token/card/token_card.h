// The token library's connection to one token through PC/SC: context and
// card handle, the (nested) PC/SC transaction, reconnect after a reset,
// short command APDUs with command chaining and GET RESPONSE, the status
// word mapping, and SELECT of the token applet with its identity check.
//
//   TokenCard card;
//   if (card.ConnectToken(kTokenTypeAny, std::nullopt, false) == 0) {
//     std::vector<uint8_t> data = {...};
//     TokenResult r = card.SendCommand(0xCB, 0x3F, 0xFF, data, 65536);
//   }
//
// A TokenCard is used by one thread at a time (its owner's lock).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/token/session/association.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/card/instructions.h"
#include "core/token/card/key_records.h"
#include "core/token/card/key_references.h"
#include "core/token/card/mass_storage.h"
#include "core/token/transport/pcsc_api.h"
#include "core/token/card/piv_slots.h"
#include "core/token/programming/program_token_request.h"
#include "core/token/card/slot_key_request.h"
#include "core/token/card/token_result.h"
#include "core/token/card/token_settings.h"
#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane {

// 0 -> kTokenOk, SCARD_E_SHARING_VIOLATION -> kTokenInUse, anything else ->
// kTokenPcscFailure.
[[nodiscard]] TokenResult PcscResultToTokenResult(LONG pcscResult);

// True when a == b, when either is "any" (0), or when one is "Master or
// GrandMaster" (1) and the other a GrandMaster (2) or Master (3).
bool TokenTypeMatches(TokenType a, TokenType b);


// Wait flag of a keep-alive thread: its owner sets it and the thread ends
// at once instead of finishing its sleep.
class KeepAliveStop {
 public:
  void Stop();
  // Waits up to `interval`; true when stopped.
  bool WaitFor(std::chrono::milliseconds interval);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

inline constexpr std::chrono::milliseconds kKeepAliveInterval{4000};
inline constexpr unsigned kKeepAliveMaxCalls = 75;

// Keeps a card connection in use while its owner works elsewhere: waits
// `interval`, then SCardStatus on the handle, while it succeeds, at most
// maxCalls times (about five minutes by default), or until stopped.
// Works on its own copy of the handle. Returns 0.
uint32_t CardKeepAliveThread(SCARDHANDLE card, PcscApi& pcsc, KeepAliveStop& stop,
                             std::chrono::milliseconds interval = kKeepAliveInterval,
                             unsigned maxCalls = kKeepAliveMaxCalls);

// Runs CardKeepAliveThread on a thread of its own; the destructor stops and
// joins it, so the handle is never touched after its owner lets go of it.
class CardKeepAlive {
 public:
  CardKeepAlive(SCARDHANDLE card, PcscApi& pcsc,
                std::chrono::milliseconds interval = kKeepAliveInterval,
                unsigned maxCalls = kKeepAliveMaxCalls);
  ~CardKeepAlive();
  CardKeepAlive(const CardKeepAlive&) = delete;
  CardKeepAlive& operator=(const CardKeepAlive&) = delete;

 private:
  KeepAliveStop stop_;
  std::thread thread_;
};

// The seams where the remote relay, the secure channel and tests take over
// a card's traffic, set together through TokenCard::SetHooks. An empty hook
// leaves the card's own step.
struct CardHooks {
  // Called instead of SCardTransmit for each APDU. replyLength: in the
  // reply buffer's capacity, out the bytes placed. Returns 0 when a reply
  // was placed, else a TokenResult passed on. The command and reply
  // buffers may be the same memory. Called with no buffers for a reset of
  // the security state on the far side.
  std::function<TokenResult(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                            uint32_t* replyLength)>
      transport;
  // The secure channel's two steps, used by ExchangeApdu while the channel
  // is open: wrap turns a plain APDU (header and data) into the envelope's
  // data; unwrap turns a GET RESPONSE reply into plain data and status word.
  std::function<TokenResult(std::vector<uint8_t>& apdu)> wrap;
  std::function<TokenResult(std::vector<uint8_t>& reply)> unwrap;
};

class TokenCard {
 public:
  // Unconnected; the first one in the process initialises the crypto library.
  TokenCard();
  // As above, on another PC/SC layer (tests).
  explicit TokenCard(PcscApi& pcsc);
  // Stops a keep-alive, empties the cache, disconnects and releases.
  ~TokenCard();
  TokenCard(const TokenCard&) = delete;
  TokenCard& operator=(const TokenCard&) = delete;

  // Connects to the reader at `index` of the PC/SC reader list. kTokenOk whenever
  // the reader exists, also when it holds no card (card stays 0 and the
  // next card command fails); kTokenPcscFailure past the last reader.
  [[nodiscard]] TokenResult ConnectReader(int index, bool exclusive);
  // Connects to the first reader at or after index whose card answers the
  // SELECT; index is left at that reader.
  [[nodiscard]] TokenResult ReadConnectedToken(unsigned& index, bool exclusive);
  // Connects to `wanted`, or to the first token whose type passes `filter`.
  [[nodiscard]] TokenResult ConnectToken(TokenType filter, const std::optional<TokenId>& wanted, bool exclusive);
  // Leaves the card (resets it with resetCard, which ends every verified
  // state on it), releases the context; returns the release result.
  [[nodiscard]] TokenResult Disconnect(bool resetCard = false);

  // Nested PC/SC transaction; none is taken in exclusive mode. Held for a
  // scope through CardTransactionGuard.
  [[nodiscard]] TokenResult BeginTransaction();
  [[nodiscard]] TokenResult EndTransaction();
  // Resets the card and restores a held transaction.
  [[nodiscard]] TokenResult Reconnect();
  // One SCardTransmit; replyLength in: capacity, out: bytes received.
  [[nodiscard]] TokenResult Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                       uint32_t& replyLength);
  // One APDU: header and data, no Le byte. The reply includes SW1 SW2.
  [[nodiscard]] TokenResult ExchangeApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3,
                           uint8_t dataLength, const uint8_t* data, std::vector<uint8_t>& reply);
  // A whole command in its own transaction: data holds the command data on
  // entry and the reply data (no status word) on return. Long data is
  // chained, long replies fetched with GET RESPONSE up to maxReply bytes.
  [[nodiscard]] TokenResult SendCommand(uint8_t ins, uint8_t p1, uint8_t p2, std::vector<uint8_t>& data,
                          uint32_t maxReply);
  // Maps the final status word; stores retriesLeft on 63xx.
  [[nodiscard]] TokenResult StatusWordToResult(uint16_t statusWord);
  // SELECT of the token applet; learns model, firmware and tokenId.
  [[nodiscard]] TokenResult SelectApplet();

  // Starts keeping the current card connection alive (see CardKeepAlive)
  // until the card is let go or the TokenCard ends. kTokenPcscFailure without a card.
  [[nodiscard]] TokenResult StartKeepAlive();

  // Zeroes and drops every cached data object.
  void ClearDataObjectCache();

  // Replaces all hooks at once (see CardHooks); connecting to a reader
  // drops the transport hook, the secure channel sets and drops its steps.
  void SetHooks(CardHooks hooks) { hooks_ = std::move(hooks); }
  const CardHooks& hooks() const { return hooks_; }

  // --- Data objects (data_objects.cpp) ---------------------------------------
  // While the secure channel is open (channelMode != 0) objects read or
  // written are cached (never kTagIdentity): repeated reads and writes of an
  // unchanged value cost no card command.
  // The object's value; on failure value is unchanged. kTokenStatusWord when the reply
  // holds no 53 record.
  [[nodiscard]] TokenResult GetData(uint32_t tag, std::vector<uint8_t>& value);
  // A refused write leaves no cached value; writing kTagIdentity selects
  // the applet again and returns that result.
  [[nodiscard]] TokenResult PutData(uint32_t tag, const std::vector<uint8_t>& value);
  // Records a value in the cache (only while the channel is open); true
  // when the cache already held exactly this value.
  bool CacheDataObject(uint32_t tag, const std::vector<uint8_t>& value);
  // Objects that hold text: one byte per character.
  [[nodiscard]] TokenResult GetDataString(uint32_t tag, std::string& text);
  [[nodiscard]] TokenResult PutDataString(uint32_t tag, const std::string& text);
  // The defaults (present 0) when the object cannot be read.
  TokenConfig ReadTokenConfig();
  // The record, or the defaults when the token holds none (kTokenOk then);
  // any other failure is returned, with config left at the defaults.
  [[nodiscard]] TokenResult LoadTokenConfig(TokenConfig& config);
  // Writes the whole record; with checkOnly only checks its size: kTokenOk when
  // it encodes to under kTokenConfigLimit bytes, else kTokenNoMemory.
  [[nodiscard]] TokenResult WriteTokenConfig(const TokenConfig& config, bool checkOnly);
  // The type numbers and the name to show: from the record's first fields
  // when readable, else 0, 1 and the name derived from role, model and ATR.
  void ReadTypeName(uint32_t& typeFlags, uint8_t& typeCode, std::string& name);
  // The id the token's keys were issued under (its own id when the token
  // holds none). Valid as long as the card.
  // When the read fails, the token's own id without caching it.
  const TokenId* GetMasterId();
  // As GetMasterId, with a failed read (other than an absent object) returned.
  [[nodiscard]] TokenResult LoadMasterId(TokenId& id);
  // A server token, or a token with a non-empty description.
  bool IsPersonalized();
  // When the PIN was set, seconds since 1970; trailing zero bytes are not stored.
  [[nodiscard]] TokenResult WritePersonalizedTime(uint64_t time);
  [[nodiscard]] TokenResult ReadPersonalizedTime(uint64_t& time);
  // Whether the CHUID is issued and, when deep, any certificate object holds data.
  bool HasPivObjects(bool deep);

  // --- Key references (key_references.cpp) ---------------------------------
  // Verification state lives on the card until ResetSecurityState or a
  // card reset. Wrong values give kTokenVerifyFailed with retriesLeft, a blocked
  // reference kTokenMethodBlocked.
  // Values under 8 bytes are padded with FF to 8; longer ones sent as they are.
  [[nodiscard]] TokenResult Verify(uint8_t reference, std::span<const uint8_t> value);
  [[nodiscard]] TokenResult VerifyUserPin(const SecretBuffer& pin);
  // Each non-empty answer in turn; the first failure is returned.
  [[nodiscard]] TokenResult VerifySecurityAnswers(const SecretBuffer& answer1, const SecretBuffer& answer2,
                                    const SecretBuffer& answer3);
  // Presents the built-in offline-unlock value (setting token.offline_unlock_value).
  [[nodiscard]] TokenResult VerifyOfflineKey();
  // True when verified, or not verified with tries left.
  bool IsVerified(uint8_t reference);
  // The tries left of a reference, asked by VERIFY without data, so that
  // asking costs none: kPinTryLimit when it is verified, 0 when blocked.
  // Other results are the card's, tries then untouched.
  [[nodiscard]] TokenResult ReadTriesLeft(uint8_t reference, int& tries);
  // kAuth* bits, from the token's state command (firmware 114 on) or from
  // VERIFY probes.
  uint8_t GetAuthState();
  [[nodiscard]] TokenResult ResetSecurityState();
  // CHANGE REFERENCE DATA as given; P1 0xFF sets a value without the old one.
  [[nodiscard]] TokenResult ChangeReferenceData(uint8_t reference, uint8_t p1, std::span<const uint8_t> data);
  // Sets a PIN or answer without the old value; a PIN over kMaxPinBytes
  // gives kTokenPinTooLong and nothing is sent.
  [[nodiscard]] TokenResult SetReferenceData(uint8_t reference, const SecretBuffer& value);
  // Either PIN over kMaxPinBytes gives kTokenPinTooLong and nothing is sent.
  [[nodiscard]] TokenResult ChangePin(const SecretBuffer& oldPin, const SecretBuffer& newPin);
  // 3DES single authentication with the built-in card management key
  // (setting token.card_management_key); kTokenWrongData when it cannot be made.
  [[nodiscard]] TokenResult AuthenticateManagementKey();
  // PIN, questions and answers, description, in that order; stops at the
  // first failure without undoing earlier writes.
  [[nodiscard]] TokenResult WritePersonalization(const PersonalizationData& data);
  // The offline-use counter (setting token.offline_counter_key); -1 when
  // unreadable or not this token's.
  int32_t ReadOfflineUseCount();
  [[nodiscard]] TokenResult WriteOfflineUseCount(uint32_t count);
  // PIV GENERAL AUTHENTICATE with 7C{80 witness, 81 challenge, 82 response},
  // each when given (empty asks the card for it); given items are replaced
  // by the reply's.
  [[nodiscard]] TokenResult GeneralAuthenticate(uint8_t algorithm, uint8_t reference,
                                  std::vector<uint8_t>* response, std::vector<uint8_t>* challenge,
                                  std::vector<uint8_t>* witness);
  // Appends `length` random bytes from the token.
  [[nodiscard]] TokenResult GetRandom(std::vector<uint8_t>& out, uint32_t length);

  // --- Key records and key sets (key_records.cpp) -----------------------------
  // Wrapped keys stay opaque; kTokenStatusWord on a reply without the
  // expected records.
  // The record of `group`: its TokenId and the wrapped key the card gives.
  // With second, the card's second wrapped key too, as 00 00 00 00 08 and
  // the 48 bytes.
  [[nodiscard]] TokenResult GetGroupKey(const TokenId& group, KeyRecordBytes& record, uint8_t p1, uint8_t p2,
                          KeyRecordBytes* second = nullptr);
  // Loads a record into the card; extra names a further TokenId (83).
  [[nodiscard]] TokenResult PutGroupKey(const KeyRecordBytes& record, uint8_t p1, const TokenId* extra = nullptr);
  // Has the card wrap a 32-byte value (kTokenWrongData for another length).
  [[nodiscard]] TokenResult WrapKey(WrappedKey& out, std::span<const uint8_t> in);
  // Enciphers or deciphers `length` bytes with the loaded key set's key, in
  // commands of kKeySetCipherChunk bytes inside one transaction; only the
  // first carries iv (16 bytes) and parameter (32 bytes). in and out may
  // be the same memory.
  [[nodiscard]] TokenResult KeySetCipher(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length,
                           const std::array<uint8_t, 16>* iv, const SecretBuffer* parameter);
  // A new key set in out: owner record (ownerP2 1 a new key, 0 the loaded
  // one), the groups' records (more than 32: kTokenNoMemory; a group the card cannot
  // give: 6), the configuration's records and 32 random bytes as secret.
  [[nodiscard]] TokenResult BuildKeySet(KeySet& out, const std::vector<TokenId>* groups, uint8_t ownerP2);
  // Loads the key set's key through the owner record, a group record or
  // the Master chain; kTokenDataNotFound for a wrong magic or when no record
  // loads.
  [[nodiscard]] TokenResult LoadKeySet(const KeySet& keySet);

  // --- Group key export and the association exchange (key_set_session.cpp,
  // association.cpp) -----------------------------------------------------------
  // Both open the secure channel (kSessionChannel) for the call when it is closed.
  // The group key blob's record: 64{08 the group's record, 09 the second
  // record, 0A the token's wrap of the record's first 32 bytes}; group
  // defaults to the master id.
  [[nodiscard]] TokenResult ExportGroupKeys(std::vector<uint8_t>& out, const TokenId* group);
  // One step of the association exchange. With start the record begins
  // afresh and message, a request, becomes the reply (kTokenOk). Without
  // start message is a confirmation: kTokenAssociationConfirmed when it
  // holds the expected proof (message emptied). kTokenAssociationFailed for
  // a malformed message, another proof or a step out of turn, kTokenNoRandom
  // when the system gives too little randomness, else the card's
  // result; a failure leaves the state as it was.
  [[nodiscard]] TokenResult RunAssociation(AssociationRecord& record, std::vector<uint8_t>& message, bool start);
  // 32 bytes through AES-256-ECB under key, or, without a key, deciphered
  // by the token with its association key (reference A1).
  // kTokenAssociationFailed when the cipher fails or the token's reply is
  // not 32 bytes, else the card's result.
  [[nodiscard]] TokenResult AssociationCrypt(bool encrypt, std::span<const uint8_t> in, SecretBuffer& out,
                               const SecretBuffer* key);

  // --- Secure channel (secure_channel.cpp) ------------------------------------
  // Opens the channel: mode 1 with the card's channel key (opened with the
  // bootstrap key of the settings, or keyOverride), mode 2 through peer.
  // Already open: kTokenOk without a peer, kTokenWrongData with one.
  [[nodiscard]] TokenResult OpenSecureChannel(TokenCard* peer, int channelType,
                                const SecretBuffer* keyOverride = nullptr);
  // Closes it: mode 0, key wiped, peer forgotten, cache emptied.
  void CloseSecureChannel();
  // A plain APDU (header and data) becomes the 56 record for the envelope.
  [[nodiscard]] TokenResult WrapCommand(std::vector<uint8_t>& apdu);
  // A wrapped GET RESPONSE reply (IV, data, SW1 SW2) becomes data and SW1 SW2.
  [[nodiscard]] TokenResult UnwrapResponse(std::vector<uint8_t>& reply);
  // Has the peer card wrap (true) or unwrap (false) a block.
  [[nodiscard]] TokenResult PeerWrap(bool wrap, std::vector<uint8_t>& bytes);
  // Moves the key under keyId from this card into peer through peer's channel.
  [[nodiscard]] TokenResult TransferKeyToPeer(TokenCard& peer, const TokenId& keyId, uint8_t p1, uint8_t p2);

  // --- Registration test (personalization.cpp) --------------------------------
  // Whether this token is registered to master (or to a Master that master
  // registered): master loads the token's Master records and relays this
  // token's registered channel. kTokenOk when that channel opens,
  // kTokenNotRegistered when it does
  // not, else the failing load's result. Both channels are closed after.
  [[nodiscard]] TokenResult CheckRegistration(TokenCard& master);

  // --- Groups (groups.cpp) ---------------------------------------------------
  // The first list (5FC507) or the second (5FC508, the names and flags
  // edited on the token); an empty list with present 0 when unreadable.
  GroupList ReadGroupList(bool second);
  // As LoadTokenConfig: an absent list reads as empty, other failures return.
  [[nodiscard]] TokenResult LoadGroupList(bool second, GroupList& list);
  // With checkOnly only checks the size: kTokenOk when it encodes to under
  // kGroupListLimit bytes, else kTokenNoMemory; nothing is sent.
  [[nodiscard]] TokenResult WriteGroupList(const GroupList& list, bool second, bool checkOnly);
  // The token's groups, sorted by name: the configuration's, then the
  // first list's of other ids, then, with includeSecond, the second list's
  // names merged in (UpdateGroupEntry). Unnamed ones only with
  // includeUnnamed. Returns the count.
  size_t CollectGroups(std::vector<GroupEntry>& groups, bool includeUnnamed, bool includeSecond);
  // Rewrites the second list's entries with the edited groups whose name or
  // flag differs from the configuration and first list; its texts stay.
  [[nodiscard]] TokenResult UpdateGroupNames(const std::vector<GroupEntry>& edited);
  // kTokenDataNotFound when the object is not 79 { 80 (3339 bytes) }.
  [[nodiscard]] TokenResult ReadMasterRecord(MasterRecordBytes& record);
  [[nodiscard]] TokenResult WriteMasterRecord(const MasterRecordBytes& record);

  // --- Mass storage (mass_storage.cpp) ---------------------------------------
  // A token without flash answers these commands with an error status.
  // 1 shows the default startup disk, 2-5 partitions 1-4; other modes kTokenNotFound.
  [[nodiscard]] TokenResult SetMassStorageMode(uint32_t mode);
  [[nodiscard]] TokenResult SetMassStoragePartition(uint8_t partition);
  // The partition shown (0 the default disk) and total->totalBlocks (the
  // token's count less 129 when above 129); kTokenWrongData for an incomplete reply.
  [[nodiscard]] TokenResult GetMassStorageStatus(uint8_t* current, MassStorageState* total);
  // Empty when the layout cannot be read.
  std::vector<MassStoragePartition> ReadMassStorageLayout();
  // With encoded, only encodes into it. Otherwise writes the layout and,
  // from firmware 119, names the devices (not checked).
  [[nodiscard]] TokenResult WriteMassStorageLayout(const std::vector<MassStoragePartition>& partitions,
                                     std::vector<uint8_t>* encoded);
  // Status and layout as one state (all zero without a status); custom is
  // set when partition 1 does not start at block 0.
  MassStorageState GetMassStorageState(bool* custom = nullptr);
  // A new layout from state's startup size and modes behind reservedBlocks;
  // state takes the total and the rounded startup size. kTokenNoMemory when the startup
  // disk does not fit.
  [[nodiscard]] TokenResult CreateMassStorageLayout(MassStorageState& state, uint32_t reservedBlocks);
  // Sets the modes of partitions 2-4 in the stored layout; kTokenNotFound without one.
  [[nodiscard]] TokenResult UpdateMassStorageModes(const MassStorageState& state);
  // Replaces the older default layout by the current one; anything else
  // stays as it is.
  [[nodiscard]] TokenResult UpgradeMassStorageLayout();

  // --- Master programming (master_programming.cpp, key_transfers.cpp) --------
  // Called on the target card with the Master's (or GrandMaster's) card.
  // Each stops at its first failure and returns it; nothing already written
  // to the target is undone.
  // Carries out a programming request. Holds a transaction on master for
  // the whole run and keeps master's card alive; the target's commands run
  // through master's channel. Writes back to the request the securityFlags,
  // offlineDeadline and maxOfflineUses it applied.
  [[nodiscard]] TokenResult ApplyMasterSettings(TokenCard& master, ProgramTokenRequest& request);
  // Opens master's own channel and then this card's channel through
  // master: channelType 3 for a token whose relayed-channel key master can
  // derive, 4 for any token. kProgramNoRelayedChannel unless both channels are
  // then open as
  // asked. The caller holds a transaction on both and closes both channels
  // afterwards, whatever it returns (CardTransactionGuard with closeChannel).
  [[nodiscard]] TokenResult OpenRelayedChannel(TokenCard& master, int channelType);
  // The key transfers of a run. flags are the access flags the token's
  // identity keys get (securityFlags).
  [[nodiscard]] TokenResult RegisterToMaster(TokenCard& master, uint8_t flags);
  // kTokenWrongData when the source records have the wrong size for the
  // source's role.
  [[nodiscard]] TokenResult DuplicateFromSource(TokenCard& master, const ProgramTokenRequest& request,
                                  uint8_t flags);
  [[nodiscard]] TokenResult ClearRegistration(TokenCard& master);
  // Gives the listed groups whose keys master holds; with replaceGroups
  // first deletes the others (kTokenNoMemory over kMaxTokenGroups).
  // kTokenDataNotFound when a group could
  // not be given (for a registration also one that nobody holds), after
  // writing what could.
  [[nodiscard]] TokenResult ApplyGroups(TokenCard& master, const std::vector<GroupEntry>& groups,
                          bool replaceGroups, bool notRegistration);
  // Adds groups to a token registered to another Master; config is its
  // configuration as read (-2 when not present).
  [[nodiscard]] TokenResult AddForeignGroups(TokenCard& master, const std::vector<GroupEntry>& groups,
                               const TokenConfig& config);
  // Gives the token's identity keys again with new access flags.
  [[nodiscard]] TokenResult ReissueKeys(TokenCard& master, uint8_t flags);
  // Empties PIN, description, questions, answers and contact texts; a
  // token that refuses the PIN reset (from firmware 144) is re-keyed first.
  // config: the token's configuration, read again when not present.
  [[nodiscard]] TokenResult ResetPersonalization(TokenCard& master, const TokenConfig& config);
  // Checks that master can load every key the token holds (skipped from
  // firmware 144 while the token's PIN is not verified).
  [[nodiscard]] TokenResult VerifyProgrammedKeys(TokenCard& master);

  // --- PIV slots (piv_slots.cpp) ---------------------------------------------
  // The card demands the management key for these; the caller's session
  // authenticates it. A failing card step returns its result and leaves the
  // steps before it done.
  // Carries out request.action on request.slot: kTokenDataNotFound slot
  // out of range for the firmware, kTokenWrongData key parts of the wrong
  // size or missing (ECC below firmware 112), kTokenIncorrectP1P2
  // unsupported algorithm or size, kTokenNotSupported unknown action or no
  // GUID, kTokenStatusWord malformed generate reply. A generated public key comes back in
  // the request (modulus and publicExponent, or primeP/primeQ as x and y).
  // Storing or removing rewrites the CCC and the CHUID with a new GUID.
  [[nodiscard]] TokenResult InstallSlotKey(SlotKeyRequest& request);
  // Imports an RSA key: the CRT block when every CRT part is given (from
  // firmware 112), else ImportKeyParts. Absent parts are empty spans.
  [[nodiscard]] TokenResult ImportSlotKey(uint8_t reference, uint32_t bits, uint32_t publicExponent,
                            std::span<const uint8_t> modulus, std::span<const uint8_t> primeP,
                            std::span<const uint8_t> primeQ, std::span<const uint8_t> exponentP,
                            std::span<const uint8_t> exponentQ, std::span<const uint8_t> coefficient,
                            std::span<const uint8_t> privateExponent);
  // Imports e, d and n: 1024 bits only below firmware 112.
  [[nodiscard]] TokenResult ImportKeyParts(uint8_t reference, uint32_t bits, uint32_t publicExponent,
                             std::span<const uint8_t> modulus,
                             std::span<const uint8_t> privateExponent);
  // The CCC for this token (setting token.ccc_card_id_prefix) and the
  // CHUID (setting token.chuid_fasc_n); kTokenWrongData when the setting is
  // unreadable.
  [[nodiscard]] TokenResult WriteCardCapabilityContainer();
  [[nodiscard]] TokenResult WriteChuid(const Guid& guid);

  SCARDHANDLE card = 0;
  int32_t transactionDepth = 0;  // see HoldReader
  int32_t shareMode = 2;  // 1 exclusive, 2 shared
  bool freshTransaction = false;  // allows a reconnect-and-retry on a reset
  uint8_t model = 0;
  uint32_t firmwareVersion = 0;
  TokenId tokenId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  TokenId masterId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t retriesLeft = 0;
  SecretBuffer channelKeys{32};  // the channel key in mode 1
  TokenCard* peer = nullptr;     // not owned; the channel runs through it in mode 2
  int32_t channelMode = 0;       // 0 closed, 1 own key, 2 through the peer
  std::map<uint32_t, std::vector<uint8_t>> dataObjectCache;

 private:
  // Leaves a held card (stopping its keep-alive first).
  void DropCard(bool resetCard = false);
  // The readers whose card some TokenCard of this process holds in a
  // transaction: a scan for tokens passes them by rather than waiting on
  // itself (another handle of this process would never let go).
  void HoldReader(bool held);
  static bool ReaderHeldHere(const std::string& name);
  std::string readerName_;
  bool readerHeld_ = false;
  [[nodiscard]] TokenResult SendApdu(const std::vector<uint8_t>& command, uint32_t offered,
                       std::vector<uint8_t>& reply);

  PcscApi& pcsc_;
  SCARDCONTEXT context = 0;
  DWORD activeProtocol = 0;  // SCARD_PROTOCOL_T0 selects the T=0 header
  std::unique_ptr<CardKeepAlive> keepAlive_;
  CardHooks hooks_;
};

}  // namespace Norvane
