// The open-file table of a server session and the vault handles on it.
#include <algorithm>
#include <array>

#include "core/net/vault_accounts.h"
#include "core/token/crypto/crypto.h"
#include "core/vault/nrv_file_system.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Maps 32-bit vault handles to entries of the session's openVaults table, one entry per open path,
// with the handles on that path kept in a map by file number. Each entry holds the unions of its
// handles' deny and access bits, and SetFileInfo sends these to the server when a registration,
// lock or close changes them. A deferred open stays pending, unknown to the server, until
// ValidateVaultHandle or a second open of the path registers it. SetFileInfo can lose the channel
// and empty the table, so after a call the code checks the index and fetches the entry again
// before touching it.
constexpr int32_t kLastFileNumber = 65534;
constexpr uint32_t kIndexShift = 16;
constexpr uint32_t kIndexMask = 0xFFF;
constexpr uint32_t kNumberMask = 0xFFFF;

// The low 16 bits hold the file number plus one, the 12 bits above them the table index: index 2
// with number 5 gives the base bits plus 0x20006. The highest number, 65534, becomes 0xFFFF and
// still fits; one more would wrap to 0.
int32_t EncodeHandle(size_t index, int32_t fileNumber) {
  return static_cast<int32_t>(kVaultHandleBase | (static_cast<uint32_t>(index) << kIndexShift) |
                              (static_cast<uint32_t>(fileNumber + 1) & kNumberMask));
}

// A handle with zero low bits decodes to file number -1, which no entry holds because numbers
// start at 1.
void DecodeHandle(int32_t handle, size_t& index, int32_t& fileNumber) {
  const auto h = static_cast<uint32_t>(handle);
  index = (h >> kIndexShift) & kIndexMask;
  fileNumber = static_cast<int32_t>(h & kNumberMask) - 1;
}

bool IsEncryptedKind(uint32_t kind) { return kind == kSessionEncryptedVault; }

// The unions over the handles left.
void Recompute(const OpenVault& e, uint8_t& deny, uint8_t& access) {
  deny = 0;
  access = 0;
  for (const auto& [number, h] : e.handles) {
    if (h.denyRead != 0) deny |= kVaultDenyRead;
    if (h.denyWriteCount != 0) deny |= kVaultDenyWrite;
    access |= h.access;
  }
}

}  // namespace

