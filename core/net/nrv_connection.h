// The client's handle on the management and vault server: one session, its
// lock, and the caller's message sink and cancel check.
//
// Whole operations (SignOut and the logins and server operations built on
// this class) take the session lock; Connect, OpenChannel, Disconnect,
// InstallSessionKeys, the record layer and the request layer run under a
// hold that their caller has taken.
//
// Channel: plain TCP with the client's key handshake (both directions then
// keyed with AES-GCM, the message counters as nonces), or TLS when the
// server does not answer the handshake (plain records inside TLS until
// session keys are installed, then an AES-CTR stream).
//
// Results: 0; 31 cipher or record failure, malformed reply; 87 a record
// longer than 1 MiB; 1460 connect or receive failure; 2250 send failure or
// no channel; 0x8010006E a server text was shown for a failed request; a
// server's own status code.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/cancel_check.h"
#include "core/net/management_policy.h"
#include "core/net/histories.h"
#include "core/net/proxy_info.h"
#include "core/net/remote_management.h"
#include "core/net/server_messages.h"
#include "core/net/server_session.h"
#include "core/net/soft_token_store.h"
#include "core/net/token_login.h"
#include "core/net/vault_accounts.h"
#include "core/net/vault_files.h"
#include "core/net/vault_items.h"
#include "core/token/codec/tlv.h"
#include "platform/busy_lock.h"

namespace Norvane {

class NrUsbToken;
struct SlotKeyRequest;

// The longest message value a peer may announce.
inline constexpr uint32_t kMaxMessageValue = 0x100000;
// The wait for the rest of a record once it has begun, and for the
// server's answer to the key handshake.
inline constexpr uint32_t kRecordRestTimeoutMs = 10000;
// The 32 bytes shared with the server that turn the handshake randoms into
// the first channel keys.
inline constexpr std::string_view kChannelBootstrapKeySetting = "net.channel_bootstrap_key";

class NrvConnection {
 public:
  // Set by the owner directly; null when none.
  MessageSink* messageSink = nullptr;
  CancelCheck* cancelCheck = nullptr;
  // The wait for a vault file message's reply (tests shorten it).
  uint32_t fileReplyTimeoutMs = kFileReplyTimeoutMs;
  // What one listing may take (tests lower it).
  FileListLimits fileListLimits;
  std::unique_ptr<ServerSession> session;
  std::unique_ptr<BusyLock> sessionLock;

  // Runs the cipher self tests; a failure only flags the session.
  NrvConnection() : NrvConnection(nullptr) {}
  // With a connection to clone: its current session's soft-token credential
  // and login block, not connected (the vault file system connects to the
  // home server on first use). The source is read without its lock.
  explicit NrvConnection(const NrvConnection* cloneFrom);
  ~NrvConnection();
  NrvConnection(const NrvConnection&) = delete;
  NrvConnection& operator=(const NrvConnection&) = delete;

  // Wipes the cached soft-token credential and disconnects; 0. Takes the lock.
  [[nodiscard]] uint32_t SignOut();
  // A copy of the session's login state (connected, logged in, home server,
  // open vault), read under the lock.
  SessionLoginState LoginSnapshot();

  // Disconnects, looks up the proxy and opens the channel (once more
  // directly when the proxied attempt fails); remembers the home server.
  // 0 or 1460.
  [[nodiscard]] uint32_t Connect(std::string_view host, int port, uint32_t timeoutMs);
  // TCP with the key handshake, else TLS; 0 or the connection's code.
  [[nodiscard]] uint32_t OpenChannel(const ProxyInfo& proxy, std::string_view host, int port, uint32_t timeoutMs);
  // Resets the session: vault state, identity, channel; the home server
  // and the current vault stay. 0.
  [[nodiscard]] uint32_t Disconnect();
  // Installs per-direction keys for the channel kind and restarts the
  // counters; 0 or 31.
  [[nodiscard]] uint32_t InstallSessionKeys(std::span<const uint8_t, 32> receiveKey, std::span<const uint8_t, 32> sendKey);

  // Frames and sends one message; an empty one sends nothing. 0, 31 or
  // 2250 (a keyed channel is then closed).
  [[nodiscard]] uint32_t SendMessage(std::span<const uint8_t> message);
  // Reads one whole message; the time-out governs the wait for it to begin.
  // 0, 31, 87 or the connection's code. The output is empty on failure.
  [[nodiscard]] uint32_t ReceiveMessage(std::vector<uint8_t>& out, uint32_t firstBytesTimeoutMs);

