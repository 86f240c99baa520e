// The software lockdown: while a token-wrapped record (a KeySet with no
// groups, made for the Master or GrandMaster token that switched it on) is
// stored for this user, the client shows its main window only to a token
// that can open it.
//
// The record lives in the machine hive, under a key per uid, so that the
// user it locks down cannot delete it; the elevated instance stores and
// removes it. "Not found" (or no machine hive) is no lockdown; a value the
// store holds but cannot give back whole (wrong type, longer than a
// KeySet, a read error) keeps the lockdown on with no token able to pass.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/token/card/key_records.h"

class wxWindow;

namespace Norvane {

class NrUsbToken;

inline constexpr std::u16string_view kLockdownKey = u"SOFTWARE\\Norvane\\Norvane\\Lockdown\\";
inline constexpr std::u16string_view kLockdownValue = u"LockdownHdr";

// ReadLockdownHdr.
enum LockdownReadResult : int {
  kLockdownRead = 0,
  kLockdownNotFound = -1,   // no lockdown
  kLockdownUnreadable = -2, // locked down; no record a token could open
};

// CheckSoftwareLockdown: 0 passes; -1 refused while an operation is under
// way; else the token prompt's answer or the token's failure to open the
// record (kLockdownUnopened when it gave none).
inline constexpr int kLockdownPasses = 0;
inline constexpr int kLockdownBusy = -1;
inline constexpr int kLockdownUnopened = -2;

// The record of `uid` into a zero-filled KeySet.
[[nodiscard]] int ReadLockdownHdr(KeySet& out, uid_t uid);
[[nodiscard]] int ReadLockdownHdr(KeySet& out);  // this process's user
bool LockdownIsOn();

// The elevated instance's side: stores the blob without its trailing zero
// bytes (at least one is kept), or deletes it. Win32 codes.
[[nodiscard]] uint32_t StoreLockdownHdr(uid_t uid, const KeySet& blob);
[[nodiscard]] uint32_t DeleteLockdownHdr(uid_t uid);

// Whether the token opens the record; the secret it gives is wiped.
[[nodiscard]] int OpenLockdownRecord(NrUsbToken& token, const KeySet& blob);

// The check before the main window is shown (owner of its boxes `owner`):
// asks for a Master or GrandMaster token with its PIN and has it open the
// record; "Authorization Failed" when it cannot.
[[nodiscard]] int CheckSoftwareLockdown(wxWindow* owner);

}  // namespace Norvane
