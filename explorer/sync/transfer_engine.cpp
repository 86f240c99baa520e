/*
 * Copies, moves and merges files and folders between the disk and vaults. TransferItems wraps
 * TransferAll, which first offers each top-level source to TransferItem; what the server does not
 * do is listed, its names checked and, for a merge, compared before anything is streamed. The
 * steps then keep a fixed order: created entries, changed entries, deletion of extras, folder
 * times, and last the sources of a move. TransferFile has CopyFileData write under a temporary
 * name and puts that over the target only when it is complete.
 */
#include "explorer/sync/transfer_engine.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/net/vault_items.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "explorer/sync/block_requests.h"
#include "explorer/sync/merge_compare.h"
#include "explorer/sync/update_file.h"
#include "platform/busy_lock.h"
#include "platform/shared_file.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr uint64_t kLocalPiece = 16384;
// 50 MiB for each range the server copies. A stop is looked at between ranges, so a larger value
// makes a stop act later.
constexpr uint64_t kRangeCopyChunk = 52428800;
constexpr uint64_t kStreamPiece = 1048576;
constexpr size_t kLocalNameMax = NAME_MAX;
constexpr size_t kStatusName = 23;
constexpr size_t kListingName = 17;

// Local descriptors and vault handles share one int32_t. The cast keeps the comparison unsigned,
// so a handle with its top bit set counts as a large number and not as a negative one.
bool IsVaultHandle(int32_t handle) { return static_cast<uint32_t>(handle) >= kVaultHandleBase; }

// ENAMETOOLONG is mapped here so that a name the system refuses gives the same code as the length
// check in CheckRelativeName.
uint32_t FromErrno(int error) {
  return error == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : Win32ErrorFromErrno(error);
}

// A handle of the file API closed when its scope ends.
class OpenHandle {
 public:
  explicit OpenHandle(NrvFileSystem& fs) : fs_(fs) {}
  ~OpenHandle() { (void)Close(); }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  int32_t& get() { return handle_; }
  // Gives the close's own code, which TransferFile counts as part of the write; the destructor
  // drops it. A handle of 0 means nothing is open and gives 0.
  uint32_t Close() { return handle_ != 0 ? fs_.Close(handle_) : 0; }

 private:
  NrvFileSystem& fs_;
  int32_t handle_ = 0;
};

// The folder that holds a source, as a folder text JoinName takes.
std::string BaseFolder(const std::string& source) {
  if (ParseVaultUrl(source).type != VAULT_URL_NONE) return ParentVaultUrl(source);
  // "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".". The root needs its own case
  // because cutting at position 0 would leave an empty text.
  const size_t slash = source.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : source.substr(0, slash);
}

// Keeps the last character whatever it is: "/data//" becomes "/data", while "/" stays "/" and does
// not become empty.
std::string TrimSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// The server copies or moves one vault item (the session on the source's
// vault); a move, and a copy that is not a working copy, first makes sure
// nothing below the source is open for writing here.
uint32_t AskServer(NrvFileSystem& fs, const std::string& from, const std::string& to, bool replace, bool copy,
                   bool workingCopy, std::optional<uint64_t> targetVault) {
  // Held until the function returns, so that encrypting the paths, checking for open files and the
  // move itself happen under one hold of the session lock.
  BusyLockGuard hold(*fs.sessionLock);
  std::string fromWire, toWire;
  if (const uint32_t r = fs.EncryptVaultPath(fromWire, from); r != 0) return r;
  if (const uint32_t r = fs.EncryptVaultPath(toWire, to); r != 0) return r;
  if (!(copy && workingCopy)) {
    if (const uint32_t r = fs.CheckOpenBelow(fromWire, kVaultDenyWrite); r != 0) return r;
  }
  return fs.MoveFile(fromWire, toWire, replace, copy, targetVault, workingCopy);
}

// Whether a local path's folder, links resolved, lies inside the root
// (already resolved).
bool LocalParentInside(const std::string& path, const std::string& root) {
  // Only the parent is resolved, as the target itself may not exist yet. A parent that is missing
  // or cannot be resolved counts as outside.
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::unique_ptr<char, decltype(&free)> real(realpath(parent.c_str(), nullptr), &free);
  if (real == nullptr) return false;
  const std::string resolved = real.get();
  // The character after the root must be a slash: with the root "/data/a", "/data/a/x" is inside
  // while "/data/ab" merely starts with the same letters. The root "/" already ends in its slash
  // and is exempt.
  return resolved == root || (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                              (root == "/" || resolved[root.size()] == '/'));
}

