/*
 * Opens, creates and changes the vault account of a token, and reads the names stored in it. An
 * encrypted account hangs on a key set: the token unwraps the vault key from it, and that key
 * turns the server's encrypted id into the account id and deciphers path names. A share has a
 * fixed account id and no key. The result is kept in the session, where the label, information and
 * path methods find it, so an account has to be opened before they are used.
 */
#include "core/net/vault_accounts.h"

#include <algorithm>
#include <optional>

#include "core/net/net_text.h"
#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/vault_fields.h"
#include "core/net/vault_files.h"
#include "core/net/vault_items.h"
#include "core/token/card/key_records.h"
#include "core/token/card/token_result.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane {
using namespace vault_fields;
namespace {

// Account ids travel as 64-bit numbers but are ciphered as eight bytes, lowest byte first.
constexpr size_t kAccountIdSize = 8;
constexpr size_t kMaxEncodedComponent = 264;
constexpr uint8_t kMasterGroupBits = 0x3F;
constexpr int kSessionNoAuthentication = 0;
constexpr size_t kMaxGroups = 32;
// Labels shaped like an item code ("10" and nine more) or an id text.
constexpr size_t kIdTextMinLength = 14;
// Positions of the dashes between five pairs of digits, as in "12-34-56-78-9A", which is 14
// characters long.
constexpr size_t kIdDashes[] = {2, 5, 8, 11};

// Keeps a token session open for a scope, so that several token operations share it and each early
// return closes it. It holds a reference, so the token must outlive it.
class TokenSessionLevel {
 public:
  TokenSessionLevel(NrUsbToken& token, int flags) : token_(token) { (void)token.BeginSession(flags); }
  ~TokenSessionLevel() { (void)token_.EndSession(); }
  TokenSessionLevel(const TokenSessionLevel&) = delete;
  TokenSessionLevel& operator=(const TokenSessionLevel&) = delete;

