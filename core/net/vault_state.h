// What the vault file system keeps in a server session: the parsed form of
// an nrv:// link and the table of open vault files. The link parser and the
// file operations belong to the vault file system; the server client only
// carries these records and destroys them (each file key wiped) when a
// session disconnects or ends.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "platform/secret_buffer.h"

namespace Norvane {

// The kinds of nrv:// link.
inline constexpr int32_t VAULT_URL_NONE = 0;        // a local path, or a link with an unknown query
inline constexpr int32_t VAULT_URL_ROOT = 1;        // a server root, or a token or group folder
inline constexpr int32_t VAULT_URL_PATH = 2;        // a vault and a path inside it
inline constexpr int32_t VAULT_URL_MANAGEMENT = 3;  // a management item
inline constexpr int32_t VAULT_URL_SESSION = 4;
inline constexpr int32_t VAULT_URL_SYNC = 5;
inline constexpr int32_t VAULT_URL_SEARCH = 6;
inline constexpr int32_t VAULT_URL_SOFTTOKEN = 7;
inline constexpr int32_t VAULT_URL_UI = 8;

// A parsed nrv:// link, copied and destroyed as a value (a move leaves the
// source's texts empty).
struct VaultUrl {
  int32_t type = VAULT_URL_NONE;
  std::string host;
  int32_t port = 443;  // 443 when the link names none
  std::string vault;   // the vault's item code
  std::string path;    // inside the vault, from "/"; a token or group folder's component
  uint8_t hardwareSession = 0;  // sign in with a USB token only
  uint8_t softSession = 0;      // sign in with a soft token only
  std::string value;   // token, group or management id, or the query's value

  bool operator==(const VaultUrl&) const = default;
};

inline constexpr size_t kVaultKeySize = 32;
inline constexpr size_t kVaultFileKeySize = 32;

// One handle of the vault file system on an open vault file.
struct OpenFileHandle {
  uint8_t access = 0;        // 1 read, 2 write
  int32_t denyRead = 0;      // 0 or 1
  int32_t denyWriteCount = 0;  // write locks held through this handle
};

// One entry of a session's open-file table: a vault file with the handles
// open on it and, in an encrypted vault, its content key.
struct OpenVault {
  uint8_t inUse = 0;
  std::string wirePath;  // matched exactly
  // Locked in memory; zeroed and unlocked when the entry is released.
  SecretBuffer fileKey{kVaultFileKeySize};
  std::map<int32_t, OpenFileHandle> handles;  // by file number
  uint8_t accessUnion = 0;  // of the handles' access masks
  uint8_t denyUnion = 0;    // 1 deny read, 2 deny write
  uint8_t pending = 0;      // not yet registered with the server

  OpenVault() = default;
  OpenVault(const OpenVault& other)
      : inUse(other.inUse), wirePath(other.wirePath), fileKey(other.fileKey.Clone()), handles(other.handles),
        accessUnion(other.accessUnion), denyUnion(other.denyUnion), pending(other.pending) {}
  OpenVault& operator=(const OpenVault& other) {
    if (this != &other) *this = OpenVault(other);
    return *this;
  }
  OpenVault(OpenVault&&) noexcept = default;
  OpenVault& operator=(OpenVault&&) noexcept = default;

  // Back to a free entry: key zeroed, path and handles gone.
  void Release() {
    inUse = 0;
    wirePath.clear();
    SecureWipe(fileKey.data(), fileKey.size());
    handles.clear();
    accessUnion = denyUnion = pending = 0;
  }
};

}  // namespace Norvane
