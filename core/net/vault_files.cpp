// NrvConnection's vault file messages: wire paths, listings, file
// information, create, move, and the requests and replies of block reads
// and writes.
#include "core/net/vault_files.h"

#include <algorithm>

#include "core/net/net_text.h"
#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/vault_accounts.h"
#include "core/net/vault_fields.h"
#include "platform/win32_errors.h"

namespace Norvane {
using namespace vault_fields;
namespace {

// The wait for a further TLS listing entry when no mark follows the
// listing: only what is already there.
constexpr uint32_t kListPollMs = 1;

// The reader comes by value and its cursor is set back to null, so the walk starts at the entry's
// first field and the caller's own position does not move. ListFiles uses the answer to tell a
// listed entry from the reply to its mark, which asked for no name.
bool HasName(TlvReader fields) {
  fields.cursor = nullptr;
  while (fields.Next())
    if (fields.tag == kFieldName) return true;
  return false;
}

// The folder a listing pattern lists, as a stat names it.
std::string_view ListedFolder(std::string_view pattern) {
  // "\docs\*" gives "\docs" and "\*" gives "\": the trailing separator goes only when something is
  // left in front of it, so the root keeps its name.
  std::string_view folder = pattern.substr(0, pattern.find('*'));
  if (folder.size() > 1 && folder.back() == '\\') folder.remove_suffix(1);
  return folder;
}

// The span points into the writer's own buffer, so the writer must outlive its use and take no
// more fields in the meantime.
std::span<const uint8_t> Encoded(TlvWriter& writer) {
  writer.Finish();
  return writer.buffer;
}

}  // namespace

void ReadFileListEntry(TlvReader entry, bool* isFolder, uint64_t* size, uint64_t* time, uint32_t* attributes,
                       std::string* name) {
  // The outputs are reset before the walk because a field the server leaves out would otherwise
  // show the value of the entry before it.
  if (isFolder != nullptr) *isFolder = false;
  if (size != nullptr) *size = 0;
  if (time != nullptr) *time = 0;
  if (attributes != nullptr) *attributes = 0;
  if (name != nullptr) name->clear();
  // A null cursor starts the walk at the first field, wherever the caller's reader stood.
  entry.cursor = nullptr;
  while (entry.Next()) {
    switch (entry.tag) {
      case kFieldName:
        if (name != nullptr) name->assign(reinterpret_cast<const char*>(entry.value), entry.valueLength);
        break;
      case kFieldIsFolder:
        if (isFolder != nullptr) *isFolder = entry.ValueAsUint() != 0;
        break;
      case kFieldSize:
        if (size != nullptr) *size = entry.ValueAsUint();
        break;
      case kFieldTime:
        if (time != nullptr) *time = entry.ValueAsUint();
        break;
      case kFieldAttributes:
        // The server's number may be wider than the output; only its low 32 bits are kept.
        if (attributes != nullptr) *attributes = static_cast<uint32_t>(entry.ValueAsUint());
        break;
      default:
        break;
    }
  }
}


uint32_t ReadBlockReply(std::span<const uint8_t> reply, uint32_t sequence, const uint8_t*& data, uint32_t& length) {
  data = nullptr;
  length = 0;
  TlvReader reader;
  if (!OpenReply(reply, MSG_READ_FILE, reader)) return ERROR_GEN_FAILURE;
  // The sequence is compared before the block is looked at, so a reply belonging to another
  // request never hands out data. With sequence 0 the field is neither required nor looked at.
  if (sequence != 0 && (!reader.FindFirst(kFieldReplySequence) || reader.ValueAsUint() != sequence))
    return ERROR_GEN_FAILURE;
  if (!reader.FindFirst(kFieldBlock) || reader.valueLength > static_cast<int32_t>(kVaultBlockSize))
    return ERROR_GEN_FAILURE;
  // Nothing is copied: the pointer holds only while the reply's bytes stay where they are.
  data = reader.value;
  length = static_cast<uint32_t>(reader.valueLength);
  return ERROR_SUCCESS;
}

uint32_t ReadWriteAck(std::span<const uint8_t> reply, uint32_t sequence, uint32_t* count) {
  if (count != nullptr) *count = 0;
  TlvReader reader;
  if (!OpenReply(reply, MSG_WRITE_FILE, reader)) return ERROR_GEN_FAILURE;
  if (sequence != 0 && (!reader.FindFirst(kFieldReplySequence) || reader.ValueAsUint() != sequence))
    return ERROR_GEN_FAILURE;
  if (!reader.FindFirst(kFieldBlock)) return ERROR_GEN_FAILURE;
  // A count too large for 32 bits becomes UINT32_MAX instead of wrapping: 4294967300 would
  // otherwise be reported as 4.
  if (count != nullptr) *count = static_cast<uint32_t>(std::min<uint64_t>(reader.ValueAsUint(), UINT32_MAX));
  return ERROR_SUCCESS;
}

bool WireRootOrEmpty(std::string& out, std::string_view path) {
  out.clear();
  // Only a single backslash counts as the root here. A "/" is left to the component loop of
  // EncryptVaultPath, which turns it into "\" as well.
  if (!path.empty() && path != "\\") return false;
  out.assign(path);
  return true;
}

// The result is appended, not assigned, so that EncryptVaultPath can build a whole path in one
// string; when the cipher fails, nothing is added.
bool EncryptNameComponent(std::string& out, std::string_view component, NameCipher& cipher) {
  std::vector<uint8_t> plain;
  plain.reserve(component.size() + 1);
  plain.push_back(kNameMarker);
  plain.insert(plain.end(), component.begin(), component.end());
  // The cipher works in place: from here on the buffer holds the enciphered bytes, one more than
  // the component has because of the marker.
  const bool ok = cipher.Crypt(plain.data(), plain.size());
  if (ok) out += Base64UrlEncode(plain.data(), plain.size());
  SecureWipe(plain);
  return ok;
}

uint32_t NrvConnection::EncryptVaultPath(std::string& out, std::string_view path) {
  // This call also clears the output, so each error return below leaves it empty; the finished
  // path is moved in only at the end.
  if (WireRootOrEmpty(out, path)) return ERROR_SUCCESS;
  const ServerSession& s = *session;
  const bool encrypted = !IsUnencryptedVaultKind(s.login.vaultAccountKind);
  // A wildcard would be enciphered like any other character and no longer work as a pattern, so it
  // is refused here. An unencrypted vault gets it through unchanged.
  if (encrypted && path.find('*') != std::string_view::npos) return ERROR_INVALID_NAME;
  NameCipher cipher;
  if (encrypted) {
    if (s.vaultAccountId == 0) return ERROR_ACCESS_DENIED;
    if (!cipher.Open(s.vaultKey)) return ERROR_ACCESS_DENIED;
  }
  std::string result;
  size_t start = 0;
  for (;;) {
    const size_t sep = path.find_first_of("\\/", start);
    // Each component is enciphered on its own and the separators stay plain: "docs/a.txt" becomes
    // the text for "docs", a "\", then the text for "a.txt". An empty component adds nothing but
    // keeps its separator, so a leading or doubled one survives.
    const std::string_view component = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    // No path may climb out of its folder on the server.
    if (component == "." || component == "..") return ERROR_INVALID_NAME;
    if (!component.empty()) {
      if (!encrypted) {
        result += component;
      } else if (component.size() > kMaxNameComponent) {
        return ERROR_INVALID_NAME;
      } else if (!EncryptNameComponent(result, component, cipher)) {
        return ERROR_GEN_FAILURE;
      }
    }
    if (sep == std::string_view::npos) break;
    // Both kinds of separator go on the wire as a backslash.
    result += '\\';
    start = sep + 1;
  }
  out = std::move(result);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::ListFiles(std::string_view wirePath, bool* isFolder, uint64_t* size, uint64_t* time,
                                  uint32_t* attributes, std::string* name, FileListCursor& cursor, bool recursive) {
  FileListCursor& c = cursor;
  // Once a listing has ended, for whatever reason, further calls return 18 without touching the
  // connection.
  if (c.ended) return ERROR_NO_MORE_FILES;
  const bool tls = session->connection->IsTls();
  const bool folderListing = wirePath.find('*') != std::string_view::npos;
  // The rest of the listing stays unread: the channel is out of step with
  // the server, so the connection goes.
  auto overLimit = [&] {
    c.ended = true;
    // The connection is closed here, so the mark's reply can no longer come and must not be waited
    // for.
    c.marked = false;
    (void)Disconnect();
    return ERROR_NOT_ENOUGH_MEMORY;
  };
  // The mark's reply read and dropped when the listing ends before it.
  auto dropMark = [&] {
    if (!c.marked) return;
    c.marked = false;
    std::vector<uint8_t> mark;
    // A mark reply left in the channel would be taken for the answer to the next request. If it
    // can't be read now, the connection is closed instead.
    if (ReceiveMessage(mark, fileReplyTimeoutMs) != ERROR_SUCCESS) (void)Disconnect();
  };
  // Takes the reply now in c.reply.
  auto take = [&](uint32_t r) {
    // 18 is not an error at this point: the last reply of a listing can still carry entries, so it
    // is kept as the reply's status and its content is opened like the others.
    if (r != ERROR_SUCCESS && r != ERROR_NO_MORE_FILES) {
      c.ended = true;
      dropMark();
      return r;
    }
    c.status = r;
    c.delivered = false;
    // A server that never ends its listing gets no more of our memory.
    c.bytes += c.reply.size();
    if (c.bytes > fileListLimits.bytes) return overLimit();
    if (!OpenReply(c.reply, MSG_LIST_FILES, c.reader)) {
      c.ended = true;
      return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
  };
  auto end = [&] {
    c.ended = true;
    dropMark();
    return ERROR_NO_MORE_FILES;
  };
  // Counts an entry about to be given.
  auto counted = [&] {
    // The count goes up before the entry is given, so with the default limit entry 1,000,000 still
    // passes and the next one closes the connection.
    if (++c.entries <= fileListLimits.entries) return ERROR_SUCCESS;
    return overLimit();
  };

  if (!c.sent) {
    c.sent = true;
    TlvWriter writer;
    writer.AddText(kFieldPath, wirePath);
    writer.AddUint(kFieldAccount, session->vaultAccountId);
    if (recursive) writer.AddUint(kFieldRecursive, 1);
    // A field is requested only for an output the caller passed, with 0 as a placeholder value.
    // The set is fixed by the first call, so later calls on the same cursor should pass the same
    // outputs.
    if (name != nullptr) writer.AddUint(kFieldName, 0);
    if (isFolder != nullptr) writer.AddUint(kFieldIsFolder, 0);
    if (size != nullptr) writer.AddUint(kFieldSize, 0);
    if (time != nullptr) writer.AddUint(kFieldTime, 0);
    if (attributes != nullptr) writer.AddUint(kFieldAttributes, 0);
    writer.Wrap(MSG_LIST_FILES);
    if (const uint32_t r = SendMessage(Encoded(writer)); r != ERROR_SUCCESS) {
      c.ended = true;
      return r;
    }
    // Over TLS nothing ends a listing's entries: a stat of the folder that
    // asks for no fields goes right behind it, and its reply (without a
    // name) is the end, with no wait for entries that are not coming.
    if (tls && folderListing && name != nullptr) {
      TlvWriter mark;
      mark.AddText(kFieldPath, ListedFolder(wirePath));
      mark.AddUint(kFieldAccount, session->vaultAccountId);
      mark.Wrap(MSG_LIST_FILES);
      if (const uint32_t r = SendMessage(Encoded(mark)); r != ERROR_SUCCESS) {
        c.ended = true;
        return r;
      }
      // This is set before the first reply is taken, so that a refused listing also reads and
      // drops the mark's reply.
      c.marked = true;
    }
    if (const uint32_t r = take(ReceiveReply(c.reply, fileReplyTimeoutMs)); r != ERROR_SUCCESS) return r;
  }

  for (;;) {
    // A stat, or a listing over TLS, has its fields directly in the reply. Other folder listings
    // nest several entries in one reply and are read by the loop further down.
    if (tls || !folderListing) {
      // One entry per reply.
      if (c.status == ERROR_NO_MORE_FILES && tls) return end();
      // This both gives the first reply's entry and, after a later take(), the one just received;
      // the delivered flag keeps it from being given twice.
      if (!c.delivered && c.status == ERROR_SUCCESS) {
        c.delivered = true;
        if (const uint32_t r = counted(); r != ERROR_SUCCESS) return r;
        ReadFileListEntry(c.reader, isFolder, size, time, attributes, name);
        return ERROR_SUCCESS;
      }
      // A stat outside TLS has one reply, so the second call ends here.
      if (!tls) return end();
      if (c.marked) {
        if (const uint32_t r = ReceiveMessage(c.reply, fileReplyTimeoutMs); r != ERROR_SUCCESS) {
          c.ended = true;
          c.marked = false;
          (void)Disconnect();
          return r;
        }
        // The status is checked apart from take() because an error here may be the mark's own
        // answer, for example when the folder itself can't be queried, and must then end the
        // listing rather than fail it.
        const uint32_t status = CheckReply(c.reply, false);
        // A closing reply of the listing's own: the mark is still to come.
        if (status == ERROR_NO_MORE_FILES) continue;
        // A separate reader looks for the name, so the cursor's reader and status change only once
        // the reply is known to be an entry.
        TlvReader probe;
        if (status != ERROR_SUCCESS || !OpenReply(c.reply, MSG_LIST_FILES, probe) || !HasName(probe)) {
          // The mark's reply has just been read. Clearing the flag first keeps end() from waiting
          // for a second one.
          c.marked = false;
          return end();
        }
        if (const uint32_t r = take(status); r != ERROR_SUCCESS) return r;
        continue;
      }
      // A further entry only when it has come already; none ends the
      // listing and leaves the channel as it is.
      CancelCheck* caller = cancelCheck;
      // The caller's cancel check is set aside for this one short wait and put back right after
      // it. Whatever stops the wait, a timeout included, counts as the end of the listing.
      cancelCheck = nullptr;
      const uint32_t received = ReceiveMessage(c.reply, kListPollMs);
      cancelCheck = caller;
      if (received != ERROR_SUCCESS) return end();
      if (const uint32_t r = take(CheckReply(c.reply, true)); r != ERROR_SUCCESS) return r;
      continue;
    }
    while (c.reader.Next()) {
      if (c.reader.tag != MSG_LIST_FILES) continue;
      // The copy descends into the entry while the cursor's reader stays at the outer level, so
      // the next call carries on with the following entry.
      TlvReader entry = c.reader;
      if (!entry.Descend()) continue;
      if (const uint32_t r = counted(); r != ERROR_SUCCESS) return r;
      ReadFileListEntry(entry, isFolder, size, time, attributes, name);
      return ERROR_SUCCESS;
    }
    // This test comes after the entries are used up, so a closing reply with status 18 still gives
    // what it holds. With status 0 another reply follows without a new request.
    if (c.status != ERROR_SUCCESS) return end();
    if (const uint32_t r = take(ReceiveReply(c.reply, fileReplyTimeoutMs)); r != ERROR_SUCCESS) return r;
  }
}

uint32_t NrvConnection::SetFileInfo(std::string_view wirePath, std::optional<uint8_t> deny,
                                    std::optional<uint8_t> access, std::optional<uint64_t> size,
                                    std::optional<uint64_t> time, std::optional<uint32_t> attributes,
                                    SecretBuffer* key) {
  const bool rest = deny || access || size || attributes || key != nullptr;
  // Over TLS the time goes on its own, after the rest.
  const bool split = session->connection->IsTls() && time && rest;
  auto send = [&](bool withRest, bool withTime) -> uint32_t {
    TlvWriter writer;
    writer.AddText(kFieldPath, wirePath);
    writer.AddUint(kFieldAccount, session->vaultAccountId);
    if (withRest && deny) writer.AddUint(kFieldInfoDeny, *deny);
    if (withRest && access) writer.AddUint(kFieldInfoAccess, *access);
    if (withRest && size) writer.AddUint(kFieldInfoSize, *size);
    if (withTime && time) writer.AddUint(kFieldInfoTime, *time);
    if (withRest && attributes) writer.AddUint(kFieldInfoAttributes, *attributes);
    if (withRest && key != nullptr) writer.AddUint(kFieldKeyOut, 0);
    writer.Wrap(MSG_SET_FILE_INFO);
    const uint32_t status = SendRequest(writer, fileReplyTimeoutMs);
    // Only a request that asked for the key reads one from the reply. The buffer holds the reply
    // by now, so it is wiped on each way out.
    if (status != ERROR_SUCCESS || !withRest || key == nullptr) {
      SecureWipe(writer.buffer);
      return status;
    }
    TlvReader reader;
    uint32_t r = ERROR_GEN_FAILURE;
    // The key is taken only at its exact length; otherwise the caller's buffer is left as it was
    // and 31 is returned.
    if (OpenReply(writer.buffer, MSG_SET_FILE_INFO, reader) && reader.FindFirst(kFieldKeyOut) &&
        reader.valueLength == static_cast<int32_t>(kVaultFileKeySize)) {
      key->Assign(reader.value, kVaultFileKeySize);
      r = ERROR_SUCCESS;
    }
    SecureWipe(writer.buffer);
    return r;
  };
  if (!split) return send(true, true);
  // A failure here leaves the time unsent. If the second message fails instead, the changes and
  // any key from the first one stand.
  if (const uint32_t r = send(true, false); r != ERROR_SUCCESS) return r;
  return send(false, true);
}

// The path must already be in wire form, as EncryptVaultPath makes it; nothing is enciphered here.
// The same holds for the other messages below that take a wire path.
uint32_t NrvConnection::CreateFile(std::string_view wirePath, bool folder) {
  TlvWriter writer;
  writer.AddText(kFieldPath, wirePath);
  writer.AddUint(kFieldAccount, session->vaultAccountId);
  writer.AddUint(kFieldFolder, folder ? 1 : 0);
  writer.Wrap(MSG_CREATE_FILE);
  return SendRequest(writer, fileReplyTimeoutMs);
}

uint32_t NrvConnection::MoveFile(std::string_view sourceWirePath, std::string_view targetWirePath, bool replace,
                                 bool copy, std::optional<uint64_t> targetVault, bool workingCopy) {
  TlvWriter writer;
  writer.AddUint(kFieldAccount, session->vaultAccountId);
  writer.AddText(kFieldMoveTarget, targetWirePath);
  writer.AddText(kFieldMoveSource, sourceWirePath);
  if (replace) writer.AddUint(kFieldMoveReplace, 1);
  if (copy) writer.AddUint(kFieldMoveCopy, 1);
  // The working copy option goes out only together with a copy; on a plain move it is silently
  // dropped.
  if (copy && workingCopy) writer.AddUint(kFieldMoveWorkingCopy, 1);
  if (targetVault) writer.AddUint(kFieldMoveVault, *targetVault);
  writer.Wrap(MSG_MOVE_FILE);
  // A move gets ten minutes for its reply, where other file messages use the connection's file
  // timeout.
  return SendRequest(writer, kMoveReplyTimeoutMs);
}

// This only sends. Each request needs a matching ReceiveReadReply with the same sequence, or its
// reply stays in the channel for the next receiver.
uint32_t NrvConnection::SendReadRequest(std::string_view wirePath, uint64_t offset, uint64_t length,
                                        uint32_t sequence) {
  TlvWriter writer;
  writer.AddText(kFieldPath, wirePath);
  writer.AddUint(kFieldAccount, session->vaultAccountId);
  writer.AddUint(kFieldOffset, offset);
  writer.AddUint(kFieldLength, length);
  if (sequence != 0) writer.AddUint(kFieldReadSequence, sequence);
  writer.Wrap(MSG_READ_FILE);
  return SendMessage(Encoded(writer));
}

uint32_t NrvConnection::ReceiveReadReply(std::vector<uint8_t>& reply, const uint8_t*& data, uint32_t& length,
                                         uint32_t sequence) {
  data = nullptr;
  length = 0;
  const uint32_t status = ReceiveReply(reply, fileReplyTimeoutMs);
  // ERROR_MORE_DATA comes with a valid block, so it is read like a success and then returned:
  // callers must accept both codes as data. The block points into the caller's reply vector and is
  // lost when that is reused.
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return status;
  if (const uint32_t r = ReadBlockReply(reply, sequence, data, length); r != ERROR_SUCCESS) return r;
  return status;
}

uint32_t NrvConnection::SendWriteRequest(std::string_view wirePath, uint64_t offset, uint64_t length,
                                         const uint8_t* data, uint32_t sequence) {
  // The block limit applies only when data is sent along. Without data the length is the total
  // announced for blocks that follow through SendWriteData, and may be far larger.
  if (data != nullptr && length > kVaultBlockSize) return ERROR_INVALID_PARAMETER;
  TlvWriter writer(data != nullptr ? static_cast<uint32_t>(length) + 64 : 0);
  writer.AddText(kFieldPath, wirePath);
  writer.AddUint(kFieldAccount, session->vaultAccountId);
  writer.AddUint(kFieldOffset, offset);
  if (sequence != 0) writer.AddUint(kFieldWriteSequence, sequence);
  if (data != nullptr)
    writer.AddBytes(kFieldData, data, static_cast<uint32_t>(length));
  else
    writer.AddUint(kFieldTotal, length);
  writer.Wrap(MSG_WRITE_FILE);
  return SendMessage(Encoded(writer));
}

// The message carries no path or offset; the sequence is all that ties the block to the write
// announced by SendWriteRequest, so it is written even when it is 0.
uint32_t NrvConnection::SendWriteData(uint32_t sequence, const uint8_t* data, uint32_t length) {
  if (length > kVaultBlockSize) return ERROR_INVALID_PARAMETER;
  TlvWriter writer(length + 16);
  writer.AddUint(kFieldWriteSequence, sequence);
  writer.AddBytes(kFieldData, data, length);
  writer.Wrap(MSG_WRITE_FILE);
  return SendMessage(Encoded(writer));
}

uint32_t NrvConnection::ReceiveWriteAck(uint32_t* count, uint32_t sequence) {
  // The count is cleared before the wait, so a failed receive can't leave an older count behind.
  if (count != nullptr) *count = 0;
  std::vector<uint8_t> reply;
  const uint32_t status = ReceiveReply(reply, fileReplyTimeoutMs);
  if (status != ERROR_SUCCESS) return status;
  return ReadWriteAck(reply, sequence, count);
}

}  // namespace Norvane