// The block transfers' endpoints on a local handle.
struct LocalSide {
  NrvFileSystem* fs = nullptr;
  int32_t handle = 0;
  uint64_t offset = 0;
};

uint32_t WriteReceived(void* context, uint32_t, uint8_t* data, uint32_t length, uint64_t position) {
  auto* side = static_cast<LocalSide*>(context);
  if (side == nullptr || side->fs == nullptr) return ERROR_INVALID_HANDLE;
  uint32_t written = 0;
  if (const uint32_t r = side->fs->Write(side->handle, data, length, side->offset + position, &written); r != 0)
    return r;
  // A write that succeeds but takes fewer bytes becomes an error, so a partly written block is not
  // counted as received.
  return written == length ? 0 : ERROR_ACCESS_DENIED;
}

uint32_t ReadToSend(void* context, uint32_t, uint8_t* data, uint32_t length, uint64_t position) {
  auto* side = static_cast<LocalSide*>(context);
  if (side == nullptr || side->fs == nullptr) return ERROR_INVALID_HANDLE;
  uint32_t got = 0;
  if (const uint32_t r = side->fs->Read(side->handle, data, length, side->offset + position, &got); r != 0) return r;
  // Fewer bytes than asked for, as when the local file was cut short meanwhile, end the transfer,
  // so that a partly filled buffer is not sent.
  return got == length ? 0 : ERROR_ACCESS_DENIED;
}

// The code is non-zero, so TransferFile treats a stop like any failure and deletes its temporary
// file.
uint32_t Stopped(TransferProgress& progress) {
  progress.Status("Aborting file operation...");
  return kCancelledReportNothing;
}

}  // namespace

uint32_t CreateLocalTemporary(const std::string& path, int32_t& handle) {
  handle = 0;
  // O_CREAT with O_EXCL makes the open fail on any existing name, a link included, so a descriptor
  // obtained here belongs to a file this call created.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    // lstat looks at a link itself and not at its target. A folder under the name is left alone
    // and ends as ERROR_ALREADY_EXISTS. The second open still carries O_EXCL, so a name taken
    // again in between fails too.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) == 0)
      fd = open(path.c_str(), flags, 0666);
  }
  if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : FromErrno(errno);
  // If the share lock is refused, the file made just above is removed again, so the failure leaves
  // nothing behind.
  if (const uint32_t r = TakeShareLock(fd, FileAccess::ReadWrite, kShareDelete); r != 0) {
    close(fd);
    unlink(path.c_str());
    return r;
  }
  if (fd == 0) {
    // 0 means no handle to the file API.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved < 0) return FromErrno(errno);
    fd = moved;
  }
  handle = fd;
  return 0;
}

std::string SourceLeafName(const std::string& source) {
  const VaultUrl url = ParseVaultUrl(source);
  return url.type == VAULT_URL_NONE ? LastComponent(source) : PathLeafName(url.path);
}

std::string JoinName(const std::string& folder, const std::string& relativeName) {
  std::string base = folder;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  // Trailing separators are cut first and one slash is put back, so the folder "/" and the name
  // "x" give "/x" and not "//x".
  std::string out = base + "/";
  const bool link = ParseVaultUrl(folder).type != VAULT_URL_NONE;
  for (const char c : relativeName) {
    // Below a link, "a\50%?" becomes "a/50%25%3F"; below a local folder it becomes "a/50%?".
    // Without the escape, a plain "%41" in a name would be decoded as "A".
    if (c == '\\') out += '/';
    else if (link && c == '%') out += "%25";
    else if (link && c == '?') out += "%3F";
    else out += c;
  }
  return out;
}