  // Sends the writer's wrapped element and leaves the reply element in the
  // writer (at its start, no headroom), whatever the result. An empty
  // writer sends nothing and gives 0. Result as ReceiveReply, or the
  // send's code.
  [[nodiscard]] uint32_t SendRequest(TlvWriter& writer, uint32_t replyTimeoutMs);
  // SendMessage then ReceiveReply; an empty request sends nothing and gives 0.
  [[nodiscard]] uint32_t Exchange(std::span<const uint8_t> request, std::vector<uint8_t>& reply, uint32_t replyTimeoutMs);
  // Receives and checks one reply: the status, 0x8010006E when a server
  // text went to the message sink for a failed request, 31 for a malformed
  // reply (the session stays), 1460 when none could be read (the session is
  // disconnected), 2250 without a channel. The caller compares the tag.
  [[nodiscard]] uint32_t ReceiveReply(std::vector<uint8_t>& out, uint32_t timeoutMs);
  // The same; without report the server's text goes nowhere.
  [[nodiscard]] uint32_t ReceiveReply(std::vector<uint8_t>& out, uint32_t timeoutMs, bool report);
  // The checks of ReceiveReply on a reply already received.
  [[nodiscard]] uint32_t CheckReply(const std::vector<uint8_t>& reply, bool report);

  // --- Two sessions (vault file system) ------------------------------------
  // Switches to the alternate session, made as an unconnected copy of the
  // current login when there is none or it has lost its channel. The
  // session left behind keeps its channel, vault and open files. No lock of
  // its own.
  void ResetSession();
  // Removes (or leaves) a vault, group, token association or policy by its
  // id text. Leaving a token or policy gives 50. Takes the lock.
  [[nodiscard]] uint32_t RemoveItem(std::string_view idText, bool leave);

  // --- Vault file messages (vault_files.cpp) --------------------------------
  // Results: 0; 5 an encrypted vault without an account id; 31 a malformed
  // reply, a reply field missing or of the wrong size, a wrong sequence; 87
  // a block over 4096 bytes; 123 a name with "*" (encrypted vaults), a
  // component "." or ".." or too long; 1460, 2250 and 0x8010006E as
  // ReceiveReply; else the server's status. The caller holds the lock.

  // The path as the server stores it: '\' separated, the components of an
  // encrypted vault enciphered.
  [[nodiscard]] uint32_t EncryptVaultPath(std::string& out, std::string_view path);
  // One entry per call: 0 with an entry, 18 at the end, 8 beyond the
  // listing limits. Only the outputs given are asked for. The cursor stays
  // with the caller between calls.
  [[nodiscard]] uint32_t ListFiles(std::string_view wirePath, bool* isFolder, uint64_t* size, uint64_t* time,
                                   uint32_t* attributes, std::string* name, FileListCursor& cursor, bool recursive);
  // Over TLS a time goes in a second request after the rest. With a key
  // buffer the wrapped 32-byte file key of the reply lands there.
  [[nodiscard]] uint32_t SetFileInfo(std::string_view wirePath, std::optional<uint8_t> deny,
                                     std::optional<uint8_t> access, std::optional<uint64_t> size,
                                     std::optional<uint64_t> time, std::optional<uint32_t> attributes,
                                     SecretBuffer* key);
  // 183 when it exists.
  [[nodiscard]] uint32_t CreateFile(std::string_view wirePath, bool folder);
  // targetVault: the target's item code value when it is another vault;
  // workingCopy (with copy): a copy that keeps the source's file key.
  [[nodiscard]] uint32_t MoveFile(std::string_view sourceWirePath, std::string_view targetWirePath, bool replace,
                                  bool copy, std::optional<uint64_t> targetVault, bool workingCopy = false);
  // Sends without waiting; sequence 0: none.
  [[nodiscard]] uint32_t SendReadRequest(std::string_view wirePath, uint64_t offset, uint64_t length,
                                         uint32_t sequence);
  // 0 or 234 (more replies follow) with data pointing into reply.
  [[nodiscard]] uint32_t ReceiveReadReply(std::vector<uint8_t>& reply, const uint8_t*& data, uint32_t& length,
                                          uint32_t sequence);
  // data null: the announcement of a streamed write of `length` bytes.
  [[nodiscard]] uint32_t SendWriteRequest(std::string_view wirePath, uint64_t offset, uint64_t length,
                                          const uint8_t* data, uint32_t sequence);
  // One data message of a streamed write.
  [[nodiscard]] uint32_t SendWriteData(uint32_t sequence, const uint8_t* data, uint32_t length);
  [[nodiscard]] uint32_t ReceiveWriteAck(uint32_t* count, uint32_t sequence);

