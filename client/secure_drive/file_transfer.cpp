/*
 * Copies, moves and measures files and folders, finds the size of a FAT container that holds them,
 * and writes desktop shortcut entries. The transfers run through recursive helpers that stop at
 * the first failing item and hand its path and error up in a TransferError; the public functions
 * turn that into a number and, if a text was given, a box. A copy is flushed to disk before it
 * counts as done, and before a moved source is deleted. For sizing, MeasureForFat collects the
 * content, and PerFileContainerSize tries volume geometries until FatVolumeHolds accepts one. A
 * hook set by tests is shared by the copy, move and flush steps and can make them fail.
 */
#include "client/secure_drive/file_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/file_transfer_texts.h"
#include "core/token/codec/text.h"
#include "platform/fat_driver.h"
#include "platform/shared_file.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
namespace tx = transfer_text;

// FAT keeps a file's size in 32 bits, so a file of exactly 4 GiB is already too large.
constexpr uint64_t kFatLargestFile = 0xFFFFFFFFull;  // 4 GiB - 1
constexpr uint32_t kDirEntrySize = 32;
constexpr size_t kLongNameUnitsPerEntry = 13;

// Empty until a test sets it, and callers test for that before the call.
std::function<bool(const std::string&)>& FaultHook() {
  static std::function<bool(const std::string&)> hook;
  return hook;
}

void ErrorBox(wxWindow* owner, const std::string& text, const char* caption) {
  (void)DriveBox(owner, text, caption, BoxButtons::Ok, BoxIcon::Error);
}

// The in-use check asks quietly first, so that the display is taken away
// only for a file that is held (the box then tells of it).
bool FileInUse(wxWindow* owner, const std::string& path) {
  SharedFile probe;
  uint32_t r = SharedFile::Open(path, FileAccess::ReadWrite, kShareRead | kShareWrite | kShareDelete, probe);
  // A file without write permission is denied here though nobody holds it, so it is asked again
  // for reading. Just a sharing violation leads on to the full check; other errors, such as a
  // missing file, count as not in use.
  if (r == ERROR_ACCESS_DENIED) r = SharedFile::Open(path, FileAccess::Read, kShareRead | kShareWrite | kShareDelete, probe);
  if (r != ERROR_SHARING_VIOLATION) return false;
  probe.Close();
  const bool hidden = HideDriveProgress();
  const bool inUse = CheckFileInUse(path, owner, true);
  // Brought back only if it was this function that hid it.
  if (hidden) StartDriveProgress();
  return inUse;
}

// Stops at one character, so "/" stays the root instead of becoming an empty path.
std::string WithoutTrailing(std::string path, char c) {
  while (path.size() > 1 && path.back() == c) path.pop_back();
  return path;
}

// ---- copy and move ----

struct TransferError {
  std::string path;
  std::error_code ec;
};

// Returns false so that a caller can record the error and give up in one statement.
bool Fail(TransferError& error, const fs::path& path, std::error_code ec) {
  error = {path.string(), ec};
  return false;
}

// True (with the error set) when a test makes this item fail.
bool Injected(const fs::path& source, TransferError& error) {
  // Asked once for each item the recursion reaches, with its full path, so a test can break a
  // transfer at a child deep in a tree.
  if (!FaultHook() || !FaultHook()(source.string())) return false;
  Fail(error, source, std::make_error_code(std::errc::io_error));
  return true;
}

