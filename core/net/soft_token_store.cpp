/*
 * Turns a token record into a digest-protected TLV file and back, and manages those files in a
 * per-user folder. Reading goes from token id to path to bounded file contents to Parse; writing
 * goes from Serialize to a temporary file that is renamed into place. The base folder is found
 * once and cached under a mutex, the only locking done here. Failures from the system arrive as
 * errno and leave as Win32 codes, while an empty string or buffer signals failure between the
 * helpers.
 */
#include "core/net/soft_token_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "core/token/crypto/crypto.h"
#include "core/token/codec/tlv.h"
#include "platform/win32_errors.h"

namespace Norvane {

namespace detail {
void (*g_softTokenBeforeReplaceHook)() = nullptr;
}

namespace {

constexpr uint32_t kTagFile = 0x7C;
constexpr uint32_t kTagTokenId = 0x89;  // 137
constexpr uint32_t kTagHost = 0x8A;     // 138
constexpr uint32_t kTagAccount = 0x8B;  // 139
constexpr uint32_t kTagKey = 0x8C;      // 140
constexpr uint32_t kTagCounter = 0x8D;  // 141
constexpr uint32_t kTagPort = 0x8E;     // 142
constexpr uint32_t kTagVersion = 0x8F;  // 143
constexpr uint32_t kTagNote = 0x90;     // 144
constexpr uint64_t kFormatVersion = 1;
constexpr size_t kDigestSize = 32;
constexpr size_t kKeySize = 32;

constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorReadFault = 30;
constexpr uint32_t kErrorDiskFull = 112;

// The fallback lets one table serve both directions: callers pass the read or the write fault for
// any errno not listed here.
uint32_t Win32FromErrno(int error, uint32_t fallback) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return fallback;
  }
}

// --- the folder ---

std::mutex g_folderMutex;
std::string g_baseFolder;  // ".../norvane/" once found

// Creates each missing folder of path (absolute, ending in '/') owner-only.
void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
}

// Tries XDG_DATA_HOME, then HOME, then the password database, and accepts only absolute paths, so
// the store never depends on the current directory. Returns empty when none of them qualifies.
std::string FindBaseFolder() {
  // XDG: a relative XDG_DATA_HOME is to be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string data;
  if (xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir = (home != nullptr && home[0] == '/') ? home : "";
    if (homeDir.empty()) {
      if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        homeDir = pw->pw_dir;
    }
    if (homeDir.empty()) return {};
    data = homeDir + "/.local/share";
  }
  // data starts with '/' on both branches, so back() is valid here. "/data" and "/data/" both end
  // up as "/data/norvane/".
  if (data.back() != '/') data += '/';
  std::string base = data + "norvane/";
  MakeFolders(base);
  return base;
}

// Returns a copy made under the lock, so the caller's string survives a later
// ForgetSoftTokenFolder. Once a folder is found, changes to the environment go unnoticed until
// that call.
std::string BaseFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  if (g_baseFolder.empty()) g_baseFolder = FindBaseFolder();  // empty: look again next time
  return g_baseFolder;
}

std::string FileName(const TokenId& id) { return FormatTokenId(id) + ".dat"; }

bool EndsWithDat(const char* name) {
  size_t n = std::strlen(name);
  // The length test comes first because name + n - 4 would point before the string for shorter
  // names.
  return n >= 4 && std::strcmp(name + n - 4, ".dat") == 0;
}

// A soft-token file is a few hundred bytes; anything past this is no such file.
constexpr size_t kMaxFileSize = 64 * 1024;

// A field's unsigned value when it fits `limit`.
std::optional<uint64_t> UintUpTo(const TlvReader& r, uint64_t limit) {
  uint64_t v = 0;
  for (int32_t i = 0; r.value != nullptr && i < r.valueLength; ++i) {
    v = v << 8 | r.value[i];
    if (v > limit) return std::nullopt;
  }
  return v;
}

// Reads the whole file; a Win32 code on failure. Without blocking on
// something that is no regular file.
uint32_t ReadWholeFile(const std::string& path, SecretBuffer& out) {
  // Opening a FIFO for reading would wait for a writer without O_NONBLOCK. The type and size are
  // then checked on the descriptor, so they describe the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Win32FromErrno(errno, kErrorReadFault);
  uint32_t result = ERROR_SUCCESS;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    result = Win32FromErrno(errno, kErrorReadFault);
  } else if (!S_ISREG(st.st_mode)) {
    result = ERROR_ACCESS_DENIED;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    result = ERROR_INVALID_PARAMETER;
  } else {
    out.Resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t got = read(fd, out.data() + done, out.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = Win32FromErrno(errno, kErrorReadFault);
        break;
      }
      if (got == 0) break;  // shrank while reading: what was read is parsed
      done += static_cast<size_t>(got);
    }
    out.Resize(done);
  }
  close(fd);
  return result;
}