uint32_t CheckRelativeName(const std::string& relativeName, bool local) {
  size_t start = 0;
  for (;;) {
    // find gives npos once no backslash is left; min turns that into the end of the text, so the
    // last component passes through the same checks as the others.
    const size_t end = std::min(relativeName.find('\\', start), relativeName.size());
    const std::string_view part(relativeName.data() + start, end - start);
    // The empty part catches an empty name, a leading or trailing backslash and two in a row. For
    // "a\" the first part is "a", then start is 2, the size of the text, and the second part is
    // empty.
    if (part.empty() || part == "." || part == "..") return ERROR_INVALID_PARAMETER;
    for (const char c : part) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '/' || byte < 0x20 || byte == 0x7F) return ERROR_INVALID_PARAMETER;
    }
    // size() counts bytes, not characters: 100 characters of three UTF-8 bytes each make 300 and
    // are refused where NAME_MAX is 255.
    if (local && part.size() > kLocalNameMax) return ERROR_FILENAME_EXCED_RANGE;
    if (end == relativeName.size()) return 0;
    start = end + 1;
  }
}

uint32_t TransferItem(NrvFileSystem& fs, int32_t& kind, const std::string& source, const std::string& destination,
                      bool replace, bool copy, bool workingCopy, TransferProgress* progress, uint64_t position,
                      uint64_t scale) {
  // Set before the first return, so that a caller reading kind after an early error or for equal
  // paths finds kTransferNothing.
  kind = kTransferNothing;
  if (source == destination) return 0;
  VaultFileInfo sourceInfo;
  if (const uint32_t r = fs.Stat(source, &sourceInfo); r != 0) return r;
  const uint32_t t = fs.Stat(destination, nullptr);
  if (t == 0 && !replace) return ERROR_ALREADY_EXISTS;
  // Only "not found" counts as a free target. Any other failure leaves open whether something is
  // there, so it ends the transfer even when replace is set.
  if (t != 0 && t != ERROR_FILE_NOT_FOUND) return t;
  const VaultUrl from = ParseVaultUrl(source);
  const VaultUrl to = ParseVaultUrl(destination);
  if (from.type != VAULT_URL_NONE && from.type != VAULT_URL_PATH) return ERROR_FILE_NOT_FOUND;
  if (to.type != VAULT_URL_NONE && to.type != VAULT_URL_PATH) return ERROR_INVALID_PARAMETER;
  if (from.type == VAULT_URL_NONE && to.type == VAULT_URL_NONE) {
    kind = kTransferLocal;
    return 0;
  }
  if (from.type == VAULT_URL_NONE || to.type == VAULT_URL_NONE) {
    kind = kTransferDiskVault;
    return 0;
  }
  // Holds a value only when the vaults differ. Besides naming the other vault, it later decides
  // whether a refusal by the server may be answered with streaming.
  const std::optional<uint64_t> targetVault =
      to.vault != from.vault ? std::optional<uint64_t>(ParseItemCode(to.vault)) : std::nullopt;
  kind = kTransferByServer;
  if (progress != nullptr) {
    if (position != 0 && scale != 0) progress->Report(position, scale);
    progress->Status((copy ? "Copying '" : "Moving '") + ShortenText(SourceLeafName(source), kStatusName) + "'");
  }
  TileImageMap tiles;
  // The pictures are read before the server acts, while the source is still in its folder. Folders
  // skip this, so their map stays empty.
  if (sourceInfo.isFolder == 0) {
    if (const uint32_t r = fs.LoadTileImages(ParentVaultUrl(source), tiles, nullptr); r != 0) return r;
  }
  // The stat makes the source's vault the current one again.
  if (const uint32_t r = fs.Stat(source, nullptr); r != 0) return r;
  const uint32_t r = AskServer(fs, from.path, to.path, replace, copy, workingCopy, targetVault);
  // Between two vaults this refusal hands the work back to the caller as kTransferVaults with
  // result 0. Inside one vault the same code is an error and is returned.
  if (r == ERROR_NOT_SUPPORTED && targetVault) {
    kind = kTransferVaults;
    return 0;
  }
  if (r != 0) return r;
  // The picture follows the file.
  const auto tile = tiles.find(PathLeafName(from.path));
  // The stat of the target supplies the size, time and name the picture is stored with. If it
  // fails, or the append does, the result is still 0, because the file itself has arrived.
  VaultFileInfo done;
  if (tile != tiles.end() && !tile->second.jpeg.empty() && fs.Stat(destination, &done) == 0) {
    (void)fs.AppendTileImage(ParentVaultUrl(destination),
                             {static_cast<uint64_t>(done.size), done.modified, done.name, tile->second.jpeg});
  }
  return 0;
}

