// NrvFileSystem: the vault file API object. It joins a server connection
// and a token session, and calls its RequestHandler back when a link needs
// a session it cannot open by itself (the dialog controller points it at
// its own link handling).
//
// Vault handles and block transfers (vault_handles.cpp,
// vault_transfers.cpp): a handle is 0x70000000 | entry index << 16 | (file
// number + 1) & 0xFFFF over the current session's open-file table. They
// run with the connection's lock held (the transfers take it themselves).
// Results: 0; 5 a handle without the access asked, a write lock or a file
// below a moved folder; 6 a handle that is not open (also after the one
// switch to the other session); 31 table full, no file number free, a file
// key that does not decrypt, a cipher failure, a reply with more data than
// asked; 32 a sharing conflict among the client's own handles, or a
// registration without a vault account; 87 an endpoint without buffer or
// callback; 0x8010006E cancelled; else a message's code.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/nrv_connection.h"
#include "core/net/vault_state.h"
#include "core/token/session/nr_usb_token.h"

namespace Norvane {

// The sign-in callback: empty when function is null.
struct RequestHandler {
  void* context = nullptr;
  int32_t (*function)(void* context, const VaultUrl& url) = nullptr;
};

inline constexpr uint32_t kVaultHandleBase = 0x70000000;
// Access and deny bits of vault handles.
inline constexpr uint8_t kVaultAccessRead = 1;
inline constexpr uint8_t kVaultAccessWrite = 2;
inline constexpr uint8_t kVaultDenyRead = 1;
inline constexpr uint8_t kVaultDenyWrite = 2;
// The open-file table's size limit.
inline constexpr size_t kMaxOpenVaultFiles = 4095;
// The 16-byte initial counter block of the file-content cipher.
inline constexpr std::string_view kFileCounterSetting = "vault.file_counter_block";

// Where a read puts the data or a write takes it. Buffer form: context word
// 0, no callback, the caller's buffer. Callback form (any non-zero context
// word): the callback gets (context, context word, data, length, base
// position + position); a non-zero answer ends the transfer with it.
struct TransferEndpoint {
  uint32_t contextWord = 0;
  uint64_t basePosition = 0;
  void* bufferOrContext = nullptr;
  uint32_t (*callback)(void* context, uint32_t contextWord, uint8_t* data, uint32_t length,
                       uint64_t position) = nullptr;
};

// AES-256-CTR of a file's bytes by their position: the counter of the block
// holding byte `offset` is the setting's value plus offset / 16
// (little-endian). Its own inverse; output may be input. 0 or 31.
[[nodiscard]] uint32_t CryptFileRange(const uint8_t* input, uint8_t* output, size_t length, uint64_t offset,
                                      const uint8_t key[kVaultFileKeySize]);

class NrvFileSystem : public NrvConnection, public NrUsbToken {
 public:
  // No token bound, no connection, no callback, callbacks allowed.
  NrvFileSystem() = default;
  // The token part goes first, then the connection.
  ~NrvFileSystem() = default;
  NrvFileSystem(const NrvFileSystem&) = delete;
  NrvFileSystem& operator=(const NrvFileSystem&) = delete;

  NrUsbToken& Token() { return *this; }
  NrvConnection& Connection() { return *this; }

  RequestHandler requestHandler;
  // Set: the connection step never calls requestHandler.
  bool suppressRequests = false;

  // --- Vault handles --------------------------------------------------------
  // A new handle on the file (existing 0), with its deny and access bits; a
  // deferred one tells the server only when first used. With an existing
  // handle: completes its deferred registration, or takes (deny bit 2) or
  // gives back a write lock.
  [[nodiscard]] uint32_t RegisterOpenFile(int32_t& handle, std::string_view wirePath, uint8_t deny, uint8_t access,
                                          int32_t existing, bool defer);
  // The handle's file when it has the access bits asked (and is registered).
  [[nodiscard]] uint32_t ValidateVaultHandle(int32_t handle, uint8_t requiredAccess, std::string* wirePath,
                                             bool retried);
  // Handle 0 gives 0. The server hears the new masks (0 and 0 at the last).
  [[nodiscard]] uint32_t CloseVaultFile(int32_t handle, bool retried);
  // 32 when the file itself is open denying these bits, 5 when something
  // below it is.
  [[nodiscard]] uint32_t CheckOpenBelow(std::string_view wirePath, uint8_t deny);
  // Encrypts or decrypts file bytes at their offset under the handle's key
  // (a copy in an unencrypted vault).
  [[nodiscard]] uint32_t CryptVaultFileData(int32_t handle, const uint8_t* input, uint8_t* output, size_t length,
                                            uint64_t offset);

  // --- Block transfers --------------------------------------------------------
  // Blocks of 4096 bytes, up to 64 requests in flight over TLS, one stream
  // on plain TCP. done: the bytes delivered (acknowledged). A read past the
  // end of the file ends there with 0. A streamed write that stops early
  // disconnects the session. The cancel check's functions are asked between
  // replies, never inside a wait.
  [[nodiscard]] uint32_t ReadVaultFile(int32_t handle, const TransferEndpoint& endpoint, uint64_t length,
                                       uint64_t offset, uint64_t* done);
  [[nodiscard]] uint32_t WriteVaultFile(int32_t handle, const TransferEndpoint& endpoint, uint64_t length,
                                        uint64_t offset, uint64_t* done);

 private:
  // The entry of the handle in the current session, switching once to the
  // other session when allowed; null when not open.
  OpenVault* FindOpenFile(int32_t handle, bool allowSwitch, int32_t* fileNumber, size_t* index);
  // Steps shared by new and re-registered entries: conflicts, the server,
  // the file key, the file number.
  [[nodiscard]] uint32_t CompleteRegistration(size_t index, bool isNew, uint8_t deny, uint8_t access, bool defer,
                                              int32_t fileNumber, int32_t& handle);
  // 1 to 65534, wrapping, none in use in either session; 0 when all are.
  int32_t NextFileNumber();
  [[nodiscard]] uint32_t ReadPipelined(int32_t handle, const TransferEndpoint& endpoint, const std::string& wirePath,
                                       uint64_t length, uint64_t offset, const CancelCheck* check,
                                       uint64_t& received);
  [[nodiscard]] uint32_t ReadStreamed(int32_t handle, const TransferEndpoint& endpoint, const std::string& wirePath,
                                      uint64_t length, uint64_t offset, const CancelCheck* check,
                                      uint64_t& received);
  // Receives and drops one reply per outstanding request (unreported).
  void DrainReplies(size_t outstanding);
};

}  // namespace Norvane