  // --- Token login and registration (token_login.cpp) ---------------------
  // Results: 0; 5 token authentication missing, token not connected, group
  // not found, key blob or association failure; 31 self-test failure,
  // unexpected association result, key agreement failure; 87 malformed
  // session code, server address or reply; 1460 connect; 0x8010006E a
  // message went to the sink (or the token reported 16); else the server's
  // status (2: it does not know the identity).

  // MSG_HELLO; the redirect the server names (may be empty).
  [[nodiscard]] uint32_t Hello(const TokenId& id, std::string& redirect);
  // Hello, and when redirected connect there (home server kept) and say
  // hello again; a second redirect is not followed.
  [[nodiscard]] uint32_t ConnectHomeServer(const TokenId& id);
  // ECDH with the server's key, then new channel keys.
  [[nodiscard]] uint32_t AgreeChannelKey();
  [[nodiscard]] uint32_t RequestChallenge(const TokenId& identity, ChallengeBuffer& buffer);
  // buffer in: the token's answer; out: the server's reply. flag, when
  // given: 1, or field 33 of the reply.
  [[nodiscard]] uint32_t SendChallengeResponse(ChallengeBuffer& buffer, std::string_view sessionCode, bool* flag,
                                               const SessionValue* sessionValue);
  // Logs the token in as identity (null: its master id). Runs under the
  // caller's hold of the session lock.
  [[nodiscard]] uint32_t LoginToken(NrUsbToken& token, const TokenId* identity, std::string_view sessionCode,
                                    bool followHomeServer);
  // LoginToken under the session lock, following the home server.
  [[nodiscard]] uint32_t LoginTokenLocked(NrUsbToken& token, const TokenId* identity, std::string_view sessionCode);
  [[nodiscard]] uint32_t RegisterToken(NrUsbToken& token, const TokenId& identity);
  [[nodiscard]] uint32_t SendRegistration(const TokenRegistration& registration);
  [[nodiscard]] uint32_t RequestTokenAuthentication(const TokenId& id, std::span<const uint8_t> data,
                                                    std::vector<uint8_t>& out);
  // The server answers a challenge of the token (its approval).
  [[nodiscard]] uint32_t ServerAuthenticateToken(NrUsbToken& token);

  // --- Vault accounts and vault names (vault_accounts.cpp) -----------------
  // The server names the vault from the session. Results: 0; 5 the token
  // could not make, rebuild or open the key set, a path component did not
  // decrypt; 31 a reply without its container, random bytes or the
  // account-id cipher failed, over 32 groups; 50 a vault of kind 2; 156 no
  // account yet; 183 a label shaped like an item code or id; else a
  // request's code. Caller holds the lock unless said otherwise.

