// What the vault file system keeps in a server session: the parsed form of
// an nrv:// link and the table of vaults it has open. The link parser and
// the file operations belong to the vault file system; the server client
// only carries these records and destroys them (each vault key wiped) when
// a session disconnects or ends.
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

// One vault the vault file system works in.
struct OpenVault {
  std::string name;
  // Locked in memory; zeroed and unlocked when the entry is destroyed.
  SecretBuffer key{kVaultKeySize};
  // Open file handles of the vault file system, by handle.
  std::map<uint64_t, uint64_t> openFiles;
  uint8_t flags = 0;
};

}  // namespace Norvane
