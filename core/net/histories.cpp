/*
 * Turns flat tag-length-value replies into lists for the console. A connection method builds a
 * request, sends it, opens the reply container in the same writer's buffer and hands the contents
 * to a reader that needs no network. A record has no end mark: the field that starts one also ends
 * the record before it. Tag numbers overlap between replies (36 is a vault name in one and starts
 * an entry in another), so a reader fits its own reply alone. Session paths are decrypted before
 * folding, because the fold patterns compare plain names and suffixes.
 */
#include "core/net/histories.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <tuple>
#include <string_view>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/token/codec/tlv.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// MSG_ACCESS_HISTORY request fields.
constexpr uint32_t kFieldTokenId = 4;
constexpr uint32_t kFieldGroupId = 5;
constexpr uint32_t kFieldSessionId = 6;
// Access history reply fields.
constexpr uint32_t kFieldAccessTime = 32;  // starts a record
constexpr uint32_t kFieldAccessToken = 33;
constexpr uint32_t kFieldClientVersion = 34;
constexpr uint32_t kFieldPrivilege = 35;
constexpr uint32_t kFieldVaultName = 36;
constexpr uint32_t kFieldNameId = 37;  // starts the name list
constexpr uint32_t kFieldName = 38;
constexpr uint32_t kFieldClientIp = 39;
constexpr uint32_t kFieldSession = 40;
constexpr uint32_t kFieldVaultNumber = 44;
// Session record reply fields.
constexpr uint32_t kFieldAction = 41;  // starts an entry
constexpr uint32_t kFieldPath = 42;
constexpr uint32_t kFieldTime = 43;
// MSG_MANAGEMENT_LOG reply fields.
constexpr uint32_t kFieldLogTime = 36;  // starts an entry
constexpr uint32_t kFieldLogPolicy = 32;
constexpr uint32_t kFieldLogName = 33;
constexpr uint32_t kFieldLogToken = 34;
constexpr uint32_t kFieldLogIp = 35;

constexpr uint32_t kHistoryReserve = 256;
// Taken from the array type, so the length checks and copies below can't drift from the size of
// the destination.
constexpr size_t kIdSize = std::tuple_size_v<TokenId>;
constexpr char kUnknown[] = "Unknown";
constexpr char kNotAvailable[] = "N/A";
constexpr std::string_view kShortened = "...";
// The temporary name the vault code gives its uploads.
constexpr std::string_view kUploadSuffix = "~RV.TMP";
constexpr std::string_view kNewFolder = "New folder";

// A view, not a copy: the buffer the reader was opened on has to stay alive and unchanged while
// the span is in use.
std::span<const uint8_t> Contents(const TlvReader& r) {
  return {r.data, static_cast<size_t>(r.length)};
}

// Reads one field of an access record.
void ReadAccessField(const TlvReader& r, AccessRecord& record) {
  switch (r.tag) {
    case kFieldAccessTime: record.accessTime = r.ValueAsUint(); break;
    case kFieldAccessToken:
      // Cleared before the length test, so an id of the wrong size leaves zeros instead of an id
      // read earlier in the same record.
      record.tokenId = {};
      if (r.valueLength == static_cast<int32_t>(kIdSize)) std::copy_n(r.value, kIdSize, record.tokenId.begin());
      break;
    case kFieldClientVersion: record.clientVersion = r.ValueAsString(); break;
    // The server sends the character code as a number; the low byte is kept, so 0x32 becomes '2'.
    case kFieldPrivilege: record.privilege = static_cast<char>(r.ValueAsUint() & 0xFF); break;
    case kFieldVaultName: record.vaultName = r.ValueAsString(); break;
    case kFieldClientIp: record.clientIp = r.ValueAsString(); break;
    case kFieldSession: record.sessionId = r.ValueAsUint(); break;
    case kFieldVaultNumber: {
      // 16 hex digits of a 64-bit value and the terminator. Zero prints as "0", so a vault number
      // that was sent is not empty.
      char text[17];
      std::snprintf(text, sizeof text, "%" PRIX64, r.ValueAsUint());
      record.vaultNumber = text;
      break;
    }
    default: break;
  }
}