  // Reads the account: keySetLength in: the buffer's size, out: the bytes
  // read (a longer key set is cut). entries and kind when given. The
  // reply's status (156 still fills the kind).
  [[nodiscard]] uint32_t GetVaultAccount(uint64_t& encryptedId, std::span<uint8_t> keySet, size_t& keySetLength,
                                         std::vector<VaultPrivilegeEntry>* entries, uint8_t* kind);
  [[nodiscard]] uint32_t SetVaultAccount(uint64_t previousId, uint64_t accountId, uint64_t encryptedId,
                                         std::span<const uint8_t> keySet,
                                         const std::vector<VaultPrivilegeEntry>* entries);
  // A share for the token's master id, or an encrypted vault whose key the
  // session then holds.
  [[nodiscard]] uint32_t CreateVaultAccount(NrUsbToken& token, bool share);
  // kind 0: ask the server (and create the account on 156).
  [[nodiscard]] uint32_t OpenVaultAccount(NrUsbToken& token, uint8_t kind);
  // Takes the lock.
  [[nodiscard]] uint32_t GetVaultGroups(std::vector<VaultPrivilegeEntry>& entries, TokenId* owner);
  // Takes the lock, and lets it go while it reads the groups.
  [[nodiscard]] uint32_t SetVaultPrivileges(NrUsbToken& token, const std::vector<VaultPrivilegeEntry>& wanted,
                                            bool takeOwnership);
  // Takes the lock.
  [[nodiscard]] uint32_t RenameVault(std::string_view label, std::string_view description);
  [[nodiscard]] uint32_t GetVaultInfo(std::string* label, std::string* description, uint64_t* capacity,
                                      uint64_t* freeSpace, uint64_t* identifier);
  // With the flags: delete the vault, or leave it (this token's access).
  [[nodiscard]] uint32_t SetVaultLabel(const std::string* label, const std::string* description,
                                       bool deleteVault = false, bool leave = false);
  // The path with its encrypted components deciphered ('\' separated; a
  // last "*" stays).
  [[nodiscard]] uint32_t DecryptVaultPath(std::string& out, std::string_view path);
  // --- Soft tokens (soft_token_login.cpp) -------------------------------------
  // Agrees the token key with the enrolment key, registers it with the
  // server at host:port, writes the file and logs in once (the file goes
  // again when that login fails). 0; 183 when the file exists and overwrite
  // is not set; 31 when no key can be agreed; else the failing step's
  // result. Takes the lock.
  [[nodiscard]] uint32_t CreateSoftToken(std::string_view host, int port, const TokenId& tokenId,
                                         uint32_t loginCounter, std::string_view account, const SecretBuffer& pin,
                                         std::string_view note, bool overwrite);
  // The stored soft tokens (of that host, any letter case, and port when the
  // host is not empty), newest file first. Takes the lock.
  std::vector<SoftTokenSummary> ListSoftTokens(std::string_view hostFilter, int portFilter);
  // MSG_CHALLENGE for a soft token: buffer receives the challenge
  // (zero-filled), deleteFlag whether the server has dropped the
  // token (also on a failed status). 0, the status, or 87.
  [[nodiscard]] uint32_t RequestSoftChallenge(const TokenId& tokenId, uint32_t loginCounter,
                                              ChallengeBuffer& buffer, bool& deleteFlag);
  // Challenge and response on a session connected to the token's server;
  // the file is rewritten with the next key before the session keys are
  // installed. 0; 2250 on a session of another server; 5 when the record
  // cannot answer or the server's proof fails; 31 after a failed self test;
  // 87 for a malformed session code; else the failing step's result. A
  // failed challenge with the delete flag removes the file.
  [[nodiscard]] uint32_t LoginSoftToken(const TokenId& tokenId, const SecretBuffer& pin,
                                        std::string_view sessionCode);
  // LoginSoftToken with the cached credential; 2 when none is cached.
  [[nodiscard]] uint32_t ReloginSoftToken();
  // Proves the old PIN to the token's server (one rotation), then keeps the
  // key under the new PIN; non-empty texts replace the file's. Ends
  // disconnected. 0, 5, 31 or the failing step's result. Takes the lock.
  [[nodiscard]] uint32_t ChangeSoftTokenPin(const TokenId& tokenId, const SecretBuffer& oldPin,
                                            const SecretBuffer& newPin, std::string_view account,
                                            std::string_view note);
  // The credential kept scrambled in the session under a key drawn once per
  // process; SignOut wipes it. Cache: 0, or 31 (the cache is then empty).
  // Recall: 0, 2 when nothing is cached, 31.
  [[nodiscard]] uint32_t CacheSoftTokenCredential(const TokenId& tokenId, const SecretBuffer& pin);
  [[nodiscard]] uint32_t RecallSoftTokenCredential(TokenId& tokenId, SecretBuffer& pin);
  // Connects to address ("host" or "host:port", 443 by default; the home
  // server stays) and logs in: the cached soft token when no hardware token
  // is bound, else the token. 0, 1460 or the login's result.
  [[nodiscard]] uint32_t ConnectAndLogin(NrUsbToken& token, std::string_view address);

