/*
 * Turns a local path into the URI that keys its thumbnails, puts identifying texts into a finished
 * PNG, and writes or removes the cache files. The URI ties the steps together: its MD5 names the
 * file, so writing and removing must be given the same spelling. The texts have to go in before
 * WriteThumbnail, which stores the bytes as they come. Nothing is held in memory between calls.
 */
#include "vault/tiles/thumbnail_cache.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system_random.h"

namespace Norvane {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Signature, then IHDR: length 4, type 4, 13 bytes, CRC 4.
constexpr size_t kPngHeaderEnd = 8 + 4 + 4 + 13 + 4;
// Every folder a file manager looks in, and the failed entries of the
// desktop's thumbnailer.
constexpr std::string_view kAllSizeFolders[] = {"normal", "large", "x-large", "xx-large", kThumbnailFailFolder};

// Read at each use (GLib keeps its first answer for the process).
std::string CacheHome() {
  // A relative or empty value is passed over in favour of .cache in the home folder.
  const char* set = std::getenv("XDG_CACHE_HOME");
  if (set != nullptr && set[0] == '/') return set;
  return std::string(g_get_home_dir()) + "/.cache";
}

std::string CacheRoot() { return CacheHome() + "/thumbnails"; }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutText(std::vector<uint8_t>& out, std::string_view key, std::string_view value) {
  // The type leads the buffer because the CRC covers it, while the length leaves those 4 bytes
  // out. Key Thumb::Size with value 1234 gives a length of 11 + 1 + 4 = 16 and a buffer of 20
  // bytes.
  std::vector<uint8_t> chunk{'t', 'E', 'X', 't'};
  chunk.insert(chunk.end(), key.begin(), key.end());
  chunk.push_back(0);
  chunk.insert(chunk.end(), value.begin(), value.end());
  PutU32(out, static_cast<uint32_t>(chunk.size() - 4));
  out.insert(out.end(), chunk.begin(), chunk.end());
  PutU32(out, static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
}

bool MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // lstat does not follow links, so a symbolic link or a plain file in the folder's place fails.
  struct stat st {};
  return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ThumbnailUri(const std::string& localPath) {
  gchar* uri = g_filename_to_uri(localPath.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

std::string ThumbnailCachePath(std::string_view sizeFolder, const std::string& uri) {
  gchar* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), static_cast<gssize>(uri.size()));
  std::string path = CacheRoot() + "/" + std::string(sizeFolder) + "/" + md5 + ".png";
  g_free(md5);
  return path;
}

std::vector<uint8_t> AddThumbnailTexts(std::span<const uint8_t> png, const std::string& uri, int64_t mtime,
                                       uint64_t size) {
  // The size test comes first to keep both compares inside the data; the type lies at 12, after 8
  // signature and 4 length bytes.
  if (png.size() < kPngHeaderEnd || std::memcmp(png.data(), kPngSignature, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return {};
  std::vector<uint8_t> out(png.begin(), png.begin() + kPngHeaderEnd);
  PutText(out, "Thumb::URI", uri);
  PutText(out, "Thumb::MTime", std::to_string(mtime));
  PutText(out, "Thumb::Size", std::to_string(size));
  out.insert(out.end(), png.begin() + kPngHeaderEnd, png.end());
  return out;
}

bool WriteThumbnail(std::string_view sizeFolder, const std::string& uri, std::span<const uint8_t> png) {
  const std::string root = CacheRoot();
  if (!MakeFolder(CacheHome()) || !MakeFolder(root) ||
      !MakeFolder(root + "/" + std::string(sizeFolder)))
    return false;
  const std::string target = ThumbnailCachePath(sizeFolder, uri);
  uint8_t random[8];
  if (SystemRandom(random, sizeof random) != 0) return false;
  // Same folder as the target, so that the rename replaces an old thumbnail in one step and
  // readers never meet half a picture.
  std::string temp = target + ".norvane-";
  for (const uint8_t b : random) temp += "0123456789abcdef"[b >> 4], temp += "0123456789abcdef"[b & 15];
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // A short write goes on from where it stopped; a result of 0 counts as failure and ends the
  // loop.
  for (size_t done = 0; ok && done < png.size();) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void RemoveThumbnails(const std::string& uri) {
  // Results are ignored, since a URI seldom has an entry in every folder.
  for (const std::string_view folder : kAllSizeFolders) ::unlink(ThumbnailCachePath(folder, uri).c_str());
}

}  // namespace Norvane