 private:
  NrUsbToken& token_;
};

uint64_t LittleEndianId(const std::array<uint8_t, kAccountIdSize>& bytes) {
  uint64_t id = 0;
  // Runs from the last byte down, so byte 0 ends up lowest: 34 12 and six zeros give 0x1234.
  for (size_t i = kAccountIdSize; i-- > 0;) id = id << 8 | bytes[i];
  return id;
}

// 8 bytes from the token, read as a little-endian number.
bool TokenRandomId(NrUsbToken& token, uint64_t& out) {
  std::array<uint8_t, kAccountIdSize> bytes{};
  if (token.GetRandom(bytes) != kTokenOk) return false;
  out = LittleEndianId(bytes);
  return true;
}

// A token that was read but has the null id counts as not connected, since no owner can be made of
// it.
bool TokenConnected(const TokenInfo& info) { return info.valid && !IsNullTokenId(info.tokenId); }

// Only the length and the dashes are looked at, so "ab-cd-ef-gh-ij and more" matches too. The
// length is tested first, which keeps label[11] in range.
bool LooksLikeItemCodeOrId(std::string_view label) {
  if (label.size() == kItemCodeLength && label.substr(0, 2) == "10") return true;
  return label.size() >= kIdTextMinLength &&
         std::all_of(std::begin(kIdDashes), std::end(kIdDashes), [&](size_t at) { return label[at] == '-'; });
}

// Five bytes of id, then one byte of privilege: the layout GetVaultAccount takes apart again.
void AddEntry(TlvWriter& writer, uint32_t tag, const VaultPrivilegeEntry& e) {
  std::array<uint8_t, kPrivilegeEntrySize> bytes{};
  std::copy(e.id.begin(), e.id.end(), bytes.begin());
  bytes[5] = static_cast<uint8_t>(e.privilege);
  writer.AddBytes(tag, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

bool IsMasterGroup(const TokenId& id) {
  // The role alone is not enough: the low six bits of the last byte must hold a number. 0x41
  // leaves 1 and passes, 0x40 leaves 0 and does not.
  return (id[0] == kRoleMaster || id[0] == kRoleGrandMaster) && (id[4] & kMasterGroupBits) != 0;
}

// Zeros at the end need not be sent, because GetVaultAccount clears the whole key set before
// copying the stored part back. 05 00 07 00 00 gives 3, as zeros in the middle count; an all-zero
// set gives 0.
size_t TrimmedKeySetLength(std::span<const uint8_t> keySet) {
  size_t n = keySet.size();
  while (n > 0 && keySet[n - 1] == 0) --n;
  return n;
}

// The token does the deciphering, with the vector and the parameter taken from the settings. If
// either setting cannot be read, the token is not asked and key stays as it was; if the token
// refuses, key is replaced by a new buffer, so no partial output is left in it.
int32_t UnwrapAccountKey(NrUsbToken& token, std::span<const uint8_t, 2280> keySet, SecretBuffer& key) {
  SecretBuffer iv, parameter;
  if (settings::ReadBytes(kVaultUnwrapIvSetting, 16, iv) != ERROR_SUCCESS ||
      settings::ReadBytes(kVaultUnwrapParameterSetting, 32, parameter) != ERROR_SUCCESS)
    return kTokenWrongData;
  // The token call takes the vector by pointer to a fixed-size block, so it gets a local copy that
  // is wiped afterwards.
  std::array<uint8_t, 16> ivBlock{};
  std::copy_n(iv.data(), ivBlock.size(), ivBlock.begin());
  KeySet set;
  std::copy(keySet.begin(), keySet.end(), set.begin());
  key = SecretBuffer(kVaultKeySize);
  const int32_t r = token.CipherWithKeySet(set, false, set.data() + kKeySetSecretOffset, key.data(),
                                           kKeySetSecretSize, &ivBlock, &parameter);
  SecureWipe(ivBlock.data(), ivBlock.size());
  if (r != kTokenOk) key = SecretBuffer(kVaultKeySize);
  return r;
}

// Counter mode XORs the same key stream in both directions, so one function serves for both:
// creating an account and opening it pass the encrypted id in and get the account id out. out is
// written only on success.
bool CipherAccountId(const SecretBuffer& vaultKey, uint64_t in, uint64_t& out) {
  SecretBuffer counter;
  if (vaultKey.size() != kVaultKeySize || settings::ReadBytes(kAccountIdCounterSetting, 16, counter) != ERROR_SUCCESS)
    return false;
  AesCtrCipher cipher;
  if (!cipher.Open(vaultKey.span(), counter.span().first<16>())) return false;
  std::array<uint8_t, kAccountIdSize> bytes{};
  // Byte 0 takes the lowest eight bits, the reverse of LittleEndianId, so the result does not
  // depend on the machine's byte order.
  for (size_t i = 0; i < kAccountIdSize; ++i) bytes[i] = static_cast<uint8_t>(in >> (8 * i));
  if (!cipher.Crypt(bytes.data(), bytes.data(), bytes.size())) return false;
  out = LittleEndianId(bytes);
  return true;
}

// Loads the parts of the counter block once, for use with many names. It must succeed before
// Crypt, which refuses to work on a cipher that is not valid.
bool NameCipher::Open(const SecretBuffer& vaultKey) {
  SecretBuffer first, offset, rest;
  if (vaultKey.size() != kVaultKeySize || settings::ReadBytes(kNameCounterFirstSetting, 1, first) != ERROR_SUCCESS ||
      settings::ReadBytes(kNameLengthOffsetSetting, 1, offset) != ERROR_SUCCESS ||
      settings::ReadBytes(kNameCounterRestSetting, rest_.size(), rest) != ERROR_SUCCESS)
    return false;
  first_ = first[0];
  lengthOffset_ = offset[0];
  std::copy_n(rest.data(), rest_.size(), rest_.begin());
  // This counter is only a placeholder, as Crypt writes the whole block before each name.
  const std::array<uint8_t, 16> zero{};
  return ctr_.Open(vaultKey.span(), zero);
}

// Each call starts afresh from a block built of the first byte, the length and the rest. A name
// therefore deciphers the same way whatever was processed before it, and the components of a path
// can share one cipher.
bool NameCipher::Crypt(uint8_t* data, size_t n) {
  if (!ctr_.valid) return false;
  ctr_.counterBlock[0] = first_;
  // The length goes in as one byte, less the offset: with an offset of 2, 12 bytes give 10. Data
  // of the wrong length thus gets a different key stream.
  ctr_.counterBlock[1] = static_cast<uint8_t>(n - lengthOffset_);
  std::copy(rest_.begin(), rest_.end(), ctr_.counterBlock.begin() + 2);
  ctr_.offset = 0;
  return ctr_.Crypt(data, data, n);
}

uint32_t DecryptNameComponent(std::string& out, std::string_view encoded, NameCipher& cipher) {
  if (encoded.empty() || encoded.size() > kMaxEncodedComponent) return ERROR_SUCCESS;
  std::array<uint8_t, kBase64UrlDecodeMax> plain{};
  const size_t n = Base64UrlDecode(plain, encoded.data(), encoded.size());
  // The marker in byte 0 shows that the key and the length were right; the name itself starts at
  // byte 1. Nothing is appended to out unless this and the test below both pass.
  bool ok = n > 0 && cipher.Crypt(plain.data(), n) && plain[0] == kNameMarker;
  if (ok) {
    // The name ends at a zero byte; anything but zeros after it is a name
    // no file can have, refused rather than shown cut.
    const auto end = std::find(plain.begin() + 1, plain.begin() + n, 0);
    ok = std::all_of(end, plain.begin() + n, [](uint8_t b) { return b == 0; });
    if (ok) out.append(plain.begin() + 1, end);
  }
  SecureWipe(plain.data(), plain.size());
  return ok ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// keySetLength goes in as the room available and comes back as the number of bytes stored when the
// reply has a key set. The outputs are cleared first, so fields the reply leaves out read as zero
// or empty.
uint32_t NrvConnection::GetVaultAccount(uint64_t& encryptedId, std::span<uint8_t> keySet, size_t& keySetLength,
                                        std::vector<VaultPrivilegeEntry>* entries, uint8_t* kind) {
  encryptedId = 0;
  std::fill(keySet.begin(), keySet.end(), 0);
  keySetLength = std::min(keySetLength, keySet.size());
  if (entries != nullptr) entries->clear();
  if (kind != nullptr) *kind = 0;

  TlvWriter writer;
  writer.Wrap(MSG_GET_VAULT_ACCOUNT);
  const uint32_t status = SendRequest(writer, ReplyTimeoutFor(MSG_GET_VAULT_ACCOUNT));
  TlvReader reader;
  // The reply is read even when the status is an error, because OpenVaultAccount needs the kind
  // that comes with kNoVaultAccount. With no reply at all the request's own status is returned;
  // one that cannot be opened gives ERROR_GEN_FAILURE.
  if (!OpenReply(writer.buffer, MSG_GET_VAULT_ACCOUNT, reader))
    return writer.buffer.empty() ? status : ERROR_GEN_FAILURE;
  while (reader.Next()) {
    switch (reader.tag) {
      case kFieldEncryptedId:
        encryptedId = reader.ValueAsUint();
        break;
      case kFieldKeySet: {
        const size_t n = std::min(static_cast<size_t>(reader.valueLength), keySetLength);
        std::copy_n(reader.value, n, keySet.begin());
        keySetLength = n;
        break;
      }
      case kFieldEntry:
        // An entry of another size is passed over without failing the call.
        if (entries != nullptr && reader.valueLength == static_cast<int32_t>(kPrivilegeEntrySize)) {
          VaultPrivilegeEntry e;
          std::copy_n(reader.value, e.id.size(), e.id.begin());
          e.privilege = reader.value[5];
          entries->push_back(e);
        }
        break;
      case kFieldKind:
        if (kind != nullptr) *kind = static_cast<uint8_t>(reader.ValueAsUint());
        break;
      default:
        break;
    }
  }
  return status;
}

// previousId names the account being replaced, 0 when there is none. A null entries sends no
// privilege entries.
uint32_t NrvConnection::SetVaultAccount(uint64_t previousId, uint64_t accountId, uint64_t encryptedId,
                                        std::span<const uint8_t> keySet,
                                        const std::vector<VaultPrivilegeEntry>* entries) {
  TlvWriter writer;
  writer.AddUint(kFieldPreviousId, previousId);
  writer.AddUint(kFieldAccountId, accountId);
  writer.AddUint(kFieldSetEncryptedId, encryptedId);
  writer.AddBytes(kFieldSetKeySet, keySet.data(), static_cast<uint32_t>(keySet.size()));
  if (entries != nullptr)
    for (const VaultPrivilegeEntry& e : *entries) AddEntry(writer, kFieldSetEntry, e);
  writer.Wrap(MSG_SET_VAULT_ACCOUNT);
  return SendRequest(writer, ReplyTimeoutFor(MSG_SET_VAULT_ACCOUNT));
}

// For a share only entries are sent: the token's master id as manager and the null id without
// rights. An encrypted account gets a new key set, from which the vault key comes.
uint32_t NrvConnection::CreateVaultAccount(NrUsbToken& token, bool share) {
  ServerSession& s = *session;
  s.accountOpen = false;
  if (share) {
    TokenInfo info;
    token.GetTokenInfo(info, kInfoIdentity);
    if (!TokenConnected(info)) return ERROR_ACCESS_DENIED;
    const std::vector<VaultPrivilegeEntry> entries{{info.masterId, kPrivilegeManager}, {TokenId{}, kPrivilegeNone}};
    return SetVaultAccount(kShareAccountId, 0, 0, {}, &entries);
  }

  SecretValue<KeySet> keySet;
  uint64_t random = 0;
  {
    // One session covers the token's three operations and ends before the request to the server.
    TokenSessionLevel level(token, kSessionNoAuthentication);
    if (token.CreateKeySet(keySet.get(), nullptr) != kTokenOk ||
        UnwrapAccountKey(token, keySet.get(), s.vaultKey) != kTokenOk)
      return ERROR_ACCESS_DENIED;
    if (!TokenRandomId(token, random)) return ERROR_GEN_FAILURE;
  }
  const size_t length = TrimmedKeySetLength(keySet.get());
  uint64_t accountId = 0;
  // The random number is the encrypted id and the account id is computed from it, so
  // OpenVaultAccount can get the same account id back from what the server stores.
  if (!CipherAccountId(s.vaultKey, random, accountId)) return ERROR_GEN_FAILURE;
  s.vaultAccountId = accountId;
  return SetVaultAccount(0, accountId, random, {keySet.get().data(), length}, nullptr);
}

// Asks the server only for kVaultEncrypted, and the reply may change the kind to a share. A
// missing account is created and then fetched, so the session is filled from what the server
// holds. The id is cleared at the start, so an earlier account does not stay current while this
// one is opened.
uint32_t NrvConnection::OpenVaultAccount(NrUsbToken& token, uint8_t kind) {
  ServerSession& s = *session;
  s.vaultAccountId = 0;
  s.accountOpen = false;
  SecretValue<KeySet> keySet;
  uint64_t encryptedId = 0;
  if (kind == kVaultEncrypted) {
    size_t length = kKeySetSize;
    uint32_t r = GetVaultAccount(encryptedId, keySet.get(), length, nullptr, &kind);
    if (r == kNoVaultAccount) {
      // kind is by now the one the server sent along with kNoVaultAccount, and it decides which
      // sort of account is made.
      if (r = CreateVaultAccount(token, kind == kVaultShare || kind == kVaultSecondShare); r != ERROR_SUCCESS)
        return r;
      s.vaultAccountId = 0;
      // The first call may have lowered length, so the full room is given again.
      length = kKeySetSize;
      r = GetVaultAccount(encryptedId, keySet.get(), length, nullptr, nullptr);
    }
    if (r != ERROR_SUCCESS) return r;
  }
  if (kind == kVaultShare || kind == kVaultSecondShare) {
    s.vaultAccountId = kShareAccountId;
    // The session numbers the kinds in its own way: a share is 0 and an encrypted vault
    // kSessionEncryptedVault, while the second share keeps its number.
    s.login.vaultAccountKind = kind == kVaultShare ? 0 : kVaultSecondShare;
    // A share has no key, so the one of an account opened earlier is overwritten.
    std::fill(s.vaultKey.data(), s.vaultKey.data() + s.vaultKey.size(), 0);
    return ERROR_SUCCESS;
  }
  s.login.vaultAccountKind = kSessionEncryptedVault;
  // The vault key has to come first, as the account id is deciphered with it. The id and
  // accountOpen are set only after both steps succeed.
  if (UnwrapAccountKey(token, keySet.get(), s.vaultKey) != kTokenOk) return ERROR_ACCESS_DENIED;
  uint64_t accountId = 0;
  if (!CipherAccountId(s.vaultKey, encryptedId, accountId)) return ERROR_GEN_FAILURE;
  s.vaultAccountId = accountId;
  s.accountOpen = true;
  return ERROR_SUCCESS;
}

// Takes the session lock itself, so it must not be called with the lock held. On failure entries
// is unchanged, but owner has been cleared.
uint32_t NrvConnection::GetVaultGroups(std::vector<VaultPrivilegeEntry>& entries, TokenId* owner) {
  BusyLockGuard hold(*sessionLock);
  if (owner != nullptr) owner->fill(0);
  SecretValue<KeySet> keySet;
  size_t length = kKeySetSize;
  uint64_t encryptedId = 0;
  uint8_t kind = 0;
  std::vector<VaultPrivilegeEntry> server;
  if (const uint32_t r = GetVaultAccount(encryptedId, keySet.get(), length, &server, &kind); r != ERROR_SUCCESS)
    return r;

  if (kind == kVaultShare) {
    entries.clear();
    bool chosen = false;
    // A master group is listed if it has rights but is never the owner. Among the other managers
    // the lowest id becomes the owner, whatever the order of the reply: 05 and then 03 gives 03.
    for (const VaultPrivilegeEntry& e : server) {
      if (IsMasterGroup(e.id)) {
        if (e.privilege != kPrivilegeNone) entries.push_back(e);
        continue;
      }
      if (owner != nullptr && e.privilege == kPrivilegeManager && (!chosen || e.id < *owner)) {
        *owner = e.id;
        chosen = true;
      }
      if (e.id == kEveryoneGroupId && e.privilege != kPrivilegeNone) entries.push_back(e);
    }
    return ERROR_SUCCESS;
  }
  if (kind == kVaultSecondShare) return ERROR_NOT_SUPPORTED;

  std::vector<TokenId> groups;
  // In an encrypted vault the key set decides who is a member; the server's entries only adjust
  // the rights.
  if (ListKeySetGroups(keySet.get(), groups, owner) != kTokenOk) return ERROR_ACCESS_DENIED;
  entries.clear();
  for (const TokenId& g : groups) {
    // A group without an entry on the server may read and write. The first entry with its id
    // replaces that, and kPrivilegeNone drops the group from the list.
    uint32_t privilege = kPrivilegeReadWrite;
    for (const VaultPrivilegeEntry& e : server) {
      if (e.id != g) continue;
      privilege = e.privilege;
      break;
    }
    if (privilege != kPrivilegeNone) entries.push_back({g, privilege});
  }
  return ERROR_SUCCESS;
}

// Replaces the whole list: a group missing from wanted loses its rights. An encrypted vault also
// gets its key set rewritten for the new groups, and with it a new account id, before the server
// is told.
uint32_t NrvConnection::SetVaultPrivileges(NrUsbToken& token, const std::vector<VaultPrivilegeEntry>& wanted,
                                           bool takeOwnership) {
  std::optional<BusyLockGuard> hold(std::in_place, *sessionLock);
  ServerSession& s = *session;
  // Saved before anything below changes the session, since the server has to be told which account
  // is replaced.
  const uint64_t previousId = s.vaultAccountId;

  TokenInfo info;
  token.GetTokenInfo(info, 0);
  // The connection belongs to another token's login, so it is closed before this token's change is
  // sent.
  if (!s.authenticatedTokens.empty() && info.tokenId != s.login.tokenId) (void)Disconnect();

  SecretValue<KeySet> keySet;
  size_t length = kKeySetSize;
  uint64_t encryptedId = 0;
  uint8_t kind = 0;
  if (const uint32_t r = GetVaultAccount(encryptedId, keySet.get(), length, nullptr, &kind); r != ERROR_SUCCESS)
    return r;
  if (kind == kVaultSecondShare) return ERROR_NOT_SUPPORTED;

  TokenId owner{};
  bool ownershipTaken = takeOwnership;
  if (!takeOwnership) {
    // GetVaultGroups takes the same lock, so it is given up for the call and taken again before
    // the result is looked at. The optional makes this possible.
    hold.reset();
    std::vector<VaultPrivilegeEntry> current;
    const uint32_t r = GetVaultGroups(current, &owner);
    hold.emplace(*sessionLock);
    if (r != ERROR_SUCCESS) return r;
    ownershipTaken = IsNullTokenId(owner);
  }
  // Reached on request or when no owner was found; the token's master id then becomes the owner.
  if (ownershipTaken) {
    TokenInfo identity;
    token.GetTokenInfo(identity, kInfoIdentity);
    if (!TokenConnected(identity)) return ERROR_GEN_FAILURE;
    owner = identity.masterId;
  }

  if (kind == kVaultEncrypted) {
    std::vector<TokenId> groups;
    for (const VaultPrivilegeEntry& e : wanted)
      if (e.privilege != kPrivilegeNone) groups.push_back(e.id);
    // 32 groups pass and 33 are refused, before the token is asked to change anything. The owner
    // is not counted here.
    if (groups.size() > kMaxGroups) return ERROR_GEN_FAILURE;
    TokenSessionLevel level(token, kSessionNoAuthentication);
    // The key set is both input and output, so from here on keySet holds the new version.
    if (token.UpdateKeySetGroups(keySet.get(), keySet.get(), groups, ownershipTaken) != kTokenOk)
      return ERROR_ACCESS_DENIED;
    if (!TokenRandomId(token, encryptedId)) return ERROR_GEN_FAILURE;
    // Cleared before the key is replaced, so a failure in the steps below cannot leave the old id
    // beside a new key.
    s.vaultAccountId = 0;
    s.accountOpen = false;
    if (UnwrapAccountKey(token, keySet.get(), s.vaultKey) != kTokenOk) return ERROR_ACCESS_DENIED;
    length = TrimmedKeySetLength(keySet.get());
    uint64_t accountId = 0;
    if (!CipherAccountId(s.vaultKey, encryptedId, accountId)) return ERROR_GEN_FAILURE;
    s.vaultAccountId = accountId;
  }

  // The owner is put first as manager, whether or not wanted names it.
  std::vector<VaultPrivilegeEntry> entries{{owner, kPrivilegeManager}};
  for (const VaultPrivilegeEntry& e : wanted)
    if (e.privilege != kPrivilegeNone) entries.push_back(e);
  // A share's list ends with the null id without rights, just as CreateVaultAccount writes it.
  if (kind == kVaultShare) entries.push_back({TokenId{}, kPrivilegeNone});

  const uint32_t r =
      SetVaultAccount(previousId, s.vaultAccountId, encryptedId, {keySet.get().data(), length}, &entries);
  // Closed whether or not the server accepted the change, so the old id is not used again.
  s.vaultAccountId = 0;
  s.accountOpen = false;
  if (r != ERROR_SUCCESS) return r;
  return OpenVaultAccount(token, 0);
}

// An empty label or description becomes a null pointer and is not sent, so neither can be blanked
// through this method. A label that could be taken for an item code or an id is refused before any
// request.
uint32_t NrvConnection::RenameVault(std::string_view label, std::string_view description) {
  BusyLockGuard hold(*sessionLock);
  if (LooksLikeItemCodeOrId(label)) return ERROR_ALREADY_EXISTS;
  const std::string l(label), d(description);
  return SetVaultLabel(l.empty() ? nullptr : &l, d.empty() ? nullptr : &d);
}

// A null pointer means the value is not wanted, and its field is left out of the request. If the
// request fails the outputs keep their old values; after that they are cleared, so a value the
// server does not return reads as empty or 0.
uint32_t NrvConnection::GetVaultInfo(std::string* label, std::string* description, uint64_t* capacity,
                                     uint64_t* freeSpace, uint64_t* identifier) {
  TlvWriter writer;
  writer.AddUint(kFieldAccount, session->vaultAccountId);
  // The 0 carries no value: the presence of the field asks for it, and the reply brings the value
  // under the same tag.
  if (label != nullptr) writer.AddUint(kFieldLabel, 0);
  if (description != nullptr) writer.AddUint(kFieldDescription, 0);
  if (capacity != nullptr) writer.AddUint(kFieldCapacity, 0);
  if (freeSpace != nullptr) writer.AddUint(kFieldFreeSpace, 0);
  if (identifier != nullptr) writer.AddUint(kFieldIdentifier, 0);
  writer.Wrap(MSG_VAULT_INFO);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_VAULT_INFO)); r != ERROR_SUCCESS) return r;
  if (label != nullptr) label->clear();
  if (description != nullptr) description->clear();
  if (capacity != nullptr) *capacity = 0;
  if (freeSpace != nullptr) *freeSpace = 0;
  if (identifier != nullptr) *identifier = 0;
  TlvReader reader;
  if (!OpenReply(writer.buffer, MSG_VAULT_INFO, reader)) return ERROR_GEN_FAILURE;
  while (reader.Next()) {
    switch (reader.tag) {
      case kFieldLabel:
        if (label != nullptr) *label = reader.ValueAsString();
        break;
      case kFieldDescription:
        if (description != nullptr) *description = reader.ValueAsString();
        break;
      case kFieldCapacity:
        if (capacity != nullptr) *capacity = reader.ValueAsUint();
        break;
      case kFieldFreeSpace:
        if (freeSpace != nullptr) *freeSpace = reader.ValueAsUint();
        break;
      case kFieldIdentifier:
        if (identifier != nullptr) *identifier = reader.ValueAsUint();
        break;
      default:
        break;
    }
  }
  return ERROR_SUCCESS;
}

// Null leaves a text out of the request, while a pointer to an empty string sends an empty text.
// The two switches are sent only when true.
uint32_t NrvConnection::SetVaultLabel(const std::string* label, const std::string* description, bool deleteVault,
                                      bool leave) {
  TlvWriter writer;
  writer.AddUint(kFieldAccount, session->vaultAccountId);
  if (label != nullptr) writer.AddText(kFieldSetLabel, *label);
  if (description != nullptr) writer.AddText(kFieldSetDescription, *description);
  if (deleteVault) writer.AddUint(kFieldDeleteVault, 1);
  if (leave) writer.AddUint(kFieldLeaveVault, 1);
  writer.Wrap(MSG_SET_VAULT_LABEL);
  return SendRequest(writer, ReplyTimeoutFor(MSG_SET_VAULT_LABEL));
}

// Deciphers each component by itself and keeps the separators, so a path has as many levels after
// as before. After an error out may already hold the parts deciphered so far and must not be used.
uint32_t NrvConnection::DecryptVaultPath(std::string& out, std::string_view path) {
  if (WireRootOrEmpty(out, path)) return ERROR_SUCCESS;
  const ServerSession& s = *session;
  // Names in these vaults are stored as they are, so the path is returned unchanged and no key is
  // needed.
  if (IsUnencryptedVaultKind(s.login.vaultAccountKind)) {
    out.assign(path);
    return ERROR_SUCCESS;
  }
  // An id of 0 means no account is open, so there is no key that fits the names.
  if (s.vaultAccountId == 0) return ERROR_ACCESS_DENIED;
  NameCipher cipher;
  if (!cipher.Open(s.vaultKey)) return ERROR_ACCESS_DENIED;
  size_t start = 0;
  // Handles the components that end in a separator; what follows the last one is treated below. An
  // empty component adds nothing but its separator.
  for (size_t sep; (sep = path.find('\\', start)) != std::string_view::npos; start = sep + 1) {
    if (DecryptNameComponent(out, path.substr(start, sep - start), cipher) != ERROR_SUCCESS)
      return ERROR_ACCESS_DENIED;
    out += '\\';
  }
  const std::string_view last = path.substr(start);
  // A "*" in the last place is a search pattern and not an encoded name, so it is passed on as it
  // is.
  if (last == "*") {
    out += '*';
  } else if (!last.empty() && DecryptNameComponent(out, last, cipher) != ERROR_SUCCESS) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

}  // namespace Norvane