uint32_t CopyFileData(NrvFileSystem& fs, int32_t kind, int32_t source, int32_t destination, uint64_t size,
                      uint64_t sourceOffset, uint64_t destinationOffset, TransferProgress& progress) {
  if (size == 0) return 0;
  // The handles choose the branch; kind matters only as kTransferVaults, which sends the bytes
  // through the buffer loop at the end.
  const bool sourceVault = IsVaultHandle(source);
  const bool destinationVault = IsVaultHandle(destination);
  if (sourceVault && destinationVault && kind != kTransferVaults) {
    for (uint64_t done = 0; done < size;) {
      // A file of 125829120 bytes goes in three ranges: two of 52428800 and a last one of
      // 20971520. The progress is reported ahead of each range, so it already shows the range's
      // end while the server works on it.
      const uint64_t n = std::min(kRangeCopyChunk, size - done);
      progress.Report(done + n, size);
      if (const uint32_t r =
              CopyVaultRange(fs, source, sourceOffset + done, destination, destinationOffset + done, n);
          r != 0)
        return r;
      done += n;
      if (!progress.KeepGoing()) return Stopped(progress);
    }
    return 0;
  }
  if (sourceVault != destinationVault && kind != kTransferVaults) {
    // In pieces, each a whole request series: a stop comes between them,
    // never inside a streamed write (which would cost the connection).
    TransferProgress part(progress, size, size);
    for (uint64_t done = 0; done < size;) {
      const uint64_t n = std::min(kStreamPiece, size - done);
      uint64_t moved = 0;
      uint32_t r = 0;
      {
        // This object lives for a single request series, so its hold on stops is over before part
        // is asked whether to go on.
        TransferProgress piece(part, n, size);
        piece.HoldStops();
        if (sourceVault) {
          // The callback's positions count from 0 in each piece, so the side carries the start of
          // the piece. In the second piece of a copy with offset 0, position 0 lands at byte
          // 1048576.
          LocalSide side{&fs, destination, destinationOffset + done};
          const TransferEndpoint sink{1, 0, &side, &WriteReceived};
          r = fs.ReadVaultFile(source, sink, n, sourceOffset + done, &moved);
        } else {
          LocalSide side{&fs, source, sourceOffset + done};
          const TransferEndpoint from{1, 0, &side, &ReadToSend};
          r = fs.WriteVaultFile(destination, from, n, destinationOffset + done, &moved);
        }
      }
      if (r != 0) return r;
      // A vault file that ends early gives fewer bytes than its entry said.
      if (moved != n) return ERROR_ACCESS_DENIED;
      done += n;
      part.Report(done, size);
      // After the last piece no stop is looked at here, as every byte has been moved; TransferAll
      // asks again after each file.
      if (done < size && !part.KeepGoing()) return Stopped(progress);
    }
    return 0;
  }
  std::vector<uint8_t> piece(kLocalPiece);
  for (uint64_t done = 0; done < size;) {
    const auto n = static_cast<uint32_t>(std::min(kLocalPiece, size - done));
    uint32_t got = 0;
    if (const uint32_t r = fs.Read(source, piece.data(), n, sourceOffset + done, &got); r != 0) return r;
    // A source shorter than its entry said is an error. Writing n bytes anyway would add old
    // buffer contents to the target.
    if (got != n) return ERROR_ACCESS_DENIED;
    uint32_t put = 0;
    if (const uint32_t r = fs.Write(destination, piece.data(), n, destinationOffset + done, &put); r != 0) return r;
    if (put != n) return ERROR_ACCESS_DENIED;
    done += n;
    if (!progress.KeepGoing()) return Stopped(progress);
    progress.Report(done, size);
  }
  return 0;
}