// write may accept only part of the data, so the loop continues from what was taken and retries
// when a signal interrupts it.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

namespace detail {
void ForgetSoftTokenFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_baseFolder.clear();
}
}  // namespace detail

// --- records ---

void SoftTokenLoginScratch::Wipe() {
  inProgress = false;
  for (SecretBuffer* value : {&tokenKey, &nextKey, &serverValue, &clientKey, &serverProof})
    SecureWipe(value->data(), value->size());
}

SoftTokenRecord::SoftTokenRecord() { InitCryptoLibrary(); }

// Parse walks forward from the token id through host, account and note, so these four must keep
// this order.
SecretBuffer SoftTokenRecord::Serialize() const {
  SecretBuffer out;
  if (!valid) return out;
  uint32_t reserve =
      static_cast<uint32_t>(serverHost.size() + account.size() + note.size() + kKeySize + 64);
  TlvWriter writer(reserve);
  writer.AddBytes(kTagTokenId, tokenId.data(), static_cast<uint32_t>(tokenId.size()));
  writer.AddText(kTagHost, serverHost);
  writer.AddText(kTagAccount, account);
  writer.AddText(kTagNote, note);
  writer.AddBytes(kTagKey, storedKey.data(), static_cast<uint32_t>(storedKey.size()));
  writer.AddUint(kTagCounter, loginCounter);
  // Leaving out the default port is lossless, because Parse starts from the same default when the
  // field is missing.
  if (serverPort != kSoftTokenDefaultPort) writer.AddUint(kTagPort, serverPort);
  writer.AddUint(kTagVersion, kFormatVersion);
  writer.Wrap(kTagFile);
  writer.Finish();

  const std::vector<uint8_t>& element = writer.buffer;
  // The digest sits after the element and covers all of it, outer tag included; Parse splits the
  // last 32 bytes off again.
  out.Resize(element.size() + kDigestSize);
  std::memcpy(out.data(), element.data(), element.size());
  bool hashed = Sha256(element.data(), static_cast<uint32_t>(element.size()), out.data() + element.size()) == 0;
  // The writer's copy holds the stored key too.
  SecureWipe(writer.buffer.data(), writer.buffer.capacity());
  // An empty result makes WriteSoftTokenFile refuse the record before it touches the disk.
  if (!hashed) out.Clear();
  return out;
}

// Fields are gathered in locals and moved into the record only after the last check, so a refused
// file cannot leave a half-filled record. Login state such as pinKey and keyChanged is not in the
// file and stays as it was.
bool SoftTokenRecord::Parse(std::span<const uint8_t> bytes) {
  valid = false;
  serverPort = kSoftTokenDefaultPort;
  // At least one byte must remain besides the digest, so 33 bytes is the shortest input that goes
  // on to hashing. The upper bound keeps the 32-bit length cast below exact.
  if (bytes.size() <= kDigestSize || bytes.size() - kDigestSize > INT32_MAX) return false;
  const size_t bodySize = bytes.size() - kDigestSize;
  uint8_t digest[kDigestSize];
  if (Sha256(bytes.data(), static_cast<uint32_t>(bodySize), digest) != 0 ||
      std::memcmp(digest, bytes.data() + bodySize, kDigestSize) != 0)
    return false;

  TlvReader reader = TlvReader::Over(bytes.first(bodySize), true);
  if (!reader.Validate()) return false;
  if (!reader.FindFirst(kTagFile) || !reader.Descend()) return false;

  // Walks on from the current field to the next one with this tag.
  auto seek = [&reader](uint32_t tag) {
    while (reader.Next()) {
      if (reader.tag == tag) return true;
    }
    return false;
  };
  TokenId id{};
  if (!reader.FindFirst(kTagTokenId) || reader.valueLength != static_cast<int32_t>(id.size()))
    return false;
  std::memcpy(id.data(), reader.value, id.size());
  if (!seek(kTagHost)) return false;
  std::string host = reader.ValueAsString();
  if (!seek(kTagAccount)) return false;
  std::string accountText = reader.ValueAsString();
  // A missing note is read as empty, but the search for it has then run past the remaining fields.
  // That is why the key and the numbers are looked up with FindFirst instead of seek.
  std::string noteText = seek(kTagNote) ? reader.ValueAsString() : std::string();

  if (!reader.FindFirst(kTagKey) || reader.valueLength != static_cast<int32_t>(kKeySize)) return false;
  SecretBuffer key(reader.value, kKeySize);
  // Values that do not fit are refused, never cut.
  if (!reader.FindFirst(kTagCounter)) return false;
  const std::optional<uint64_t> counter = UintUpTo(reader, UINT32_MAX);
  if (!counter) return false;
  std::optional<uint64_t> port = kSoftTokenDefaultPort;
  if (reader.FindFirst(kTagPort)) port = UintUpTo(reader, UINT16_MAX);
  if (!port) return false;
  // A file without a version field is taken as version 1; a 2 is refused.
  uint64_t version = reader.FindFirst(kTagVersion) ? reader.ValueAsUint() : kFormatVersion;
  if (version > kFormatVersion) return false;

  tokenId = id;
  serverHost = std::move(host);
  account = std::move(accountText);
  note = std::move(noteText);
  storedKey = std::move(key);
  loginCounter = static_cast<uint32_t>(*counter);
  serverPort = static_cast<uint32_t>(*port);
  valid = true;
  return true;
}

