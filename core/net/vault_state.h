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

// A parsed nrv:// link, copied and destroyed as a value.
struct VaultUrl {
  enum Type : uint32_t {
    kNone = 0,
    kRoot = 1,
    kPath = 2,
    kManagementId = 3,
    kSession = 4,
    kSync = 5,
    kSearch = 6,
    kSoftToken = 7,
    kUi = 8,
  };
  uint32_t type = kNone;
  std::string host;
  int32_t port = 443;            // 443 when the link names none
  bool hardwareSession = false;  // sign in with a USB token only
  bool softSession = false;      // sign in with a soft token only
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