// Flushes the file system that holds `folder` (once per transfer: a flush
// per file costs a drive's userspace FAT dearly).
bool SyncFileSystem(const fs::path& folder) {
  if (FaultHook() && FaultHook()(folder.string())) {
    // The callers build their error from errno, so the injected failure has to set it too.
    errno = EIO;
    return false;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // syncfs flushes the whole file system behind the descriptor, so opening the folder is enough to
  // cover all files copied below it.
  const bool synced = ::syncfs(fd) == 0;
  ::close(fd);
  return synced;
}

// A regular file copied whole; its times kept (FAT keeps no owner or
// mode).
bool CopyOneFile(const fs::path& source, const fs::path& target, TransferError& error) {
  // O_NOFOLLOW makes the open fail if the path has become a link since CopyItem looked at it.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Fail(error, source, std::error_code(errno, std::generic_category()));
  struct stat st {};
  // Asked of the open descriptor, so type, mode and times belong to the very file that is read.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail(error, source, std::make_error_code(std::errc::operation_not_supported));
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // Saved before close, which may change errno.
    const std::error_code ec(errno, std::generic_category());
    ::close(in);
    return Fail(error, target, ec);
  }
  std::vector<char> buffer(1 << 20);
  std::error_code ec;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than offered: if 1000000 of 1048576 are taken, the next round
    // offers the remaining 48576.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes sets no errno; it is treated as a full disk, since retrying might
        // never end.
        ec = std::error_code(w < 0 ? errno : ENOSPC, std::generic_category());
        break;
      }
      done += w;
    }
    if (ec) break;
  }
  if (!ec) {
    // Set after the last write, which would otherwise move the modification time on. The result is
    // ignored: a target that refuses the times still counts as copied.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
  }
  ::close(in);
  // Some file systems report a failed write only on close, so the copy counts as good after that.
  // An earlier error is kept.
  if (::close(out) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (ec) return Fail(error, target, ec);
  return true;
}

// Describes a link itself and not what it points to, which is how links come to be refused. A
// status that cannot be read has a type that Exists treats as absent.
fs::file_status Status(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec);
}
bool Exists(const fs::file_status& s) { return s.type() != fs::file_type::not_found && s.type() != fs::file_type::none; }
bool IsFolder(const fs::file_status& s) { return s.type() == fs::file_type::directory; }

// Appends full paths, then sorts the whole vector, including what it held before. The fixed order
// makes a transfer, and the item it fails on, repeatable.
bool ListFolder(const fs::path& folder, std::vector<fs::path>& children, TransferError& error) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) return Fail(error, folder, ec);
  std::sort(children.begin(), children.end());
  return true;
}

// A path that is already gone is no error, and links inside the tree are removed without touching
// their targets.
bool RemoveTree(const fs::path& path, TransferError& error) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(error, path, ec);
  return true;
}

// Copies an item onto `target`: folders merge, an existing file is replaced
// (the transfers ask nothing). Links and special files are refused.
bool CopyItem(const fs::path& source, const fs::path& target, TransferError& error) {
  if (Injected(source, error)) return false;
  const fs::file_status from = Status(source);
  const fs::file_status to = Status(target);
  std::error_code ec;
  if (IsFolder(from)) {
    if (Exists(to) && !IsFolder(to)) return Fail(error, target, std::make_error_code(std::errc::file_exists));
    // An existing folder is kept with its contents; children of the same name are then merged or
    // replaced one by one.
    if (!Exists(to) && !fs::create_directory(target, ec)) return Fail(error, target, ec);
    std::vector<fs::path> children;
    if (!ListFolder(source, children, error)) return false;
    for (const fs::path& child : children) {
      if (!CopyItem(child, target / child.filename(), error)) return false;
    }
    return true;
  }
  if (from.type() != fs::file_type::regular) {
    // Status gives no error of its own, so a missing source is told apart here from a link, device
    // or other special file.
    return Fail(error, source,
                std::make_error_code(Exists(from) ? std::errc::operation_not_supported
                                                  : std::errc::no_such_file_or_directory));
  }
  if (IsFolder(to)) return Fail(error, target, std::make_error_code(std::errc::is_a_directory));
  return CopyOneFile(source, target, error);
}