void FinishAccessRecord(AccessRecord& record, std::vector<AccessRecord>& out) {
  // Records past the cap are dropped here while the caller reads on, because the name list comes
  // after the records.
  if (out.size() >= kMaxHistoryRecords) return;
  if (record.clientIp.empty()) record.clientIp = kNotAvailable;
  if (record.vaultName.empty()) record.vaultName = kNotAvailable;
  // Leaves the caller's record moved from; ReadAccessHistory assigns a fresh one at the next start
  // field.
  out.push_back(std::move(record));
}

// Codes 4 and 5 share a name, which lets FoldSessionHistory merge them when they follow each other
// on one path.
std::string_view ActionName(uint32_t code) {
  switch (code) {
    case kActionCreated: return "Created";
    case kActionRemoved: return "Removed";
    case kActionDownloaded: return "Downloaded";
    case kActionModified:
    case kActionModified2: return "Modified";
    case kActionMoved: return "Moved";
    case kActionCopied: return "Copied";
    case kActionTo: return "To";
    default: return kUnknown;
  }
}

// One expected raw entry. The path is a pointer, so the string must outlive the Matches call;
// giving one pointer to several steps demands the same path in all of them.
struct Step {
  uint32_t code;
  const std::string* path;
};

// Whether the entries from `at` on have exactly these codes and paths.
bool Matches(const std::vector<SessionHistoryEntry>& raw, size_t at, std::initializer_list<Step> steps) {
  // Keeps raw[i] in range near the end of the list. Needs at <= raw.size(), or the unsigned
  // subtraction would wrap.
  if (raw.size() - at < steps.size()) return false;
  size_t i = at;
  for (const Step& s : steps) {
    if (raw[i].actionCode != s.code || raw[i].path != *s.path) return false;
    ++i;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Copies the first raw entry, so the folded line keeps the time at which the operation began: raw
// times 10 to 13 give 10.
SessionHistoryEntry Folded(const SessionHistoryEntry& first, const std::string& path, uint32_t code,
                           std::string_view action) {
  SessionHistoryEntry e = first;
  e.path = path;
  e.actionCode = code;
  e.action = action;
  return e;
}

}  // namespace

void DestroyIdNameMap(IdNameMap& map) { map.clear(); }

void ReadAccessHistory(std::span<const uint8_t> fields, std::vector<AccessRecord>& out) {
  out.clear();
  TlvReader r = TlvReader::Over(fields);
  AccessRecord record;
  bool inRecord = false;
  bool inNames = false;
  IdNameMap names;
  std::optional<TokenId> nameId;
  while (r.Next()) {
    // The first name id closes the open record and switches to the name list for good; a record
    // field after this point is ignored.
    if (!inNames && r.tag == kFieldNameId) {
      if (inRecord) FinishAccessRecord(record, out);
      inRecord = false;
      inNames = true;
    }
    if (inNames) {
      if (r.tag == kFieldNameId) {
        // Reset first, so that the name after a malformed id is dropped instead of going to the id
        // before it.
        nameId.reset();
        if (r.valueLength == static_cast<int32_t>(kIdSize)) {
          nameId.emplace();
          std::copy_n(r.value, kIdSize, nameId->begin());
        }
      } else if (r.tag == kFieldName && nameId) {
        // Assignment, not insertion: when an id is listed twice, the later name wins.
        names[*nameId] = r.ValueAsString();
      }
      continue;
    }
    if (r.tag == kFieldAccessTime) {
      if (inRecord) FinishAccessRecord(record, out);
      record = AccessRecord{};
      inRecord = true;
    }
    // Fields ahead of the first start field belong to no record and are skipped.
    if (inRecord) ReadAccessField(r, record);
  }
  if (inRecord) FinishAccessRecord(record, out);
  // Names can be matched only now, since they arrive after the records. An id without a name, the
  // zero id of a malformed field among them, normally ends as "Unknown".
  for (AccessRecord& a : out) {
    const auto found = names.find(a.tokenId);
    a.tokenName = found != names.end() ? found->second : kUnknown;
  }
  DestroyIdNameMap(names);
}

void ReadSessionRecords(std::span<const uint8_t> fields, std::vector<SessionHistoryEntry>& out) {
  out.clear();
  TlvReader r = TlvReader::Over(fields);
  while (r.Next()) {
    if (r.tag == kFieldAction) {
      // The cap is tested at a start field, so entry 1000 still gets its path and time. Nothing of
      // use follows the entries, so reading can stop here.
      if (out.size() >= kMaxHistoryRecords) break;
      out.emplace_back();
      out.back().actionCode = static_cast<uint32_t>(r.ValueAsUint());
    } else if (!out.empty() && r.tag == kFieldPath) {
      out.back().path = r.ValueAsString();
    } else if (!out.empty() && r.tag == kFieldTime) {
      out.back().time = r.ValueAsUint();
    }
  }
}

// An entry is held aside until the next start field or the end of the reply. An error therefore
// drops the entry it occurs in and leaves the finished ones in out.
uint32_t ReadManagementLog(std::span<const uint8_t> fields, std::vector<ManagementLogEntry>& out) {
  out.clear();
  TlvReader r = TlvReader::Over(fields);
  std::optional<ManagementLogEntry> entry;
  while (r.Next()) {
    if (r.tag == kFieldLogTime) {
      if (entry) {
        out.push_back(*entry);
        // The 500th entry is complete when the next one starts. Returning here means a malformed
        // id further on is not reported.
        if (out.size() >= kMaxManagementLog) return ERROR_SUCCESS;
      }
      entry.emplace();
      entry->accessTime = r.ValueAsUint();
      continue;
    }
    if (!entry) continue;
    switch (r.tag) {
      case kFieldLogPolicy:
        // Stricter than the access history, where a wrong length only blanks the id: here it ends
        // the reading with an error.
        if (r.valueLength != static_cast<int32_t>(entry->policyId.size())) return ERROR_INVALID_PARAMETER;
        std::copy_n(r.value, entry->policyId.size(), entry->policyId.begin());
        break;
      case kFieldLogName: entry->name = r.ValueAsString(); break;
      case kFieldLogToken:
        if (r.valueLength != static_cast<int32_t>(kIdSize)) return ERROR_INVALID_PARAMETER;
        std::copy_n(r.value, kIdSize, entry->tokenId.begin());
        break;
      case kFieldLogIp: entry->connectingIp = r.ValueAsString(); break;
      default: break;
    }
  }
  if (entry) out.push_back(*entry);
  return ERROR_SUCCESS;
}

// Tries the patterns at each position, longest first, and steps past what matched; entries that
// fit none are named one by one. The order matters, because shorter patterns are also the
// beginnings of longer ones.
void FoldSessionHistory(const std::vector<SessionHistoryEntry>& raw, std::vector<SessionHistoryEntry>& out) {
  out.clear();
  for (size_t at = 0; at < raw.size();) {
    const std::string& p = raw[at].path;
    const std::string t = p + std::string(kUploadSuffix);
    // An update of a file through a temporary copy. The two forms differ in whether the download
    // (3) comes before or after the copy (7, 8). Tested ahead of the bare copy below, which would
    // otherwise swallow the start of the second form.
    if (Matches(raw, at, {{3, &p}, {7, &p}, {8, &t}, {4, &t}, {5, &t}, {6, &t}, {8, &p}}) ||
        Matches(raw, at, {{7, &p}, {8, &t}, {3, &p}, {4, &t}, {5, &t}, {6, &t}, {8, &p}})) {
      out.push_back(Folded(raw[at], p, kActionModified, "Updated"));
      at += 7;
      continue;
    }
    if (raw.size() - at >= 4) {
      // The final name of an upload stands only in the fourth entry, so the temporary name is
      // derived backwards from it: "Q3.xls" there requires "Q3.xls~RV.TMP" in the three before.
      // The size test above makes the index valid.
      const std::string& p4 = raw[at + 3].path;
      const std::string t4 = p4 + std::string(kUploadSuffix);
      if (Matches(raw, at, {{1, &t4}, {5, &t4}, {6, &t4}, {8, &p4}})) {
        out.push_back(Folded(raw[at], p4, kActionCreated, "Uploaded"));
        at += 4;
        continue;
      }
    }
    if (raw.size() - at >= 3 && EndsWith(p, kNewFolder)) {
      // A folder made under the default name and then renamed. The new path may be anything, as it
      // is compared with itself: create and move "\New folder", then to "\Plans", gives "Created"
      // for "\Plans".
      const std::string& p3 = raw[at + 2].path;
      if (Matches(raw, at, {{1, &p}, {6, &p}, {8, &p3}})) {
        out.push_back(Folded(raw[at], p3, raw[at].actionCode, "Created"));
        at += 3;
        continue;
      }
    }
    // Has to come after the upload test, since an upload also starts with 1 and 5 on one path.
    if (Matches(raw, at, {{1, &p}, {5, &p}})) {
      out.push_back(Folded(raw[at], p, raw[at].actionCode, "Created"));
      at += 2;
      continue;
    }
    // A copy to the temporary name without the rest of an update gives no line at all.
    if (Matches(raw, at, {{7, &p}, {8, &t}})) {
      at += 2;
      continue;
    }
    const SessionHistoryEntry& e = raw[at++];
    const size_t suffix = e.path.find(kUploadSuffix);
    const bool temporary = suffix != std::string::npos && suffix + kUploadSuffix.size() == e.path.size();
    // Other work on a temporary file is hidden. Move, copy and "To" stay, because they describe
    // one operation between them and dropping one would leave the other end unexplained.
    if (temporary && e.actionCode != kActionMoved && e.actionCode != kActionCopied && e.actionCode != kActionTo)
      continue;
    const std::string_view action = ActionName(e.actionCode);
    // Compares with the last line given out, by name and not by code: 4 then 5 on one path gives a
    // single "Modified" with the first time.
    if (!out.empty() && out.back().path == e.path && out.back().action == action) continue;
    out.push_back(Folded(e, e.path, e.actionCode, action));
  }
}

uint32_t NrvConnection::GetAccessHistory(std::vector<AccessRecord>& out, const TokenId* id, bool group) {
  out.clear();
  TlvWriter writer(kHistoryReserve);
  // Without an id the request has no fields and asks for the whole history; group then has no
  // effect.
  if (id != nullptr) writer.AddBytes(group ? kFieldGroupId : kFieldTokenId, id->data(), kIdSize);
  writer.Wrap(MSG_ACCESS_HISTORY);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_ACCESS_HISTORY)); r != ERROR_SUCCESS) return r;
  TlvReader reader;
  if (!OpenReply(writer.buffer, MSG_ACCESS_HISTORY, reader)) return ERROR_GEN_FAILURE;
  ReadAccessHistory(Contents(reader), out);
  return ERROR_SUCCESS;
}

