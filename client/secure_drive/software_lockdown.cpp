/*
 * Keeps one binary registry value per uid and turns its presence into a gate before the main
 * window. Reading sorts the registry's answers into three results, and both LockdownIsOn and
 * CheckSoftwareLockdown treat everything but "not found" as locked. The check then holds a page
 * operation, obtains a token with its PIN and has that token unwrap the stored blob. Storing and
 * deleting go through the same per-uid key, opened for writing.
 */
#include "client/secure_drive/software_lockdown.h"

#include <unistd.h>
#include <wx/string.h>

#include <algorithm>
#include <vector>

#include "client/program/process_objects.h"
#include "client/progress/progress_display.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/options_texts.h"
#include "client/secure_drive/page_guard.h"
#include "core/token/codec/token_id.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/registry.h"
#include "platform/secret_buffer.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

std::u16string UserKey(uid_t uid) {
  std::u16string key(kLockdownKey);
  for (char c : std::to_string(uid)) key += static_cast<char16_t>(c);
  return key;
}

bool NoLockdown(uint32_t rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

}  // namespace

int ReadLockdownHdr(KeySet& out, uid_t uid) {
  out.fill(0);
  registry::RegKey key;
  uint32_t rc = registry::RegKey::Open(registry::Hive::LocalMachine, UserKey(uid), registry::Access::Read, key);
  if (rc != ERROR_SUCCESS) return NoLockdown(rc) ? kLockdownNotFound : kLockdownUnreadable;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  rc = key.QueryValue(kLockdownValue, type, data);
  if (rc != ERROR_SUCCESS) return NoLockdown(rc) ? kLockdownNotFound : kLockdownUnreadable;
  // A blob too long for the KeySet is refused rather than cut. A shorter one is fine: out was
  // zeroed first, so the bytes trimmed by StoreLockdownHdr come back as zeros.
  if (type != registry::REG_BINARY || data.empty() || data.size() > out.size()) return kLockdownUnreadable;
  std::copy(data.begin(), data.end(), out.begin());
  return kLockdownRead;
}

int ReadLockdownHdr(KeySet& out) { return ReadLockdownHdr(out, getuid()); }

bool LockdownIsOn() {
  KeySet blob;
  return ReadLockdownHdr(blob) != kLockdownNotFound;
}

uint32_t StoreLockdownHdr(uid_t uid, const KeySet& blob) {
  // Stopping at one byte matters because ReadLockdownHdr takes an empty value for unreadable. A
  // blob whose last non-zero byte is at index 100 is stored as 101 bytes.
  size_t size = blob.size();
  while (size > 1 && blob[size - 1] == 0) --size;
  registry::RegKey key;
  uint32_t rc = registry::RegKey::Create(registry::Hive::LocalMachine, UserKey(uid), registry::Access::Write, key);
  if (rc != ERROR_SUCCESS) return rc;
  return key.SetBinary(kLockdownValue, std::span<const uint8_t>(blob.data(), size));
}

uint32_t DeleteLockdownHdr(uid_t uid) {
  registry::RegKey key;
  uint32_t rc = registry::RegKey::Open(registry::Hive::LocalMachine, UserKey(uid), registry::Access::Write, key);
  if (rc != ERROR_SUCCESS) return rc;
  return key.DeleteValue(kLockdownValue);
}

int OpenLockdownRecord(NrUsbToken& token, const KeySet& blob) {
  SecretBuffer secret(kDriveSecretSize);
  const int result = UnwrapDriveSecret(token, blob, secret);
  return result;
}

int CheckSoftwareLockdown(wxWindow* owner) {
  KeySet blob;
  const int read = ReadLockdownHdr(blob);
  if (read == kLockdownNotFound) return kLockdownPasses;
  // Held until the function returns, so it covers the token prompt and the message box too.
  PageOperation operation;
  if (!operation.Held()) return kLockdownBusy;
  (void)HideProgress();
  NorvaneGui& gui = TheNorvaneGui();
  gui.SetParentWindow(owner);
  int result = gui.EnsureTokenAndPin(kSessionPin, kTokenTypeMasterOrGrandMaster, true);
  if (result != 0) return result;
  // An unreadable record still costs the user the token prompt, but no token is tried on it.
  result = read == kLockdownRead ? OpenLockdownRecord(gui.Token(), blob) : kLockdownUnopened;
  if (result != 0) {
    (void)MessageBoxWithProgress(owner, wxString::FromUTF8(options_text::kAuthorizationFailed),
                                 wxString::FromUTF8(options_text::kAuthorizationFailedCaption), BoxButtons::Ok,
                                 BoxIcon::Error);
  }
  return result;
}

}  // namespace Norvane
