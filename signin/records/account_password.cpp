/*
 * Decides whether a token may use an account record and turns the record's key set into the
 * account password. The token deciphers a secret out of the key set, the secret's bytes become
 * UTF-8 text, and OpenRecordPassword picks between the current and the pending key set by asking
 * shadow which one holds. The functions that need the token clear their output first and fill it
 * only on success.
 */
#include "signin/records/account_password.h"

#include <array>

#include "core/token/card/token_settings.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"
#include "signin/records/shadow_state.h"

#include <unistd.h>

namespace Norvane::signin {
namespace {

bool SameId(const TokenId& a, const TokenId& b) { return !IsNullTokenId(a) && a == b; }

bool IsMasterOrGrandMaster(const TokenInfo& info) {
  return info.type == static_cast<int32_t>(kTokenTypeMaster) || info.type == static_cast<int32_t>(kTokenTypeGrandMaster);
}

}  // namespace

// flagsOut is left alone when info is not valid; otherwise it is written even when the answer is
// false, so it counts only together with true.
bool TokenMayUseAccount(const AccountRecord& record, const TokenInfo& info, uint8_t* flagsOut) {
  if (!info.valid) return false;
  uint8_t flags = 0;
  const TokenId& own = info.masterId;  // the identity duplicates share
  const bool byId = SameId(own, record.dupId) || SameId(own, record.masterId) || SameId(own, record.grandId);
  if (byId) flags = info.typeCode;
  bool allowed = byId;
  // Without this test a record with no group would match a list entry whose id is the same null
  // value.
  if (!IsNullTokenId(record.groupId)) {
    for (const auto* list : {&info.groups, &info.unnamedGroups}) {
      for (const GroupEntry& group : *list) {
        if (group.id != record.groupId) continue;
        // For a token allowed by group alone the first matching group sets the flags and later
        // ones change nothing. For one allowed by id, a group without the PIN bit replaces the
        // flags at most once, as the bit is then gone.
        if (!allowed || (byId && (flags & kVerifyPin) != 0 && (group.flag & kVerifyPin) == 0)) flags = group.flag;
        allowed = true;
      }
    }
  }
  // This comes after the groups, so a group's flags cannot take away the bits a Master or
  // GrandMaster brings.
  if (IsMasterOrGrandMaster(info)) flags |= info.typeCode;
  if (flags & kVerifyServerOrOffline) flags |= kVerifyPin;
  if (flagsOut) *flagsOut = flags;
  return allowed;
}

TokenResult UnwrapAccountSecret(NrUsbToken& token, const KeySet& keySet, SecretBuffer& secret) {
  secret.Clear();
  SecretBuffer ivBytes, keyInput;
  if (settings::ReadBytes(kKeySetSecretIvSetting, kKeySetSecretIvLength, ivBytes) != ERROR_SUCCESS ||
      settings::ReadBytes(kKeySetSecretKeyInputSetting, kKeySetSecretKeyInputLength, keyInput) != ERROR_SUCCESS)
    return kTokenWrongData;
  SecretValue<std::array<uint8_t, 16>> iv;
  std::copy(ivBytes.data(), ivBytes.data() + ivBytes.size(), iv.get().begin());
  SecretBuffer out(kAccountSecretSize);
  const TokenResult r = token.CipherWithKeySet(keySet, false, keySet.data() + kKeySetSecretOffset, out.data(),
                                               kAccountSecretSize, &iv.get(), &keyInput);
  if (r == kTokenOk) secret = std::move(out);
  return r;
}

void TokenSecretToPassword(const SecretBuffer& secret, SecretBuffer& password) {
  SecretBuffer bytes(kAccountPasswordMaxBytes);
  size_t n = 0;
  for (size_t i = 0; i < kAccountPasswordUnits && i < secret.size(); ++i) {
    // A zero byte would end the password early wherever it is read as a C string. From 0x80 up a
    // unit takes two bytes: 0xE9 becomes 0xC3 0xA9.
    const uint8_t unit = secret[i] == 0 ? 1 : secret[i];
    if (unit < 0x80) {
      bytes[n++] = unit;
    } else {
      bytes[n++] = static_cast<uint8_t>(0xC0 | (unit >> 6));
      bytes[n++] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    }
  }
  bytes.Resize(n);
  password = std::move(bytes);
}

TokenResult UnwrapAccountPassword(NrUsbToken& token, const KeySet& keySet, SecretBuffer& password) {
  password.Clear();
  SecretBuffer secret;
  const TokenResult r = UnwrapAccountSecret(token, keySet, secret);
  if (r != kTokenOk) return r;
  TokenSecretToPassword(secret, password);
  return kTokenOk;
}

AccountResult OpenRecordPassword(NrUsbToken& token, std::string_view user, const AccountRecord& record,
                                 SecretBuffer& password) {
  password.Clear();
  SecretBuffer current;
  const bool haveCurrent = UnwrapAccountPassword(token, record.hiddenCred, current) == kTokenOk;
  if (!record.hasPending) {
    if (!haveCurrent) return kAccountNoPermission;
    password = std::move(current);
    return kAccountOk;
  }
  const bool root = geteuid() == 0;
  // A current key set the token cannot open counts as refused, which leads on to the pending one.
  const ShadowAnswer currentHolds = haveCurrent ? ShadowPasswordMatches(user, current) : ShadowAnswer::No;
  if (currentHolds == ShadowAnswer::Yes) {
    if (root) (void)DropPendingKeySet(user);
    password = std::move(current);
    return kAccountOk;
  }
  if (currentHolds == ShadowAnswer::Unknown) {
    password = std::move(current);
    return kAccountOk;
  }
  SecretBuffer pending;
  // With no pending password to be had, the current one is still handed out although shadow
  // refused it.
  if (UnwrapAccountPassword(token, record.pendingCred, pending) != kTokenOk) {
    if (!haveCurrent) return kAccountNoPermission;
    password = std::move(current);
    return kAccountOk;
  }
  // Only a match commits; unconfirmed, the pending password is returned all the same and the
  // rotation stays open.
  if (root && ShadowPasswordMatches(user, pending) == ShadowAnswer::Yes) (void)CommitPendingKeySet(user);
  password = std::move(pending);
  return kAccountOk;
}

}  // namespace Norvane::signin
