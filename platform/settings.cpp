/*
 * Loads a file of "name = value" lines once and hands the values out as bytes or text. The first
 * read parses the file into g_loaded, and that outcome, failure included, answers later reads
 * until Reload clears it. The readers go through WithValue, which holds the mutex while a callback
 * converts or copies the stored text, so no reference to a stored value leaves the lock.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/fixed_paths.h"
#include "platform/safe_path.h"
#include "platform/win32_errors.h"

namespace Norvane::settings {
namespace {

struct Loaded {
  // Kept apart from the result, whose initial ERROR_SUCCESS would otherwise pass for a loaded
  // file.
  bool attempted = false;
  uint32_t result = ERROR_SUCCESS;
  std::string error;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, SecretBuffer, std::less<>> values;
};

// Guards g_loaded. It is not recursive, so a callback given to WithValue must not call a reader or
// Reload.
std::mutex g_mutex;
Loaded g_loaded;

// Returns a view into the same text. The cast is needed because isspace is undefined for negative
// char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The caller holds g_mutex. The old content is dropped first, so a failed load leaves no earlier
// values.
void LoadLocked(Loaded& l) {
  l = Loaded{};
  l.attempted = true;
  const std::string path = SettingsPath();
  // Only a missing file is "no settings"; one that is there but cannot be
  // used is an error for every reader. Opened without following a link and
  // without blocking (a FIFO would wait for a writer), the type checked first.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A link at the path fails with ELOOP because of O_NOFOLLOW, so it counts as refused and not
    // as missing.
    const bool missing = errno == ENOENT;
    l.result = missing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    l.error = "settings file " + path + (missing ? " does not exist" : " cannot be opened");
    return;
  }
  struct stat st {};
  // Checks the open descriptor and not the path, so the file examined is the one read below even
  // if the path is replaced meanwhile.
  const uint32_t trusted = CheckTrustedFile(fd);
  if (trusted != ERROR_SUCCESS || fstat(fd, &st) != 0) {
    close(fd);
    l.result = trusted == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : trusted;
    l.error = "settings file " + path +
              (trusted == ERROR_INVALID_DATA ? " is not a regular file"
                                             : " can be written by other users or is not owned by root; refusing it");
    return;
  }
  const size_t slash = path.find_last_of('/');
  // "/etc/norvane/settings.conf" gives "/etc/norvane", "/settings.conf" gives "/", and a bare
  // "settings.conf" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (CheckFolderChain(folder) != ERROR_SUCCESS) {
    close(fd);
    l.result = ERROR_ACCESS_DENIED;
    l.error = "settings file " + path + " lies in a folder other users can write; refusing it";
    return;
  }
  // The size from fstat is the upper bound: bytes appended later are not read, and if the file
  // shrank, Resize cuts the buffer to what arrived.
  SecretBuffer content(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  content.Resize(got);

  std::string_view text = content.view();
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the rest, so the last line needs no line end.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    line = Trim(line);
    // Skipped lines still count in lineNo. Only a leading '#' makes a comment: "a = b # c" has the
    // value "b # c".
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? line : Trim(line.substr(0, eq));
    if (eq == std::string_view::npos || name.empty()) {
      l.result = ERROR_INVALID_DATA;
      l.error = "settings file " + path + " line " + std::to_string(lineNo) + " is malformed";
      // One bad line fails the whole file, so no reader works with half of it.
      l.values.clear();
      return;
    }
    // Only the first '=' splits, so "a = b=c" gives "b=c". Nothing after it gives an empty value,
    // which is accepted.
    std::string_view value = Trim(line.substr(eq + 1));
    // If a name is repeated, the last line wins.
    l.values.insert_or_assign(std::string(name), SecretBuffer(value.data(), value.size()));
  }
}

// Runs fn(value) under the lock with the raw text of a setting.
template <typename Fn>
uint32_t WithValue(std::string_view name, std::string* error, Fn fn) {
  std::lock_guard lock(g_mutex);
  // A failed load is not tried again here; only Reload allows another attempt.
  if (!g_loaded.attempted) LoadLocked(g_loaded);
  if (g_loaded.result != ERROR_SUCCESS) {
    if (error) *error = g_loaded.error + " (reading setting '" + std::string(name) + "')";
    return g_loaded.result;
  }
  auto it = g_loaded.values.find(name);
  if (it == g_loaded.values.end()) {
    if (error) *error = "setting '" + std::string(name) + "' is missing from " + SettingsPath();
    return ERROR_NOT_FOUND;
  }
  return fn(it->second);
}

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SettingsPath() {
  // The variable is ignored once the paths are fixed, and an empty one counts as unset.
  const char* env = FixedSystemPaths() ? nullptr : std::getenv("NORVANE_SETTINGS");
  return env != nullptr && *env != '\0' ? env : "/etc/norvane/settings.conf";
}

void Reload() {
  std::lock_guard lock(g_mutex);
  g_loaded = Loaded{};
}

uint32_t ReadBytes(std::string_view name, SecretBuffer& out, std::string* error) {
  return WithValue(name, error, [&](const SecretBuffer& raw) -> uint32_t {
    // Hex digits, optionally separated by spaces or colons.
    SecretBuffer bytes(raw.size() / 2);
    size_t n = 0;
    // The first digit of a pair, or -1 between pairs. Separators leave it alone, so "1 2" also
    // gives the byte 0x12.
    int high = -1;
    for (size_t i = 0; i < raw.size(); ++i) {
      uint8_t c = raw[i];
      if (c == ' ' || c == ':') continue;
      int d = HexDigit(c);
      if (d < 0) {
        if (error) *error = "setting '" + std::string(name) + "' is not valid hex";
        return ERROR_INVALID_DATA;
      }
      if (high < 0) {
        high = d;
      } else {
        // For "45", high is 4 and d is 5: 4 << 4 | 5 = 0x45.
        bytes[n++] = static_cast<uint8_t>(high << 4 | d);
        high = -1;
      }
    }
    if (high >= 0) {
      if (error) *error = "setting '" + std::string(name) + "' has an odd number of hex digits";
      return ERROR_INVALID_DATA;
    }
    // Separators make the first estimate too large: "00112233 44:55" has 14 characters, so 7 bytes
    // are reserved and 6 used.
    bytes.Resize(n);
    out = std::move(bytes);
    return ERROR_SUCCESS;
  });
}

uint32_t ReadBytes(std::string_view name, size_t size, SecretBuffer& out, std::string* error) {
  // Read into a local first, so out is unchanged when the length is wrong.
  SecretBuffer value;
  uint32_t r = ReadBytes(name, value, error);
  if (r != ERROR_SUCCESS) return r;
  if (value.size() != size) {
    if (error)
      *error = "setting '" + std::string(name) + "' must be " + std::to_string(size) + " bytes";
    return ERROR_INVALID_DATA;
  }
  out = std::move(value);
  return ERROR_SUCCESS;
}

uint32_t ReadText(std::string_view name, SecretBuffer& out, std::string* error) {
  return WithValue(name, error, [&](const SecretBuffer& raw) -> uint32_t {
    out = raw.Clone();
    return ERROR_SUCCESS;
  });
}

uint32_t ReadPublicText(std::string_view name, std::string& out, std::string* error) {
  return WithValue(name, error, [&](const SecretBuffer& raw) -> uint32_t {
    out.assign(raw.view());
    return ERROR_SUCCESS;
  });
}

}  // namespace Norvane::settings