  // --- Management tree items (vault_items.cpp) -------------------------------
  // Results: 0; 2 no more records, an item code of the wrong form; 5 the
  // Everyone group, or the server refused a listing before and after a
  // login; 87 a reply without its container, a child id that is neither 5
  // nor 6 bytes; else a request's or login's code. The reader and writer
  // stay with the caller between the calls of one listing: the first call
  // (reader without data) sends the request for id, each call reads one
  // record. Caller holds the lock unless said otherwise.
  [[nodiscard]] uint32_t NextVault(const TokenId* id, TlvReader& reader, TlvWriter& writer, VaultRecord& out);
  // anyPending, when given, is set whenever a record carries field 36.
  [[nodiscard]] uint32_t ListTokenChildren(const TokenId* parent, uint8_t option, TlvReader& reader,
                                           TlvWriter& writer, ChildRecord& out, bool* anyPending);
  // Children, then vaults, then (for the token itself) its remaining
  // groups. parentIdText: a TokenId text, or empty for the token's master
  // id. On failure the items made so far stay. Takes the lock.
  [[nodiscard]] uint32_t ListItems(NrUsbToken& token, std::vector<VaultItem>& items, std::string_view parentIdText,
                                   uint8_t option, bool* anyPending);
  // MSG_QUERY_CODE; the outputs are filled whatever the status.
  [[nodiscard]] uint32_t QueryItemCode(std::string_view code, std::vector<TokenId>& ids, uint8_t queryByte,
                                       std::string* server, uint8_t* kind, uint8_t* flag);
  // Logs in where the code's vault is (another server when the code says
  // so, as one of the token's groups that may open it) and opens the
  // vault. Takes the lock.
  [[nodiscard]] uint32_t ResolveItemCode(NrUsbToken& token, std::string_view code);
  // MSG_UPDATE_TOKEN; empty texts and clear flags are left out.
  [[nodiscard]] uint32_t UpdateTokenItem(const TokenId& id, std::string_view description, uint8_t option,
                                         std::string_view text, std::string_view name, bool firstFlag,
                                         bool secondFlag, std::vector<TextPairEntry>* entries);

  // --- Management policies (management_policy.cpp) ---------------------------
  // The stored name and sealed policy. 0, 87 or a request's code.
  [[nodiscard]] uint32_t FetchPolicy(const PolicyId& id, std::string* name, std::vector<uint8_t>* sealed);
  // Fetches and opens the policy of that id text on the token. Takes the lock.
  [[nodiscard]] uint32_t LoadPolicy(NrUsbToken& token, std::string_view idText, std::string& name,
                                    ManagementPolicy& policy);
  // Saves an item: a policy, or a token or token group (id 00 and the
  // TokenId). Fields left unset are not sent. newId, when given: the id the
  // server answers (all zero when it answers none). 0, 87 or a request's code.
  [[nodiscard]] uint32_t SavePolicy(const ItemId& id, const PolicySaveFields& fields, ItemId* newId);
  // --- Histories and the management log (histories.cpp) -------------------
  // 0, 31 a reply without its container, or a request's code; the outputs
  // are emptied first and hold what was read before a failure. The caller
  // holds the lock unless said otherwise.

  // The access history of the session's current vault (id null), of a
  // token, or of a token group (group set).
  [[nodiscard]] uint32_t GetAccessHistory(std::vector<AccessRecord>& out, const TokenId* id, bool group);
  // The raw actions of one vault session, paths decrypted with the
  // session's vault key ("Unknown" when that fails).
  [[nodiscard]] uint32_t GetSessionHistoryRecords(uint64_t sessionId, std::vector<SessionHistoryEntry>& out);
  // The same, folded and named; takes the lock. A failure leaves out as it was.
  [[nodiscard]] uint32_t GetSessionHistory(uint64_t sessionId, std::vector<SessionHistoryEntry>& out);
  // Also 87 for an entry with a malformed policy or token id.
  [[nodiscard]] uint32_t GetManagementLog(std::vector<ManagementLogEntry>& out);

  // --- Certificate requests from the server (pki_requests.cpp) -----------
  // 0 or the server's status; 5 the token session did not open (and no
  // Master is given); 31 an install, the random block, the signature or the
  // certificate value failed, or a certificate the server returned is not
  // for the slot's key; 50 an imported modulus of neither 128 nor 256
  // bytes; 87 an unknown kind, a code not of 12 characters or a reply
  // lacking a field; else a connection failure. Takes the lock. master,
  // when given, installs through Master programming.
  [[nodiscard]] uint32_t RunPkiRequest(NrUsbToken& token, int kind, uint8_t slot, std::string_view requestCode,
                                       NrUsbToken* master);
  // The server's certificate and public key, and with privateParts the
  // private parts (RSA d, p, q, dP, dQ, qInv in its secret buffers).
  [[nodiscard]] uint32_t FetchPkiRequest(std::string_view requestCode, std::vector<uint8_t>& certificate,
                                         uint32_t& exponent, std::vector<uint8_t>& modulus,
                                         SlotKeyRequest* privateParts);
  // Hands the generated public key over and receives its certificate.
  [[nodiscard]] uint32_t SendPkiStatus(std::string_view requestCode, uint32_t exponent,
                                       std::span<const uint8_t> modulus, std::vector<uint8_t>& certificate);
  // Hands the slot's certificate object over and receives the renewal.
  [[nodiscard]] uint32_t SendPkiResult(std::string_view requestCode, std::span<const uint8_t> currentCertificate,
                                       std::vector<uint8_t>& certificate);