uint32_t TransferFile(NrvFileSystem& fs, int32_t kind, const std::string& source, const std::string& target,
                      const VaultFileInfo& entry, TransferProgress& progress) {
  OpenHandle from(fs);
  // The source is opened first, so one that cannot be read leaves no temporary behind. It stays
  // open, denying writers, until the copy has ended.
  if (const uint32_t r = fs.Open(from.get(), source, 0, kVaultAccessRead, kVaultDenyWrite); r != 0) return r;
  const bool localTarget = ParseVaultUrl(target).type == VAULT_URL_NONE;
  // The suffix keeps the temporary in the target's own folder: "a.txt" is written as
  // "a.txt~RV.TMP". A rename works only within one file system, so a general temporary folder
  // would not do.
  const std::string temporary = target + kTemporarySuffix;
  const auto size = static_cast<uint64_t>(entry.size);
  uint32_t r = 0;
  {
    OpenHandle to(fs);
    if (localTarget) {
      r = CreateLocalTemporary(temporary, to.get());
      if (r != 0) return r;
    } else {
      r = fs.Open(to.get(), temporary, kOpenCreate | kOpenTruncate, kVaultAccessRead | kVaultAccessWrite,
                  kVaultDenyRead | kVaultDenyWrite);
      // Returns past the clean-up below, since a temporary that could not be opened may be in use
      // by another transfer.
      if (r != 0) return r;
      r = fs.SetInfo(to.get(), size, 0, 0, kSetSize);
    }
    if (r == 0) r = CopyFileData(fs, kind, from.get(), to.get(), size, 0, 0, progress);
    // Comes after the bytes, because writing to a local file renews its modification time. A merge
    // compares size and time, so the time set here is what lets a later run skip an unchanged
    // file. A failure to set it does not fail the copy.
    if (r == 0) (void)fs.SetInfo(to.get(), 0, entry.attributes, entry.modified, kSetAttributes | kSetModified);
    // Closed by hand because the file is put over its target next, and because a failing close can
    // mean that data did not arrive. An earlier error keeps precedence over the close's code.
    const uint32_t closed = to.Close();
    if (r == 0) r = closed;
  }
  (void)from.Close();
  // The old target stays until the new one is whole.
  if (r == 0 && localTarget && std::rename(temporary.c_str(), target.c_str()) != 0) r = FromErrno(errno);
  if (r == 0 && !localTarget) {
    int32_t moved = 0;
    // Replace is on and copy is off, so this moves the temporary over the target. TransferItem
    // also gives 0 when it leaves the work to its caller; any kind but kTransferByServer means the
    // temporary still has its own name.
    r = TransferItem(fs, moved, temporary, target, true, false, false, nullptr, 0, 0);
    if (r == 0 && moved != kTransferByServer) r = ERROR_GEN_FAILURE;
  }
  // Reached after a stop as well as after an error. The delete's own result is dropped so that r
  // still names the first cause.
  if (r != 0) {
    UninterruptedScope cleanUp(fs);
    (void)fs.Delete(temporary, false);
  }
  return r;
}