// Moves an item onto `target`: a rename within one file system, else a
// copy that is complete and flushed before the source goes. Folders merge.
bool MoveItem(const fs::path& source, const fs::path& target, TransferError& error) {
  if (Injected(source, error)) return false;
  const fs::file_status from = Status(source);
  const fs::file_status to = Status(target);
  std::error_code ec;
  if (!Exists(from)) return Fail(error, source, std::make_error_code(std::errc::no_such_file_or_directory));
  if (from.type() != fs::file_type::regular && !IsFolder(from))
    return Fail(error, source, std::make_error_code(std::errc::operation_not_supported));
  // A rename cannot replace a folder that has contents, so the children are moved one at a time,
  // each with its own rename or copy.
  if (IsFolder(from) && IsFolder(to)) {
    std::vector<fs::path> children;
    if (!ListFolder(source, children, error)) return false;
    for (const fs::path& child : children) {
      if (!MoveItem(child, target / child.filename(), error)) return false;
    }
    // Removes an empty folder only; anything that appeared in it meanwhile makes this fail instead
    // of being deleted.
    if (!fs::remove(source, ec)) return Fail(error, source, ec);
    return true;
  }
  if (Exists(to) && IsFolder(from) != IsFolder(to))
    return Fail(error, target, std::make_error_code(std::errc::file_exists));
  fs::rename(source, target, ec);
  if (!ec) return true;
  // Only a target on another file system leads to copying; any other rename error is final.
  if (ec != std::errc::cross_device_link) return Fail(error, source, ec);
  if (!CopyItem(source, target, error)) return false;
  // The order matters: were the source removed before the flush, a power loss could take both
  // copies. In a merge across file systems this runs for each child that is copied.
  if (!SyncFileSystem(target.parent_path())) return Fail(error, target, std::error_code(errno, std::generic_category()));
  return RemoveTree(source, error);
}

// "name (2).ext", the next free number; a folder has no extension.
fs::path FreeName(const fs::path& folder, const fs::path& name, bool isFolder) {
  const std::string text = name.string();
  const size_t dot = text.rfind('.');
  const bool hasExt = !isFolder && dot != std::string::npos && dot != 0;
  const std::string stem = hasExt ? text.substr(0, dot) : text;
  const std::string ext = hasExt ? text.substr(dot) : std::string();
  for (int n = 2;; ++n) {
    fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!Exists(Status(candidate))) return candidate;
  }
}