  // --- Saving management items (item_saving.cpp) --------------------------
  // Saves the item by its kind, a policy sealed first (a duplication
  // policy gets its targets first) and groupIds (a token's; an empty list
  // is not sent) when given. A new policy (empty id) takes the id the
  // server returns; a token group the server does not know (2) is
  // registered and saved again. 0; 87 an item without a name, of a kind
  // that cannot be saved, or a reply without its container; else the
  // failing step's code. Takes the lock.
  [[nodiscard]] uint32_t SaveItem(NrUsbToken& token, VaultItem& item, ManagementPolicy* policy,
                                  const std::vector<TokenId>* groupIds);
  // For a duplication policy before it is sealed: the source's key records
  // through the relay, a GrandMaster's copy of the source Master's
  // registration record and name, and the groups a source Master made. 0;
  // 2 source records of neither a user token nor a Master; 5 a Master's
  // records of the wrong length; else the relay's or listing's code.
  [[nodiscard]] uint32_t PreparePolicyTargets(NrUsbToken& token, ManagementPolicy& policy);

  // --- Remote management exchange (remote_management.cpp) ----------------
  // Results: 0; 87 a reply without its container; else a request's code.
  // The caller holds the lock unless said otherwise.

  // One MSG_MANAGEMENT_EXCHANGE; reply is reset first.
  [[nodiscard]] uint32_t ManagementExchange(const ExchangeRequest& request, ExchangeReply& reply);
  // One MSG_TOKEN_RELAY; reply is reset first (result -2).
  [[nodiscard]] uint32_t RelayTokenApdus(const RelayRequest& request, RelayReply& reply);
  // Token side: runs on the token whatever the server has waiting for it.
  // 0 done (also when no command came); 2 nothing waits; 18 the server
  // ended at the second step; 31 it ended with a failure state; else a
  // request's or login's code. Takes the lock.
  [[nodiscard]] uint32_t ReceiveManagementChanges(NrUsbToken& token);
  // Token side: asks for the policy of that id text (with the pass phrase's
  // proof when one is given) and runs what comes, in a session with the
  // cached security answers. 0 with state and text of the last reply (state
  // 0: applied); 18 the Master's side is not ready (ask again); else a
  // request's code. Takes the lock.
  [[nodiscard]] uint32_t RequestPolicy(NrUsbToken& token, std::string_view policyIdText, std::string& text,
                                       uint8_t& state, std::string_view passPhrase);
  // Master side, token being the Master. First call (policy not opened):
  // waits for a token (18 while none does), opens the policy it brings and
  // checks expiry (2), role (31) and pass phrase (5); on 0 the policy is
  // opened, targeted at the waiting token, for the caller to confirm.
  // Second call: programs the waiting token through the relay, tells its
  // user, counts the policy's uses down; 0, 31 (2250 when the session or
  // the connection was lost), the policy staying opened on failure. A use
  // count (or a modify policy's groups) that cannot be saved is logged and
  // reported to the message sink; the call still gives 0. Also 87 for a
  // malformed relay reply or policy. Takes the lock.
  [[nodiscard]] uint32_t ApplyManagementPolicy(NrUsbToken& token, ManagementPolicy& policy, bool sealedOnly);

 private:
  [[nodiscard]] uint32_t KeyHandshake(uint32_t timeoutMs);
  [[nodiscard]] uint32_t ReceiveKeyedTcp(std::vector<uint8_t>& out, uint32_t firstBytesTimeoutMs);
  [[nodiscard]] uint32_t ReceiveStream(std::vector<uint8_t>& out, uint32_t firstBytesTimeoutMs);
};

}  // namespace Norvane