// Uses the same message as the access history; the session id field is what asks for actions
// instead.
uint32_t NrvConnection::GetSessionHistoryRecords(uint64_t sessionId, std::vector<SessionHistoryEntry>& out) {
  out.clear();
  TlvWriter writer(kHistoryReserve);
  writer.AddUint(kFieldSessionId, sessionId);
  writer.Wrap(MSG_ACCESS_HISTORY);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_ACCESS_HISTORY)); r != ERROR_SUCCESS) return r;
  TlvReader reader;
  if (!OpenReply(writer.buffer, MSG_ACCESS_HISTORY, reader)) return ERROR_GEN_FAILURE;
  ReadSessionRecords(Contents(reader), out);
  for (SessionHistoryEntry& e : out) {
    // The "..." in front of a shortened path is not encrypted. It is cut off before decryption and
    // put back after.
    const bool shortened = e.path.starts_with(kShortened);
    const std::string_view encrypted = std::string_view(e.path).substr(shortened ? kShortened.size() : 0);
    std::string plain;
    if (DecryptVaultPath(plain, encrypted) != ERROR_SUCCESS) {
      // One path that can't be decrypted doesn't fail the list; the entry keeps its time and
      // action.
      e.path = kUnknown;
      continue;
    }
    e.path = shortened ? std::string(kShortened) + plain : plain;
  }
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::GetSessionHistory(uint64_t sessionId, std::vector<SessionHistoryEntry>& out) {
  BusyLockGuard hold(*sessionLock);
  // Raw entries go to a local list, so a failed request leaves the caller's list as it was.
  std::vector<SessionHistoryEntry> raw;
  if (const uint32_t r = GetSessionHistoryRecords(sessionId, raw); r != ERROR_SUCCESS) return r;
  FoldSessionHistory(raw, out);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::GetManagementLog(std::vector<ManagementLogEntry>& out) {
  out.clear();
  TlvWriter writer(kHistoryReserve);
  writer.Wrap(MSG_MANAGEMENT_LOG);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_MANAGEMENT_LOG)); r != ERROR_SUCCESS) return r;
  TlvReader reader;
  if (!OpenReply(writer.buffer, MSG_MANAGEMENT_LOG, reader)) return ERROR_GEN_FAILURE;
  // A malformed id gives an error together with the entries read before it, so out may be
  // non-empty on failure.
  return ReadManagementLog(Contents(reader), out);
}

}  // namespace Norvane