namespace {

uint32_t TransferAll(TransferProgress& operation, const std::vector<std::string>& sources,
                     const std::string& destinationFolder, bool replace, bool copy, bool merge) {
  NrvFileSystem& fs = operation.Files();
  if (sources.empty()) return 0;
  const bool localDestination = ParseVaultUrl(destinationFolder).type == VAULT_URL_NONE;
  std::string localRoot;
  // Resolved once, as the root every later local target is checked against. realpath fails for a
  // missing path, so a local destination folder has to exist beforehand.
  if (localDestination) {
    std::unique_ptr<char, decltype(&free)> real(realpath(destinationFolder.c_str(), nullptr), &free);
    if (real == nullptr) return FromErrno(errno);
    localRoot = real.get();
  }

  // Each top-level item keeps its own base folder, target folder, kind and
  // listings. A source ending with a separator stands for the folder's
  // contents (a synchronised folder pair): they go into the destination
  // folder itself.
  struct Item {
    std::string source;
    // Names in listed are relative to this folder, and those in present to targetRoot. The source
    // "/home/docs" has the base "/home" and names such as "docs\a.txt"; "/home/docs/" has the base
    // "/home/docs" and the name "a.txt".
    std::string base;
    std::string targetRoot;
    int32_t kind = kTransferNothing;
    bool merged = false;
    std::vector<VaultFileInfo> listed;
    std::vector<VaultFileInfo> present;
    MergeLists lists;
  };
  std::vector<Item> items(sources.size());
  const uint64_t n = sources.size();
  bool merging = merge;
  for (uint64_t i = 0; i < n; ++i) {
    Item& item = items[i];
    // The size check keeps a lone "/" from counting as a folder with a trailing separator.
    const bool contents = sources[i].size() > 1 && (sources[i].back() == '/' || sources[i].back() == '\\');
    item.source = TrimSeparators(sources[i]);
    const std::string name = SourceLeafName(item.source);
    std::string target;
    if (contents) {
      item.base = item.source;
      target = TrimSeparators(destinationFolder);
      item.targetRoot = target;
    } else {
      // The name comes from the caller's text: ".." would make the parent of the destination
      // folder the target.
      if (const uint32_t r = CheckRelativeName(name, localDestination); r != 0) return r;
      item.base = BaseFolder(item.source);
      target = JoinName(destinationFolder, name);
      item.targetRoot = destinationFolder;
    }
    // With three items the positions are 99, 199 and 299 of 300. The 99 also keeps the first
    // position from being 0, which TransferItem does not report.
    if (const uint32_t r =
            TransferItem(fs, item.kind, item.source, target, replace, copy, false, &operation, 100 * i + 99, 100 * n);
        r != 0)
      return r;
    // Switches merging off for this item and all that follow; items already listed keep their own
    // merged flag. An unmerged item sends its whole listing.
    if (item.kind == kTransferVaults) merging = false;
    // Kinds below kTransferDiskVault need no streaming. This and the later loops depend on the
    // numeric order of TransferKind.
    if (item.kind < kTransferDiskVault) continue;
    item.merged = merging;
    operation.Status((merging ? "Looking for changes in '" : "Building file list for '") +
                     ShortenText(name, kListingName) + "'");
    if (const uint32_t r = fs.ListDirectory(item.source, item.listed, true); r != 0) return r;
    // A missing target lists as empty; half a listing would be read as
    // files to delete.
    if (merging && fs.ListDirectory(target, item.present, true) != 0) item.present.clear();
    // What a listing names must stay inside the item's own target.
    const std::pair<std::vector<VaultFileInfo>*, std::string> lists[] = {
        {&item.listed, name}, {&item.present, contents ? SourceLeafName(target) : name}};
    for (const auto& [list, top] : lists) {
      for (const VaultFileInfo& entry : *list) {
        // With the top name "docs", "docs" and "docs\a" pass while "docs2\a" does not. One bad
        // name ends the operation before any file is streamed.
        if (entry.name != top && entry.name.rfind(top + "\\", 0) != 0) return ERROR_INVALID_PARAMETER;
        if (const uint32_t r = CheckRelativeName(entry.name, localDestination); r != 0) return r;
      }
      if (!contents) continue;
      // The folders themselves are the pair: their contents are named below
      // them.
      std::erase_if(*list, [&leaf = top](const VaultFileInfo& entry) { return entry.name == leaf; });
      // Cuts the top name and its backslash: with the top "docs", "docs\a\b" becomes "a\b". The
      // folder's own entry must be gone by now, as it has nothing below it to keep.
      for (VaultFileInfo& entry : *list) entry.name.erase(0, top.size() + 1);
    }
  }

  uint64_t total = 0;
  bool anything = false;
  bool announced = false;
  for (Item& item : items) {
    if (item.kind < kTransferDiskVault) continue;
    if (item.merged) {
      if (!announced) operation.Status("Preparing list of file changes...");
      announced = true;
      // Called while the lists are still being built, so an entry that turns from file to folder,
      // or back, is gone from the target before its replacement is created below.
      const DeleteAtDestination deleteAt = [&](const std::string& name) {
        return fs.Delete(JoinName(item.targetRoot, name), false);
      };
      if (const uint32_t r = CompareForMerge(item.listed, item.present, deleteAt, item.lists); r != 0) return r;
    } else {
      // Without a merge every listed entry counts as created: files already at the target are
      // replaced, and nothing there is deleted as extra.
      item.lists.created = item.listed;
    }
    for (const auto* list : {&item.lists.created, &item.lists.changed}) {
      for (const VaultFileInfo& entry : *list)
        if (entry.isFolder == 0) total += static_cast<uint64_t>(entry.size);
    }
    anything = anything || !item.lists.created.empty() || !item.lists.changed.empty() || !item.lists.extra.empty();
  }
  // Also the way out when the server did everything, since the lists of such items stay empty.
  if (!anything) return 0;

  auto targetOf = [](const Item& item, const VaultFileInfo& entry) { return JoinName(item.targetRoot, entry.name); };
  // Asked for each entry right before it is written, because its parent may be a folder created
  // earlier in the loop, or a link that leads out of the destination.
  auto outside = [&](const std::string& target) {
    return localDestination && !LocalParentInside(target, localRoot);
  };

  for (const Item& item : items) {
    // A listing must name a folder before its contents: for a local destination the check resolves
    // the parent, and a parent not yet created counts as outside.
    for (const VaultFileInfo& entry : item.lists.created) {
      const std::string target = targetOf(item, entry);
      if (outside(target)) return ERROR_INVALID_PARAMETER;
      if (entry.isFolder != 0) {
        OpenHandle folder(fs);
        if (const uint32_t r = fs.Open(folder.get(), target, kOpenCreate | kOpenFolder, 0, 0); r != 0) return r;
        if (const uint32_t r = folder.Close(); r != 0) return r;
      } else {
        TransferProgress part(operation, static_cast<uint64_t>(entry.size), total);
        operation.Status((copy ? "Copying '" : "Moving '") + ShortenText(LastComponent(entry.name), kStatusName) +
                         "'");
        if (const uint32_t r = TransferFile(fs, item.kind, JoinName(item.base, entry.name), target, entry, part);
            r != 0)
          return r;
      }
      if (!operation.KeepGoing()) return kCancelledReportNothing;
    }
  }
  for (const Item& item : items) {
    for (const VaultFileInfo& entry : item.lists.changed) {
      const std::string target = targetOf(item, entry);
      if (outside(target)) return ERROR_INVALID_PARAMETER;
      TransferProgress part(operation, static_cast<uint64_t>(entry.size), total);
      // The entry is the source's with fromVault rewritten by CompareForMerge, so the matching one
      // in item.listed is no substitute for it.
      if (const uint32_t r = UpdateFile(fs, JoinName(item.base, entry.name), target, entry, part); r != 0) return r;
      if (!operation.KeepGoing()) return kCancelledReportNothing;
    }
  }
  operation.Status("Finishing operation...");
  // Extras go only after all new and changed data is in place, so an earlier failure leaves them
  // untouched. One that is already gone, or that may not be deleted, does not fail the merge.
  for (const Item& item : items) {
    for (const VaultFileInfo& entry : item.lists.extra) {
      const uint32_t r = fs.Delete(targetOf(item, entry), false);
      if (r != 0 && r != ERROR_FILE_NOT_FOUND && r != ERROR_ACCESS_DENIED) return r;
    }
  }
  // Folder times come after every creation and deletion, since on a local disk each of those
  // renews the time of the folder around it. The loop walks the full listing and not just created,
  // so folders that were there before get the source's attributes and time too.
  for (const Item& item : items) {
    for (const VaultFileInfo& entry : item.listed) {
      if (entry.isFolder != 0) {
        OpenHandle folder(fs);
        if (const uint32_t r = fs.Open(folder.get(), targetOf(item, entry), kOpenFolder, 0, 0); r != 0) return r;
        if (const uint32_t r = fs.SetInfo(folder.get(), 0, entry.attributes, entry.modified,
                                          kSetAttributes | kSetModified);
            r != 0)
          return r;
        if (const uint32_t r = folder.Close(); r != 0) return r;
      }
      if (!operation.KeepGoing()) return kCancelledReportNothing;
    }
  }
  // Reached only when every step above succeeded; an earlier return leaves the streamed sources in
  // place. A source that cannot be deleted stays as a second copy, and the result is still 0.
  if (!copy) {
    operation.Status("Finishing move operation...");
    // Only what was streamed: the server moved the rest, and a source that
    // is its own target must stay.
    for (const Item& item : items)
      if (item.kind >= kTransferDiskVault) (void)fs.Delete(item.source, false);
  }
  return 0;
}

}  // namespace

uint32_t TransferItems(NrvFileSystem& fs, const std::vector<std::string>& sources,
                       const std::string& destinationFolder, bool replace, bool copy, bool merge,
                       const TransferCallbacks& callbacks) {
  TransferProgress operation(fs, callbacks);
  const uint32_t r = TransferAll(operation, sources, destinationFolder, replace, copy, merge);
  // A request whose wait the stop cut short fails with its own code: the
  // user asked for the stop, and a stop is not reported.
  if (r != 0 && r != kCancelledReportNothing && !operation.KeepGoing()) return kCancelledReportNothing;
  // A stop that comes once all work has succeeded changes nothing: r is 0, so KeepGoing is not
  // asked and the success is reported.
  return r;
}

}  // namespace Norvane