// Counter mode XORs a key stream onto the data, so the same call encrypts and decrypts, and any
// offset can be reached without the bytes before it. For offset 20 and length 30 the counter moves
// on by 1 block, 12 bytes go through the scratch block from position 4, and the other 18 follow
// directly.
uint32_t CryptFileRange(const uint8_t* input, uint8_t* output, size_t length, uint64_t offset,
                        const uint8_t key[kVaultFileKeySize]) {
  if (length == 0) return ERROR_SUCCESS;
  SecretBuffer initial;
  if (settings::ReadBytes(kFileCounterSetting, 16, initial) != ERROR_SUCCESS) return ERROR_GEN_FAILURE;
  std::array<uint8_t, 16> start{};
  uint64_t add = offset / 16;
  unsigned carry = 0;
  // Adds the block number to the initial counter with byte 0 as the lowest. 0xFF plus 1 leaves
  // 0x00 and carries 1 into the next byte; the loop covers all 16 bytes so that a carry can run
  // past the 8 bytes of the block number.
  for (size_t i = 0; i < start.size(); ++i) {
    const unsigned sum = initial[i] + static_cast<unsigned>(add & 0xFF) + carry;
    start[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    add >>= 8;
  }
  AesCtrCipher cipher;
  if (!cipher.Open({key, kVaultFileKeySize}, start)) return ERROR_GEN_FAILURE;
  size_t done = 0;
  if (const size_t skip = offset % 16; skip != 0) {
    // The first bytes sit inside a block: through a scratch block, so that
    // the stream then runs on from the next counter.
    const size_t n = std::min(length, 16 - skip);
    std::array<uint8_t, 16> block{};
    std::copy_n(input, n, block.begin() + static_cast<ptrdiff_t>(skip));
    const bool ok = cipher.Crypt(block.data(), block.data(), block.size());
    std::copy_n(block.begin() + static_cast<ptrdiff_t>(skip), n, output);
    SecureWipe(block.data(), block.size());
    if (!ok) return ERROR_GEN_FAILURE;
    done = n;
  }
  if (done < length && !cipher.Crypt(output + done, input + done, length - done)) return ERROR_GEN_FAILURE;
  return ERROR_SUCCESS;
}

// Tries each number from 1 to 65534 at most once, going on from the last one given and wrapping to
// 1. Returns 0 when all are taken.
int32_t NrvFileSystem::NextFileNumber() {
  auto inUse = [&](int32_t n) {
    // Numbers must be unique over both sessions: FindOpenFile tries a handle on one and then on
    // the other, and the index alone could match an unrelated entry.
    for (const ServerSession* s : {session.get(), session->alternateSession.get()}) {
      if (s == nullptr) continue;
      for (const OpenVault& e : s->openVaults)
        if (e.inUse != 0 && e.handles.count(n) != 0) return true;
    }
    return false;
  };
  int32_t& counter = session->fileNumberCounter;
  for (int32_t i = 0; i < kLastFileNumber; ++i) {
    counter = counter <= 0 || counter >= kLastFileNumber ? 1 : counter + 1;
    if (!inUse(counter)) return counter;
  }
  return 0;
}

OpenVault* NrvFileSystem::FindOpenFile(int32_t handle, bool allowSwitch, int32_t* fileNumber, size_t* index) {
  if (handle == 0 || (static_cast<uint32_t>(handle) & kVaultHandleBase) != kVaultHandleBase) return nullptr;
  size_t i = 0;
  int32_t number = 0;
  DecodeHandle(handle, i, number);
  auto find = [&]() -> OpenVault* {
    // The table is read through session on each call, because ResetSession runs between the two
    // lookups.
    std::vector<OpenVault>& table = session->openVaults;
    if (i >= table.size() || table[i].inUse == 0 || table[i].handles.count(number) == 0) return nullptr;
    return &table[i];
  };
  OpenVault* e = find();
  if (e == nullptr && allowSwitch && session->alternateSession) {
    ResetSession();
    e = find();
  }
  if (e != nullptr) {
    if (fileNumber != nullptr) *fileNumber = number;
    if (index != nullptr) *index = i;
  }
  return e;
}

uint32_t NrvFileSystem::CompleteRegistration(size_t index, bool isNew, uint8_t deny, uint8_t access, bool defer,
                                             int32_t fileNumber, int32_t& handle) {
  ServerSession& s = *session;
  {
    OpenVault& e = s.openVaults[index];
    // Deny and access bits share positions, so a plain AND finds a clash in either direction: the
    // new access against what others deny, and the new deny against the access others hold.
    if ((access & e.denyUnion) != 0 || (deny & e.accessUnion) != 0) {
      if (isNew) e.Release();
      return ERROR_SHARING_VIOLATION;
    }
  }
  const uint8_t oldDeny = s.openVaults[index].denyUnion;
  const uint8_t oldAccess = s.openVaults[index].accessUnion;
  // Only the first open of a path can be deferred. A later one on a pending entry takes the other
  // branch and registers both at once, so a pending entry has exactly one handle.
  if (defer && isNew) {
    OpenVault& e = s.openVaults[index];
    e.denyUnion |= deny;
    e.accessUnion |= access;
    e.pending = 1;
  } else {
    OpenVault& e = s.openVaults[index];
    // The server is called only if the unions grow. A second reader with no new deny bits just
    // gets another handle on the entry.
    const bool adds = (deny & ~e.denyUnion) != 0 || (access & ~e.accessUnion) != 0;
    if (isNew || e.pending != 0 || adds) {
      e.denyUnion |= deny;
      e.accessUnion |= access;
      const bool encrypted = IsEncryptedKind(s.login.vaultAccountKind);
      const std::string path = e.wirePath;
      uint32_t r = SetFileInfo(path, e.denyUnion, e.accessUnion, std::nullopt, std::nullopt, std::nullopt,
                               encrypted ? &s.openVaults[index].fileKey : nullptr);
      // A lost channel takes the table with it.
      if (index >= s.openVaults.size()) return r != ERROR_SUCCESS ? r : ERROR_INVALID_HANDLE;
      OpenVault& entry = s.openVaults[index];
      if (r == ERROR_SUCCESS && s.vaultAccountId == 0) r = ERROR_SHARING_VIOLATION;
      // The file key arrives wrapped under the vault key and is unwrapped in place. Both sizes are
      // checked first, since the cipher works on the raw buffers.
      if (r == ERROR_SUCCESS && encrypted &&
          (entry.fileKey.size() != kVaultFileKeySize || s.vaultKey.size() != kVaultKeySize ||
           AesEcbCrypt(0, s.vaultKey.data(), entry.fileKey.data(), entry.fileKey.data(), kVaultFileKeySize) != 0))
        r = ERROR_GEN_FAILURE;
      if (r != ERROR_SUCCESS) {
        if (isNew) {
          entry.Release();
        } else {
          // The other handles on the entry stay open, so the unions go back to what the server
          // last accepted.
          entry.denyUnion = oldDeny;
          entry.accessUnion = oldAccess;
        }
        return r;
      }
      entry.pending = 0;
    }
  }
  // A deferred open keeps its number, so the encoded handle comes out the same as the one the
  // caller already holds.
  const int32_t number = fileNumber != 0 ? fileNumber : NextFileNumber();
  OpenVault& e = s.openVaults[index];
  if (number == 0) {
    if (isNew) e.Release();
    return ERROR_GEN_FAILURE;
  }
  OpenFileHandle h;
  h.access = access;
  h.denyRead = (deny & kVaultDenyRead) != 0 ? 1 : 0;
  h.denyWriteCount = (deny & kVaultDenyWrite) != 0 ? 1 : 0;
  e.handles[number] = h;
  handle = EncodeHandle(index, number);
  return ERROR_SUCCESS;
}

// With existing 0 this opens a path and gives out a new handle. Otherwise it works on that handle:
// it completes a deferred open, or takes or releases a write lock, and wirePath is not used.
uint32_t NrvFileSystem::RegisterOpenFile(int32_t& handle, std::string_view wirePath, uint8_t deny, uint8_t access,
                                         int32_t existing, bool defer) {
  ServerSession& s = *session;
  std::vector<OpenVault>& table = s.openVaults;
  if (existing == 0) {
    handle = 0;
    size_t index = table.size();
    size_t freeIndex = table.size();
    for (size_t i = table.size(); i-- > 0;) {
      if (table[i].inUse == 0) {
        freeIndex = i;
      } else if (table[i].wirePath == wirePath) {
        index = i;
        break;
      }
    }
    bool isNew = false;
    if (index == table.size()) {
      // The lowest free entry: the scan above may have stopped early.
      freeIndex = static_cast<size_t>(
          std::find_if(table.begin(), table.end(), [](const OpenVault& e) { return e.inUse == 0; }) - table.begin());
      if (freeIndex == table.size()) {
        if (table.size() >= kMaxOpenVaultFiles) return ERROR_GEN_FAILURE;
        table.emplace_back();
      }
      index = freeIndex;
      OpenVault& e = table[index];
      e.Release();
      e.inUse = 1;
      e.wirePath.assign(wirePath);
      isNew = true;
    }
    return CompleteRegistration(index, isNew, deny, access, defer, 0, handle);
  }

  int32_t number = 0;
  size_t index = 0;
  OpenVault* e = FindOpenFile(existing, false, &number, &index);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (e->pending != 0) {
    const uint8_t mergedDeny = deny | e->denyUnion;
    const uint8_t mergedAccess = access | e->accessUnion;
    // The old handle and unions are cleared first, or the entry would clash with itself in
    // CompleteRegistration. The merged bits carry its rights over; as the entry counts as new, a
    // failure releases it and the handle with it.
    e->handles.clear();
    e->denyUnion = 0;
    e->accessUnion = 0;
    return CompleteRegistration(index, true, mergedDeny, mergedAccess, false, number, handle);
  }
  OpenFileHandle& h = e->handles[number];
  const bool lock = (deny & kVaultDenyWrite) != 0;
  // Locks nest per handle. Two locks and two releases take the count through 1, 2, 1, 0, and only
  // the first and last steps call the server. The first lock fails if writing is already denied or
  // another handle can write; the handle's own write access does not matter.
  if (lock && h.denyWriteCount == 0) {
    if ((e->denyUnion & kVaultDenyWrite) != 0) return ERROR_SHARING_VIOLATION;
    for (const auto& [other, oh] : e->handles)
      if (other != number && (oh.access & kVaultAccessWrite) != 0) return ERROR_SHARING_VIOLATION;
    h.denyWriteCount = 1;
    e->denyUnion |= kVaultDenyWrite;
    const std::string path = e->wirePath;
    if (SetFileInfo(path, e->denyUnion, e->accessUnion, std::nullopt, std::nullopt, std::nullopt, nullptr) !=
        ERROR_SUCCESS) {
      if (index < session->openVaults.size()) {
        OpenVault& again = session->openVaults[index];
        again.handles[number].denyWriteCount = 0;
        again.denyUnion &= static_cast<uint8_t>(~kVaultDenyWrite);
      }
      return ERROR_ACCESS_DENIED;
    }
  } else if (lock) {
    ++h.denyWriteCount;
  } else if (h.denyWriteCount != 0 && --h.denyWriteCount == 0) {
    e->denyUnion &= static_cast<uint8_t>(~kVaultDenyWrite);
    const std::string path = e->wirePath;
    if (SetFileInfo(path, e->denyUnion, e->accessUnion, std::nullopt, std::nullopt, std::nullopt, nullptr) !=
        ERROR_SUCCESS)
      return ERROR_ACCESS_DENIED;
  }
  handle = existing;
  return ERROR_SUCCESS;
}

// All bits of requiredAccess must be held. The path is handed out before a deferred open is
// completed, so it is set even when that registration fails.
uint32_t NrvFileSystem::ValidateVaultHandle(int32_t handle, uint8_t requiredAccess, std::string* wirePath,
                                            bool retried) {
  if (handle == 0) return ERROR_INVALID_HANDLE;
  int32_t number = 0;
  OpenVault* e = FindOpenFile(handle, !retried, &number, nullptr);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if ((e->handles[number].access & requiredAccess) != requiredAccess) return ERROR_ACCESS_DENIED;
  if (wirePath != nullptr) *wirePath = e->wirePath;
  if (e->pending == 0) return ERROR_SUCCESS;
  // The registration keeps index and number, so the handle it returns equals the one passed in and
  // can be dropped.
  int32_t same = 0;
  return RegisterOpenFile(same, e->wirePath, 0, 0, handle, false);
}

// Closing handle 0 succeeds and does nothing. The handle is gone even when the server call fails;
// the result only reports that.
uint32_t NrvFileSystem::CloseVaultFile(int32_t handle, bool retried) {
  if (handle == 0) return ERROR_SUCCESS;
  int32_t number = 0;
  size_t index = 0;
  OpenVault* e = FindOpenFile(handle, !retried, &number, &index);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  e->handles.erase(number);
  uint32_t r = ERROR_SUCCESS;
  // The server never heard of a pending entry, so there is nothing to take back and the entry is
  // simply released.
  if (e->pending == 0) {
    uint8_t deny = 0, access = 0;
    Recompute(*e, deny, access);
    // With handles of access 1 and 3 open, closing the second shrinks the union from 3 to 1 and
    // sends it; closing one of two equal handles sends nothing.
    if (deny != e->denyUnion || access != e->accessUnion) {
      e->denyUnion = deny;
      e->accessUnion = access;
      const std::string path = e->wirePath;
      r = SetFileInfo(path, deny, access, std::nullopt, std::nullopt, std::nullopt, nullptr);
      if (index >= session->openVaults.size()) return r;  // the channel went, and the table with it
      e = &session->openVaults[index];
    }
    if (!e->handles.empty()) return r;
  }
  e->Release();
  return r;
}

// A clash on the path itself gives a sharing violation, one on a file below it access denied.
uint32_t NrvFileSystem::CheckOpenBelow(std::string_view wirePath, uint8_t deny) {
  const std::vector<OpenVault>& table = session->openVaults;
  for (size_t i = table.size(); i-- > 0;) {
    const OpenVault& e = table[i];
    if (e.inUse != 0 && e.wirePath == wirePath) {
      if ((e.denyUnion & deny) != 0) return ERROR_SHARING_VIOLATION;
      break;
    }
  }
  std::string prefix(wirePath);
  // The separator keeps siblings out: d\a must match d\a\x but not d\ab.
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  for (const OpenVault& e : table)
    if (e.inUse != 0 && e.wirePath.starts_with(prefix) && (e.denyUnion & deny) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The lookup does not switch sessions, so the account kind and the file key come from the same
// one. The key is filled in by registration, so on an encrypted vault a deferred handle has to
// pass ValidateVaultHandle first.
uint32_t NrvFileSystem::CryptVaultFileData(int32_t handle, const uint8_t* input, uint8_t* output, size_t length,
                                           uint64_t offset) {
  if (length == 0) return ERROR_SUCCESS;
  if (handle == 0) return ERROR_INVALID_HANDLE;
  const OpenVault* e = FindOpenFile(handle, false, nullptr, nullptr);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (IsEncryptedKind(session->login.vaultAccountKind))
    return CryptFileRange(input, output, length, offset, e->fileKey.data());
  if (input != output) std::copy_n(input, length, output);
  return ERROR_SUCCESS;
}

}  // namespace Norvane
