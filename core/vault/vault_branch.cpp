// The vault branch of the file API: fitting the connection to a link, the
// vault halves of the operations on paths, and the management items.
#include <algorithm>

#include "core/net/server_messages.h"
#include "core/net/vault_fields.h"
#include "core/net/vault_items.h"
#include "core/token/codec/token_id.h"
#include "core/token/session/token_info.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"

namespace Norvane {
using vault_fields::kFieldAccount;
using vault_fields::kFieldPath;
namespace {

constexpr uint32_t kConnectTimeoutMs = 3000;
// Deleting gets a much longer wait than connecting: two minutes against three seconds.
constexpr uint32_t kDeleteReplyTimeoutMs = 120000;
// ListFolderItems makes up this group itself. It hands out the id with the group and recognises it
// when a link brings it back.
constexpr char kSharedVaultsId[] = "00-00-00-00-00";
constexpr char kSharedVaultsName[] = "Shared Vaults";

// The last name of a plain vault path: after the last "\", else after the
// last "/", else all of it.
std::string VaultLeafName(std::string_view path) {
  // "a/b\c" gives "c" and "a/b" gives "b". A path that ends with its separator gives an empty
  // name.
  size_t at = path.rfind('\\');
  if (at == std::string_view::npos) at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// A name from the server that could name a place outside its folder.
bool UnsafeComponent(std::string_view name) {
  // The backslash is not tested here, because names from a recursive listing use it between their
  // parts. UnsafeName deals with it.
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

// A plain listing must give single names, so a backslash is refused outright. A recursive one
// gives relative paths, and each part between backslashes has to pass by itself: "sub\x.txt"
// passes, while "sub\..\x" fails at its second part and "a\\b" at the empty one.
bool UnsafeName(std::string_view name, bool recursive) {
  if (!recursive) return UnsafeComponent(name) || name.find('\\') != std::string_view::npos;
  size_t start = 0;
  for (;;) {
    const size_t sep = name.find('\\', start);
    if (UnsafeComponent(name.substr(start, sep == std::string_view::npos ? sep : sep - start))) return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

// The wire path of a folder followed by "\*".
std::string FolderPattern(const std::string& wire) {
  // An empty path becomes "\*", "ab" becomes "ab\*", and "ab\" only gains the star.
  return wire.empty() || wire.back() != '\\' ? wire + "\\*" : wire + "*";
}

}  // namespace

// Makes the session fit the link: right server, logged in, right vault. It calls itself again
// after a sign-in or a session reset, and the two flags bound that: a run after a sign-in may not
// ask again, and a run after a reset may not reset again.
uint32_t NrvFileSystem::ConnectForUrl(const VaultUrl& url, bool allowSignIn, bool retried) {
  const bool allow = allowSignIn && !suppressRequests;
  // The last resort of several paths below. The handler is asked once, and its success is not
  // taken as proof: the whole check runs again with asking switched off. A handler's error goes
  // back to the caller unchanged.
  auto signIn = [&]() -> uint32_t {
    if (!allow || requestHandler.function == nullptr) return ERROR_NOT_CONNECTED;
    const auto r = static_cast<uint32_t>(requestHandler.function(requestHandler.context, url));
    return r == ERROR_SUCCESS ? ConnectForUrl(url, false, false) : r;
  };
  switch (url.type) {
    case VAULT_URL_NONE:
    case VAULT_URL_MANAGEMENT:
    case VAULT_URL_SESSION:
    case VAULT_URL_SOFTTOKEN:
    case VAULT_URL_UI:
      // For these link types the handler's answer is the final result, with no check of the
      // session afterwards. When it cannot be asked, the session is signed out.
      if (allow && requestHandler.function != nullptr)
        return static_cast<uint32_t>(requestHandler.function(requestHandler.context, url));
      (void)SignOut();
      return ERROR_NOT_CONNECTED;
    default:
      break;
  }
  const SessionLoginState login = session->login;
  // Another host or port is not connected to silently. It goes through the sign-in handler.
  if (url.host != login.homeHost || url.port != login.homePort) return signIn();
  if (login.connected && login.loggedIn) {
    if (url.type == VAULT_URL_PATH && !url.vault.empty() && url.vault != login.currentVault) {
      // A session that is already in another vault is reset and the check starts over. With no
      // current vault, or on the second pass, the vault is resolved directly.
      if (!login.currentVault.empty() && !retried) {
        ResetSession();
        return ConnectForUrl(url, allowSignIn, true);
      }
      return ResolveItemCode(Token(), url.vault);
    }
    return ERROR_SUCCESS;
  }
  if (!login.connected) {
    BusyLockGuard hold(*sessionLock);
    if (NrvConnection::Connect(url.host, url.port, kConnectTimeoutMs) != ERROR_SUCCESS) return signIn();
  }
  TokenInfo info;
  (void)GetTokenInfo(info, kInfoIdentity);
  uint32_t r = ERROR_SUCCESS;
  // A null token id leads to the soft token's login, any other id to a login with the token at
  // hand.
  if (IsNullTokenId(info.tokenId)) {
    BusyLockGuard hold(*sessionLock);
    r = ReloginSoftToken();
  } else {
    r = LoginTokenLocked(Token(), nullptr, {});
  }
  // A link without a vault needs only the login. If the login or the vault lookup fails, the user
  // may still be asked through signIn.
  if (r == ERROR_SUCCESS && (url.vault.empty() || ResolveItemCode(Token(), url.vault) == ERROR_SUCCESS))
    return ERROR_SUCCESS;
  return signIn();
}

// Asks for the path itself instead of a pattern, so a single ListFiles call describes the entry.
// With a null info the call only tells whether it succeeds.
uint32_t NrvFileSystem::StatVaultFile(std::string_view path, VaultFileInfo* info) {
  BusyLockGuard hold(*sessionLock);
  std::string wire;
  if (const uint32_t r = EncryptVaultPath(wire, path); r != ERROR_SUCCESS) return r;
  FileListCursor cursor;
  if (info == nullptr) return ListFiles(wire, nullptr, nullptr, nullptr, nullptr, nullptr, cursor, false);
  *info = VaultFileInfo{};
  // The name is taken from the caller's path, as no name is requested from ListFiles.
  info->name = VaultLeafName(path);
  info->fromVault = 1;
  bool folder = false;
  uint64_t size = 0, time = 0;
  uint32_t attributes = 0;
  const uint32_t r = ListFiles(wire, &folder, &size, &time, &attributes, nullptr, cursor, false);
  info->isFolder = folder ? 1 : 0;
  info->size = static_cast<int64_t>(size);
  info->modified = static_cast<int64_t>(time);
  info->attributes = attributes;
  // The fields are filled whatever the outcome, so a caller must look at the result before using
  // them.
  return r;
}

// Goes depth first and places a folder before its contents. The path to ask for and the name to
// report grow side by side: for path "v/top" and prefix "top\", folder "sub" is reported as
// "top\sub" and then listed as "v/top/sub" with prefix "top\sub\".
uint32_t NrvFileSystem::ListVaultTree(const std::string& path, std::vector<VaultFileInfo>& out,
                                      const std::string& prefix) {
  // Each level needs its own list, because a plain ListVaultFolder clears the one it is given and
  // would wipe the entries gathered so far.
  std::vector<VaultFileInfo> entries;
  if (const uint32_t r = ListVaultFolder(path, entries, false); r != ERROR_SUCCESS) return r;
  for (VaultFileInfo& e : entries) {
    const std::string plain = e.name;
    e.name = prefix + plain;
    out.push_back(e);
    // The limits of one listing hold for the whole tree.
    if (out.size() > fileListLimits.entries) return ERROR_NOT_ENOUGH_MEMORY;
    if (e.isFolder == 0) continue;
    if (const uint32_t r = ListVaultTree(path + "/" + plain, out, prefix + plain + "\\"); r != ERROR_SUCCESS)
      return r;
  }
  return ERROR_SUCCESS;
}

// A plain listing replaces the contents of out. A recursive one appends: first the entry of the
// path itself, then everything below it with names that start at that entry. On an error, entries
// already added stay in out.
uint32_t NrvFileSystem::ListVaultFolder(std::string_view path, std::vector<VaultFileInfo>& out, bool recursive) {
  std::string prefix;
  if (!recursive) {
    out.clear();
  } else {
    VaultFileInfo top;
    if (const uint32_t r = StatVaultFile(path, &top); r != ERROR_SUCCESS) return r;
    out.push_back(top);
    // The path may name a file, which has nothing below it.
    if (top.isFolder == 0) return ERROR_SUCCESS;
    prefix = top.name + "\\";
    // Over TLS the tree is walked here, one folder per listing. Otherwise the server is asked for
    // the whole tree in the loop below.
    if (session->connection->IsTls()) return ListVaultTree(std::string(path), out, prefix);
  }
  BusyLockGuard hold(*sessionLock);
  std::string wire;
  if (const uint32_t r = EncryptVaultPath(wire, path); r != ERROR_SUCCESS) return r;
  const std::string pattern = FolderPattern(wire);
  // The cursor carries the position from one ListFiles call to the next, so it has to outlive the
  // loop's rounds. A skipped name simply leads to the next call.
  FileListCursor cursor;
  uint32_t r = ERROR_SUCCESS;
  for (;;) {
    bool folder = false;
    uint64_t size = 0, time = 0;
    uint32_t attributes = 0;
    std::string name;
    r = ListFiles(pattern, &folder, &size, &time, &attributes, &name, cursor, recursive);
    if (r != ERROR_SUCCESS) break;
    std::string plain;
    // Names are outside input: one that does not decrypt, or that could
    // name a place outside the folder, is left out.
    if (DecryptVaultPath(plain, name) != ERROR_SUCCESS || UnsafeName(plain, recursive)) continue;
    VaultFileInfo e;
    e.isFolder = folder ? 1 : 0;
    e.size = e.isFolder != 0 ? 0 : static_cast<int64_t>(size);
    e.modified = static_cast<int64_t>(time);
    e.attributes = attributes;
    // With prefix "top\", the server's "sub\x.txt" is reported as "top\sub\x.txt", the same form
    // that ListVaultTree builds.
    e.name = recursive ? prefix + plain : plain;
    e.fromVault = 1;
    out.push_back(std::move(e));
  }
  // Running out of entries is the normal end of the loop and counts as success.
  return r == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : r;
}

// Opens in up to three steps: create if asked, truncate if asked, then register the handle. The
// handle is set to 0 first, so a failure before registration leaves no stale value in it.
uint32_t NrvFileSystem::OpenVaultFile(int32_t& handle, std::string_view path, int32_t flags, int32_t access,
                                      int32_t deny) {
  handle = 0;
  // A folder can be opened only without access and deny modes.
  if ((flags & kOpenFolder) != 0 && (access != 0 || deny != 0)) return ERROR_SHARING_VIOLATION;
  const bool folder = (flags & kOpenFolder) != 0;
  const auto a = static_cast<uint8_t>(access);
  const auto d = static_cast<uint8_t>(deny);
  // A handle that truncates: registered for writing, the size set to 0,
  // closed again.
  auto truncate = [&](const std::string& wire) -> uint32_t {
    int32_t writer = 0;
    if (const uint32_t r = RegisterOpenFile(writer, wire, kVaultDenyWrite, kVaultAccessWrite, 0, false);
        r != ERROR_SUCCESS)
      return r;
    // The writer is closed even when setting the size fails, so no registration is left behind.
    // The error from setting the size takes precedence over one from closing.
    const uint32_t r = SetFileInfo(wire, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, nullptr);
    const uint32_t closed = CloseVaultFile(writer, false);
    return r != ERROR_SUCCESS ? r : closed;
  };
  if (session->connection->IsTls()) {
    VaultFileInfo info;
    const uint32_t found = StatVaultFile(path, &info);
    // The lock is taken only after StatVaultFile, which holds it for its own work.
    BusyLockGuard hold(*sessionLock);
    std::string wire;
    if (const uint32_t r = EncryptVaultPath(wire, path); r != ERROR_SUCCESS) return r;
    // Here the earlier lookup decides whether to create. A file just created is empty, so only one
    // that was found gets truncated.
    if (found == ERROR_FILE_NOT_FOUND) {
      if ((flags & kOpenCreate) == 0) return ERROR_FILE_NOT_FOUND;
      if (const uint32_t r = CreateFile(wire, folder); r != ERROR_SUCCESS) return r;
    } else if (found == ERROR_SUCCESS) {
      if ((flags & kOpenExclusive) != 0) return ERROR_ALREADY_EXISTS;
      if ((flags & kOpenTruncate) != 0) {
        if (const uint32_t r = truncate(wire); r != ERROR_SUCCESS) return r;
      }
    } else {
      return found;
    }
    // Registration is deferred only when neither access nor deny includes writing, as in a plain
    // read that denies nothing.
    const bool defer = ((a | d) & kVaultAccessWrite) == 0;
    return RegisterOpenFile(handle, wire, d, a, 0, defer);
  }
  BusyLockGuard hold(*sessionLock);
  std::string wire;
  if (const uint32_t r = EncryptVaultPath(wire, path); r != ERROR_SUCCESS) return r;
  bool created = false;
  if ((flags & kOpenCreate) != 0) {
    // Without TLS there is no lookup first: creation is tried, and "already exists" is the sign
    // that the file was there. That is an error only for an exclusive open.
    const uint32_t r = CreateFile(wire, folder);
    if (r == ERROR_ALREADY_EXISTS && (flags & kOpenExclusive) != 0) return r;
    if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS) return r;
    created = r == ERROR_SUCCESS;
  }
  // The created flag spares a new file the extra round of registering, resizing and closing.
  if ((flags & kOpenTruncate) != 0 && !created) {
    if (const uint32_t r = truncate(wire); r != ERROR_SUCCESS) return r;
  }
  return RegisterOpenFile(handle, wire, d, a, 0, created && folder);
}

// The path is encrypted before the request is built, so a path that cannot be encrypted sends
// nothing.
uint32_t NrvFileSystem::DeleteVaultFile(std::string_view path) {
  BusyLockGuard hold(*sessionLock);
  std::string wire;
  if (const uint32_t r = EncryptVaultPath(wire, path); r != ERROR_SUCCESS) return r;
  TlvWriter writer;
  writer.AddText(kFieldPath, wire);
  writer.AddUint(kFieldAccount, session->vaultAccountId);
  writer.Wrap(MSG_DELETE_FILE);
  return SendRequest(writer, kDeleteReplyTimeoutMs);
}

uint32_t NrvFileSystem::MoveVaultFile(std::string_view source, std::string_view target, bool replace,
                                      std::optional<uint64_t> targetVault) {
  BusyLockGuard hold(*sessionLock);
  std::string from, to;
  if (const uint32_t r = EncryptVaultPath(from, source); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = EncryptVaultPath(to, target); r != ERROR_SUCCESS) return r;
  // This check comes before the move: if it reports an error for the source or something open
  // below it, MoveFile is not called.
  if (const uint32_t r = CheckOpenBelow(from, kVaultDenyWrite); r != ERROR_SUCCESS) return r;
  return MoveFile(from, to, replace, false, targetVault);
}

// Only a root link carries a group id, and every other type lists the top level. The top level is
// then split in two: the user sees unshared items plus one made-up group, and opening that group
// lists the shared ones.
uint32_t NrvFileSystem::ListFolderItems(const VaultUrl& url, std::vector<VaultItem>& items) {
  items.clear();
  if (url.type == VAULT_URL_NONE) return ERROR_FILE_NOT_FOUND;
  std::string id = url.type == VAULT_URL_ROOT ? url.value : std::string();
  bool sharedOnly = false;
  // The server does not get the made-up id. The top level is listed in its place and filtered
  // further down.
  if (id == kSharedVaultsId) {
    sharedOnly = true;
    id.clear();
  }
  VaultUrl root = url;
  root.type = VAULT_URL_ROOT;
  const uint32_t r = OnVault(root, [&] {
    // The list is cleared inside the callback too, so that a repeated run would not add its items
    // twice.
    items.clear();
    return ListItems(Token(), items, id, 0, nullptr);
  });
  // The contents of a real group are returned as they are, shared or not.
  if (!id.empty()) return r;
  const size_t before = items.size();
  std::erase_if(items, [&](const VaultItem& item) { return item.shared != sharedOnly; });
  // The group appears only if something was filtered out. Of five items with two shared, three
  // remain and the group makes four. Inside the group the two shared ones are listed and no
  // further group is added.
  if (!sharedOnly && items.size() != before) {
    VaultItem shared;
    shared.kind = kItemServerGroup;
    shared.id = kSharedVaultsId;
    shared.name = kSharedVaultsName;
    items.push_back(std::move(shared));
  }
  return r;
}

uint32_t NrvFileSystem::SaveItem(const VaultItem& item) {
  if (item.kind == kItemVault) {
    const std::string current = session->login.currentVault;
    if (item.id != current) {
      // RenameVault takes no id and works on the session's vault, so the item's vault has to be
      // resolved first. Without this step the name would go to the wrong vault.
      if (const uint32_t r = ResolveItemCode(Token(), item.id); r != ERROR_SUCCESS) return r;
    }
    return RenameVault(item.name, item.detail);
  }
  // The call gets a copy, so whatever it changes in the item does not reach the caller.
  VaultItem copy = item;
  return NrvConnection::SaveItem(Token(), copy, nullptr, nullptr);
}

uint32_t NrvFileSystem::RemoveItem(std::string_view idText, bool leave) {
  // Only a full-length id starting with "1" that is not the current vault is resolved first. The
  // length is tested before front(), which must not be called on an empty text.
  if (idText.size() == kItemCodeLength && idText.front() == '1' && idText != session->login.currentVault) {
    if (const uint32_t r = ResolveItemCode(Token(), idText); r != ERROR_SUCCESS) return r;
  }
  return NrvConnection::RemoveItem(idText, leave);
}

}  // namespace Norvane