// A source ending in "/*" stands for the items in that folder.
bool ExpandSources(const std::vector<std::string>& sources, std::vector<fs::path>& items, TransferError& error) {
  for (const std::string& s : sources) {
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/*") == 0) {
      // Lists names with a leading dot too, unlike a shell's "*".
      if (!ListFolder(fs::path(s.substr(0, s.size() - 2)), items, error)) return false;
      continue;
    }
    // With a trailing slash, filename() would be empty and the target would be the destination
    // folder itself.
    fs::path p(WithoutTrailing(s, '/'));
    items.push_back(p);
  }
  return true;
}

bool CopyInto(const std::vector<std::string>& sources, const fs::path& destination, bool rename,
              TransferError& error) {
  // Follows links, unlike Status, so the destination may be a link to a folder.
  if (!IsFolder(fs::status(destination, error.ec)))
    return Fail(error, destination, std::make_error_code(std::errc::not_a_directory));
  std::vector<fs::path> items;
  if (!ExpandSources(sources, items, error)) return false;
  for (const fs::path& item : items) {
    fs::path target = destination / item.filename();
    // Looked up just before each copy, so two sources called "x.txt" end up as "x.txt" and "x
    // (2).txt". Without `rename` the second would replace the first.
    if (rename && Exists(Status(target))) target = FreeName(destination, item.filename(), IsFolder(Status(item)));
    if (!CopyItem(item, target, error)) return false;
  }
  // Copied is not yet on disk: callers delete the source on success.
  if (!SyncFileSystem(destination)) return Fail(error, destination, std::error_code(errno, std::generic_category()));
  return true;
}

// ---- FAT measurement ----

bool NameFitsFat(const std::string& name) {
  // A final dot or space is refused, as Windows drops them from names.
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  // The limit counts UTF-16 units and not bytes: "é" is two bytes in UTF-8 but one unit.
  return Utf8ToWide(name).size() <= 255;
}

bool NameIsAscii(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// FAT treats names that differ only in case as the same, so "Readme.txt" and "README.TXT" must
// give one key. The mapping goes unit by unit and follows the current C locale.
std::u16string CaseKey(const std::string& name) {
  std::u16string key = Utf8ToWide(name);
  for (char16_t& c : key) c = static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
  return key;
}

// Directory entries of one name: the short entry and its long-name ones.
uint32_t EntriesOfName(const std::string& name) {
  // Rounds up: 13 units take one long-name entry and 14 take two, so with the short entry 2 and 3.
  // Names that would fit a short entry alone are counted with a long one as well.
  const size_t units = Utf8ToWide(name).size();
  return 1 + static_cast<uint32_t>((units + kLongNameUnitsPerEntry - 1) / kLongNameUnitsPerEntry);
}

// Holds references to the caller's objects, so it must not outlive the call of MeasureForFat that
// made it.
struct Measure {
  FatContent& content;
  std::string& offender;
  FatNames names;
};

// Adds the item's own entries to `parentEntries`, the count of the directory that holds it; a
// folder starts a count of its own for its children. The first item that cannot be stored ends the
// walk and is named in `offender`.
FatCheck MeasureItem(Measure& m, const fs::path& path, uint32_t& parentEntries) {
  const std::string name = path.filename().string();
  if (!NameFitsFat(name)) {
    m.offender = path.string();
    return FatCheck::kBadName;
  }
  if (m.names == FatNames::kAscii && !NameIsAscii(name)) {
    m.offender = path.string();
    return FatCheck::kNotAscii;
  }
  parentEntries += EntriesOfName(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    m.offender = path.string();
    return errno == ENOENT ? FatCheck::kNotFound : FatCheck::kUnreadable;
  }
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kFatLargestFile) {
      m.offender = path.string();
      return FatCheck::kTooLarge;
    }
    // Sizes are kept one by one, because each file is later rounded up to whole clusters by
    // itself.
    m.content.files.push_back(size);
    m.content.bytes += size;
    return FatCheck::kOk;
  }
  if (!S_ISDIR(st.st_mode)) {
    m.offender = path.string();
    return FatCheck::kNotAFile;
  }
  std::vector<fs::path> children;
  TransferError error;
  if (!ListFolder(path, children, error)) {
    m.offender = path.string();
    return FatCheck::kUnreadable;
  }
  // A folder holding "a.txt" and a name of 14 units comes to 2 + 2 + 3 = 7 entries.
  uint32_t entries = 2;  // "." and ".."
  std::set<std::u16string> keys;
  for (const fs::path& child : children) {
    // insert reports false for a key already present, so the later of two clashing names, in
    // sorted order, becomes the offender.
    if (!keys.insert(CaseKey(child.filename().string())).second) {
      m.offender = child.string();
      return FatCheck::kCaseClash;
    }
    if (FatCheck r = MeasureItem(m, child, entries); r != FatCheck::kOk) return r;
  }
  m.content.folderEntries.push_back(entries);
  return FatCheck::kOk;
}

// `b` must not be 0. Zero stays zero, so an empty file takes no cluster, while 4097 bytes in
// clusters of 4096 take two.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// An empty function switches the faults off again.
void SetTransferFaultForTesting(std::function<bool(const std::string& source)> fails) {
  FaultHook() = std::move(fails);
}

// Adds 64 KB, then 4 bytes per full KB, then 512 KB per full 10 MB, and rounds up to 1024. Content
// of 0 gives 65536, then 65792, and finally 66560; 10485760 bytes give 11117568.
uint64_t SpaceRule(uint64_t contentSize) {
  const uint64_t a = contentSize + 65536;
  const uint64_t b = a + 4 * (a / 1024);
  uint64_t c = b + 524288 * (b / 10485760);
  if (c % 1024 != 0) c += 1024 - c % 1024;
  return c;
}

uint64_t GetFolderSize(wxWindow* owner, const std::string& folder, bool checkInUse,
                       const std::atomic<bool>* stop) {
  const std::string top = WithoutTrailing(WithoutTrailing(folder, '*'), '/');
  DIR* dir = ::opendir(top.c_str());
  if (!dir) return kSizeNotMeasured;
  std::vector<std::string> names;
  // All names are read and the folder closed before any descent, so a deep tree does not hold one
  // open descriptor per level.
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  uint64_t total = 0;
  for (const std::string& name : names) {
    if (stop != nullptr && stop->load()) return kSizeNotMeasured;
    const std::string path = top == "/" ? "/" + name : top + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const uint64_t size = GetFolderSize(owner, path, checkInUse, stop);
      // A subfolder returns kSizeNotMeasured both when stopped and when unreadable. Asking `stop`
      // again tells them apart: a stop ends the whole count, an unreadable subfolder adds nothing.
      if (stop != nullptr && stop->load()) return kSizeNotMeasured;
      if (size == kSizeFileInUse) return kSizeFileInUse;
      if (size != kSizeNotMeasured) total += size;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links are not followed
    total += static_cast<uint64_t>(st.st_size);
    if (checkInUse && FileInUse(owner, path)) return kSizeFileInUse;
  }
  return total;
}

uint64_t GetSpaceNeeded(wxWindow* owner, const std::string& path, bool* isFolder, bool checkInUse) {
  std::string clean = path;
  clean.erase(std::remove(clean.begin(), clean.end(), '*'), clean.end());
  if (clean.size() > 1) clean = WithoutTrailing(clean, '/');
  struct stat st {};
  // Follows a link given as the path itself, whereas GetFolderSize leaves out links inside a
  // folder.
  if (::stat(clean.c_str(), &st) != 0) {
    ErrorBox(owner, std::string(tx::kFileNotFound) + clean, tx::kFileNotFoundCaption);
    return kSizeNotMeasured;
  }
  if (checkInUse && FileInUse(owner, clean)) return kSizeNotMeasured;
  uint64_t size = 0;
  if (!S_ISDIR(st.st_mode)) {
    if (isFolder) *isFolder = false;
    size = static_cast<uint64_t>(st.st_size);
  } else {
    if (isFolder) *isFolder = true;
    size = GetFolderSize(owner, clean, checkInUse);
    if (size == kSizeNotMeasured) {
      ErrorBox(owner, tx::kAccessDenied, tx::kAccessDeniedCaption);
      return kSizeNotMeasured;
    }
    // No box here, since the in-use check has already told the user; the caller sees the same
    // value as for any other failure.
    if (size == kSizeFileInUse) return kSizeNotMeasured;
  }
  return SpaceRule(size);
}

FatNames DriveFatNames() { return KernelHasVfat() ? FatNames::kUnicode : FatNames::kAscii; }

FatCheck MeasureForFat(const std::vector<std::string>& paths, FatContent& content, std::string& offender,
                       FatNames names) {
  content = FatContent{};
  offender.clear();
  Measure m{content, offender, names};
  // The given paths may come from different folders but share the new root directory, so
  // "/a/x.txt" and "/b/X.TXT" clash.
  std::set<std::u16string> keys;
  for (const std::string& p : paths) {
    const fs::path path(WithoutTrailing(p, '/'));
    if (!keys.insert(CaseKey(path.filename().string())).second) {
      offender = path.string();
      return FatCheck::kCaseClash;
    }
    if (FatCheck r = MeasureItem(m, path, content.rootEntries); r != FatCheck::kOk) return r;
  }
  return FatCheck::kOk;
}

void ShowFatRefusal(wxWindow* owner, FatCheck check, const std::string& offender) {
  switch (check) {
    case FatCheck::kOk: return;
    case FatCheck::kNotFound: ErrorBox(owner, std::string(tx::kFileNotFound) + offender, tx::kFileNotFoundCaption); return;
    case FatCheck::kUnreadable: ErrorBox(owner, tx::kAccessDenied, tx::kAccessDeniedCaption); return;
    case FatCheck::kTooLarge: ErrorBox(owner, std::string(tx::kFileTooLarge) + offender, tx::kFileTooLargeCaption); return;
    case FatCheck::kBadName: ErrorBox(owner, std::string(tx::kBadName) + offender, tx::kNotStorableCaption); return;
    case FatCheck::kCaseClash: ErrorBox(owner, std::string(tx::kCaseClash) + offender, tx::kNotStorableCaption); return;
    case FatCheck::kNotAFile: ErrorBox(owner, std::string(tx::kNotAFile) + offender, tx::kNotStorableCaption); return;
    case FatCheck::kNotAscii: ErrorBox(owner, std::string(tx::kNotAscii) + offender, tx::kNotStorableCaption); return;
  }
}

bool FatVolumeHolds(const FatFormatParameters& p, const FatContent& content) {
  const uint64_t cluster = uint64_t(p.sectorsPerCluster) * p.bytesPerSector;
  // Parameters that were never computed have 0 sectors per cluster; this avoids dividing by it.
  if (cluster == 0) return false;
  uint64_t need = 0;
  // In clusters of 4096 bytes, files of 1, 4096 and 4097 bytes need 1 + 1 + 2 = 4 clusters, though
  // together they would fit in three.
  for (uint64_t size : content.files) need += CeilDiv(size, cluster);
  for (uint32_t entries : content.folderEntries) need += CeilDiv(uint64_t(entries) * kDirEntrySize, cluster);
  if (p.type == FatType::Fat32) {
    // A FAT32 root lives in the data clusters and takes at least one even when empty. In FAT12 and
    // FAT16 it has a fixed area, so it is held against rootEntries and costs no cluster.
    need += std::max<uint64_t>(1, CeilDiv(uint64_t(content.rootEntries) * kDirEntrySize, cluster));
  } else if (content.rootEntries > p.rootEntries) {
    return false;
  }
  return need <= p.clusterCount;
}

uint64_t PerFileContainerSize(const FatContent& content, uint64_t ruleSize) {
  // A size counts as holding the content only if it can be planned, yields a geometry and has
  // enough clusters.
  auto holds = [&](uint64_t size) {
    const auto plan = PlanContainer(size);
    FatFormatParameters p;
    p.sectorCount = plan ? plan->sectorCount : 0;
    return plan && ComputeFatParameters(p) && FatVolumeHolds(p, content);
  };
  uint64_t size = PlanContainer(std::max<uint64_t>(ruleSize, kMinimumContainerSize))->fileSize;
  // The rule's size is a lower bound: it is returned if it fits, even where a smaller container
  // would do.
  if (holds(size)) return size;
  // Grow by an eighth until the content fits (the cluster size and FAT
  // type change with the size), then narrow down to the smallest size.
  uint64_t tooSmall = size;
  for (;;) {
    // Grows by at least 64 KB, so small sizes do not creep: 400000 / 8 is 50000, and 65536 is
    // added instead.
    size = tooSmall + std::max<uint64_t>(tooSmall / 8, 65536);
    // Gives up at 2^45 bytes; 0 tells the caller that no size was found.
    if (size >= (uint64_t(1) << 45)) return 0;
    if (holds(size)) break;
    tooSmall = size;
  }
  // From here on `size` has been tested to hold the content and `tooSmall` not to, so the result
  // is a size that passed.
  while (size - tooSmall > kContainerSizeStep) {
    // Keeps the middle a whole number of steps above `tooSmall`: with a gap of five steps it lies
    // two steps up.
    const uint64_t middle = tooSmall + (size - tooSmall) / 2 / kContainerSizeStep * kContainerSizeStep;
    // A gap between one and two steps rounds down to no progress; without this the loop would not
    // end.
    if (middle == tooSmall) break;
    (holds(middle) ? size : tooSmall) = middle;
  }
  return size;
}

int MoveFolderInto(wxWindow* owner, const std::string& target, const std::string& source,
                   const std::string& failureText, const std::string& abortText) {
  const fs::path to(WithoutTrailing(target, '/'));
  std::error_code ec;
  // Made first so that MoveItem finds a folder on both sides and merges the children.
  fs::create_directories(to, ec);
  TransferError error;
  // The source lands on the target of the same name and merges into it.
  if (!ec && MoveItem(fs::path(WithoutTrailing(source, '/')), to, error)) return 0;
  if (failureText.empty()) return -1;
  switch (DriveBox(owner, failureText, tx::kMoveErrorCaption, BoxButtons::AbortRetryIgnore, BoxIcon::Error)) {
    // Items already moved have left the source, so a retry takes up what remains.
    case BoxAnswer::Retry: return MoveFolderInto(owner, target, source, failureText, abortText);
    case BoxAnswer::Ignore: return 5;
    default: break;
  }
  if (abortText.empty()) return -2;
  if (DriveBox(owner, abortText, tx::kMoveAbortedCaption, BoxButtons::YesNo, BoxIcon::Warning) != BoxAnswer::Yes)
    return -3;
  // Moves back with the roles swapped and empty texts, so that it asks nothing: 3 when that
  // worked, -4 when not. The other results are 0 for moved, 5 for ignored, -1 or -2 where the
  // failure or abort text is empty, and -3 for a declined return.
  return MoveFolderInto(owner, source, target, "", "") == 0 ? 3 : -4;
}

int MoveFiles(wxWindow* owner, const std::string& destination, const std::string& source,
              const std::string& failureText) {
  const fs::path item(WithoutTrailing(source, '/'));
  TransferError error;
  // The folder check comes first, so nothing is moved if the destination is not a folder. Below,
  // -1 means a failure without a box and -2 one that was shown, as in CopyFiles.
  if (IsFolder(fs::status(destination, error.ec)) && MoveItem(item, fs::path(destination) / item.filename(), error))
    return 0;
  if (failureText.empty()) return -1;
  ErrorBox(owner, failureText, tx::kMoveFailedCaption);
  return -2;
}

int CopyFiles(wxWindow* owner, const std::vector<std::string>& sources, const std::string& destination,
              const std::string& failureText, bool renameOnCollision) {
  TransferError error;
  if (CopyInto(sources, fs::path(destination), renameOnCollision, error)) return 0;
  if (failureText.empty()) return -1;
  ErrorBox(owner, failureText, tx::kCopyFailedCaption);
  return -2;
}

namespace {

// An argument of Exec: quoted, with the characters the Desktop Entry rules
// reserve inside quotes escaped by a backslash, then every backslash of
// the value doubled as a string value asks; "%" doubled.
std::string ExecArgument(const std::string& text) {
  // Two passes, in this order: quoting turns a$b into "a\$b", and the string pass then doubles the
  // backslash to give "a\\$b". A single backslash in the text ends up as four.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// A string value: no line breaks, backslashes escaped.
std::string StringValue(const std::string& text) {
  // A raw line break would end the value and let the rest be read as another key.
  std::string value;
  for (char c : text) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else if (c == '\r') value += "\\r";
    else if (c == '\t') value += "\\t";
    else value += c;
  }
  return value;
}

}  // namespace

bool CreateShortcutFile(const std::string& shortcutPath, const std::string& target, const std::string& argument,
                        const std::string& description, const std::string& iconPath) {
  // The shown name is the file name without its extension: "My Drive.desktop" gives "My Drive".
  const std::string name = fs::path(shortcutPath).stem().string();
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  entry += "Name=" + StringValue(name) + "\n";
  entry += "Comment=" + StringValue(description) + "\n";
  entry += "Exec=" + ExecArgument(target) + (argument.empty() ? "" : " " + ExecArgument(argument)) + "\n";
  entry += "Icon=" + StringValue(iconPath) + "\n";
  entry += "Terminal=false\n";
  // Written beside and renamed over, so that a half-written entry is never seen.
  const std::string temporary = shortcutPath + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << entry;
    // Forces buffered bytes out before the state is tested; otherwise a full disk could show only
    // when the stream closes, where nobody looks. The block ends before the rename, so the file is
    // closed by then.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temporary, ec);
      return false;
    }
  }
  std::error_code ec;
  // Gives mode 0744; the owner's execute bit is what many desktops ask for before they start an
  // entry.
  fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, ec);
  fs::rename(temporary, shortcutPath, ec);
  if (ec) fs::remove(temporary, ec);
  return !ec;
}

}  // namespace Norvane
