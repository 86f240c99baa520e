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
#include <optional>
#include <string_view>

#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/vault_state.h"
#include "core/vault/tile_images.h"
#include "core/vault/vault_file_info.h"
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
// Open flags, access, deny and set-information flags of the file API.
inline constexpr int32_t kOpenCreate = 1;
inline constexpr int32_t kOpenTruncate = 2;
inline constexpr int32_t kOpenFolder = 4;
inline constexpr int32_t kOpenExclusive = 8;
inline constexpr int32_t kSetSize = 1;
inline constexpr int32_t kSetAttributes = 2;
inline constexpr int32_t kSetModified = 4;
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
  // The connection cloned from another one (not connected), no token bound.
  explicit NrvFileSystem(const NrvConnection* cloneFrom) : NrvConnection(cloneFrom) {}
  // The token part goes first, then the connection.
  ~NrvFileSystem() = default;
  NrvFileSystem(const NrvFileSystem&) = delete;
  NrvFileSystem& operator=(const NrvFileSystem&) = delete;

  NrUsbToken& Token() { return *this; }
  NrvConnection& Connection() { return *this; }

  RequestHandler requestHandler;
  // Set: the connection step never calls requestHandler.
  bool suppressRequests = false;

  // --- The file API (file_api.cpp) -------------------------------------------
  // One set of operations on local paths and nrv:// links. Local paths:
  // handles are file descriptors (never 0); deny bits are share locks
  // between opens (platform/shared_file.h); a path the system finds too
  // long gives 206; read-only is the absence of write bits. Vault links
  // connect first (ConnectForUrl), then act on the vault's handles.
  [[nodiscard]] uint32_t Open(int32_t& handle, std::string_view path, int32_t flags, int32_t access,
                              int32_t deny);
  // Flushes and closes; the handle becomes 0.
  [[nodiscard]] uint32_t Close(int32_t& handle);
  [[nodiscard]] uint32_t Read(int32_t handle, void* buffer, uint32_t count, uint64_t offset, uint32_t* read);
  [[nodiscard]] uint32_t Write(int32_t handle, const void* buffer, uint32_t count, uint64_t offset,
                               uint32_t* written);
  // flags: kSetSize, kSetAttributes, kSetModified.
  [[nodiscard]] uint32_t SetInfo(int32_t handle, uint64_t size, uint32_t attributes, int64_t modified,
                                 int32_t flags);
  // info null: existence only.
  [[nodiscard]] uint32_t Stat(std::string_view path, VaultFileInfo* info);
  // Not recursive: out is emptied first. Recursive: the path itself, then
  // everything below it depth first, names relative to the path's parent;
  // appended. A folder already being walked is not entered again.
  [[nodiscard]] uint32_t ListDirectory(std::string_view path, std::vector<VaultFileInfo>& out, bool recursive);
  // Folders go with their contents. With wipe every file is overwritten
  // before it goes. Symbolic links are removed themselves, never followed.
  [[nodiscard]] uint32_t Delete(std::string_view path, bool wipe);
  // 50: the caller copies and deletes.
  [[nodiscard]] uint32_t Move(std::string_view source, std::string_view target, bool replace);
  // answer: 0 nothing to do, 1 moved on the vault server, 2 between the
  // disk and a vault, 3 between two vaults, 4 both local.
  [[nodiscard]] uint32_t PlanMove(int32_t& answer, std::string_view source, std::string_view target, bool replace);

  // --- Links and management items (vault_branch.cpp) -------------------------
  // Makes the connection fit the link: connect, sign in, open its vault;
  // the handler is asked only when allowed and not suppressed. 2250 when
  // nothing fits.
  [[nodiscard]] uint32_t ConnectForUrl(const VaultUrl& url, bool allowSignIn, bool retried);
  // The items under a server, token or group; "00-00-00-00-00" the shared
  // vaults. 2 for a local path.
  [[nodiscard]] uint32_t ListFolderItems(const VaultUrl& url, std::vector<VaultItem>& items);
  // A vault's name and description (its vault opened first), or another
  // item through the server client.
  [[nodiscard]] uint32_t SaveItem(const VaultItem& item);
  using NrvConnection::SaveItem;
  // Opens the item's vault first when it is another one.
  [[nodiscard]] uint32_t RemoveItem(std::string_view idText, bool leave);

  // --- Tile image files (tile_image_files.cpp) ---------------------------------
  // The folder's ".VaultTileImages" records that still match its listing
  // (listed here when none is given), with the tile file's own entry under
  // its name; a file that lost records is rewritten. No tile file: 0 and an
  // empty map.
  [[nodiscard]] uint32_t LoadTileImages(std::string_view folder, TileImageMap& out,
                                        const std::vector<VaultFileInfo>* listing);
  // Adds one record at the end (a new tile file is hidden).
  [[nodiscard]] uint32_t AppendTileImage(std::string_view folder, const VaultTileImage& image);
  // Rewrites the file from the map; an empty map deletes it.
  [[nodiscard]] uint32_t SaveTileImages(std::string_view folder, const TileImageMap& map);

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
  // The vault halves of the operations on links: the path inside the vault.
  [[nodiscard]] uint32_t OpenVaultFile(int32_t& handle, std::string_view path, int32_t flags, int32_t access,
                                       int32_t deny);
  [[nodiscard]] uint32_t StatVaultFile(std::string_view path, VaultFileInfo* info);
  [[nodiscard]] uint32_t ListVaultFolder(std::string_view path, std::vector<VaultFileInfo>& out, bool recursive);
  [[nodiscard]] uint32_t ListVaultTree(const std::string& path, std::vector<VaultFileInfo>& out,
                                       const std::string& prefix);
  [[nodiscard]] uint32_t DeleteVaultFile(std::string_view path);
  [[nodiscard]] uint32_t MoveVaultFile(std::string_view source, std::string_view target, bool replace,
                                       std::optional<uint64_t> targetVault);
  // Connects for the link and runs the half; once more after a reply time-out.
  template <typename Half>
  uint32_t OnVault(const VaultUrl& url, Half half);
  // Size, attributes and time of an open vault file.
  [[nodiscard]] uint32_t UpdateVaultFile(int32_t handle, uint64_t size, uint32_t attributes, int64_t modified,
                                         int32_t flags);
  // Receives and drops one reply per outstanding request (unreported).
  void DrainReplies(size_t outstanding);
};

template <typename Half>
uint32_t NrvFileSystem::OnVault(const VaultUrl& url, Half half) {
  if (const uint32_t r = ConnectForUrl(url, true, false); r != 0) return r;
  const uint32_t r = half();
  constexpr uint32_t kReplyTimedOut = 1460;
  if (r != kReplyTimedOut) return r;
  // The connection went while a reply was awaited: once more, silently.
  if (ConnectForUrl(url, false, false) != 0) return r;
  return half();
}

}  // namespace Norvane