// --- the folder and its files ---

std::string SoftTokenPath() {
  std::string base = BaseFolder();
  if (base.empty()) return {};
  std::string folder = base + "SoftTokens/";
  mkdir(folder.c_str(), 0700);  // its failure shows in the file operation that follows
  return folder;
}

std::string SoftTokenPath(const TokenId& id) {
  std::string folder = SoftTokenPath();
  // An empty folder must stay an empty path, since the bare file name would refer to the current
  // directory.
  return folder.empty() ? std::string() : folder + FileName(id);
}

// ids and fileTimes are filled in step, so the same index in both belongs to the same file. Both
// are cleared first and stay empty when the folder cannot be opened.
void ListSoftTokenFiles(std::vector<TokenId>& ids, std::vector<int64_t>* fileTimes) {
  ids.clear();
  if (fileTimes != nullptr) fileTimes->clear();
  std::string folder = SoftTokenPath();
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<std::string, int64_t>> entries;
  while (const dirent* entry = readdir(dir)) {
    if (!EndsWithDat(entry->d_name)) continue;
    struct stat st {};
    // With flag 0 links are followed, so a dangling link is skipped, as is a directory whose name
    // ends in ".dat".
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    entries.emplace_back(entry->d_name, static_cast<int64_t>(st.st_mtim.tv_sec));
  }
  closedir(dir);
  // readdir promises no order; sorting the pairs puts names first.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, time] : entries) {
    ids.push_back(ParseTokenId(name));
    if (fileTimes != nullptr) fileTimes->push_back(time);
  }
}

uint32_t ReadSoftTokenFile(const TokenId& id, SoftTokenRecord& record) {
  std::string path = SoftTokenPath(id);
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  SecretBuffer contents;
  uint32_t result = ReadWholeFile(path, contents);
  if (result != ERROR_SUCCESS) return result;
  return record.Parse(contents.span()) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

uint32_t WriteSoftTokenFile(const SoftTokenRecord& record) {
  // An empty file would destroy the token for good.
  if (!record.valid) return ERROR_INVALID_PARAMETER;
  SecretBuffer contents = record.Serialize();
  if (contents.empty()) return ERROR_INVALID_PARAMETER;
  std::string path = SoftTokenPath(record.tokenId);
  if (path.empty()) return ERROR_PATH_NOT_FOUND;

  // The new file ends in a random suffix, so the "*.dat" listing never
  // sees it and two writers never share it.
  std::string temp = path + ".XXXXXX";
  // mkostemp writes the chosen suffix into temp itself, so the later rename and unlink use the
  // real name. Being in the same folder keeps the rename within one file system.
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // owner-only
  if (fd < 0) return Win32FromErrno(errno, kErrorWriteFault);
  uint32_t result = ERROR_SUCCESS;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!WriteAll(fd, contents.data(), contents.size()) || fsync(fd) != 0)
    result = Win32FromErrno(errno, kErrorWriteFault);
  // close can report a late write error, so it counts too, but it does not replace an earlier one.
  if (close(fd) != 0 && result == ERROR_SUCCESS) result = Win32FromErrno(errno, kErrorWriteFault);
  if (result == ERROR_SUCCESS) {
    if (detail::g_softTokenBeforeReplaceHook != nullptr) detail::g_softTokenBeforeReplaceHook();
    if (rename(temp.c_str(), path.c_str()) != 0) result = Win32FromErrno(errno, kErrorWriteFault);
  }
  if (result != ERROR_SUCCESS) {
    // The error code is already saved in result, so unlink may change errno freely.
    unlink(temp.c_str());
    return result;
  }
  // Make the rename itself durable.
  std::string folder = path.substr(0, path.rfind('/') + 1);
  // Failures here are not reported, because the new file is already in place under its final name.
  if (int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return ERROR_SUCCESS;
}

// Deleting a token that has no file reports ERROR_FILE_NOT_FOUND, not success.
uint32_t DeleteSoftTokenFile(const TokenId& id) {
  std::string path = SoftTokenPath(id);
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  return unlink(path.c_str()) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno, kErrorWriteFault);
}

}  // namespace Norvane
