#include "core/vault/vault_url.h"

#include <algorithm>
#include <cstdint>

namespace Norvane {
namespace {

constexpr std::string_view kScheme = "nrv://";
constexpr int32_t kDefaultPort = 443;
constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;
// "/XX-XX-XX-XX-XX": a token or group id component.
constexpr size_t kIdComponent = 15;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// One left-to-right scan: a decoded "%" is not decoded again.
std::string DecodePercent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '%') {
      out += in[i++];
      continue;
    }
    // A "%" with fewer than two characters after it is no escape; the append below the loop copies
    // it as it stands.
    if (in.size() - i < 3) break;
    const int high = HexDigit(in[i + 1]);
    const int low = HexDigit(in[i + 2]);
    if (high < 0 || low < 0) {
      // Only the "%" is copied, since the next character may begin an escape itself: "%%41" gives
      // "%A".
      out += in[i++];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  out.append(in.substr(i));
  return out;
}

// `text` with each of `special` as a percent escape.
std::string Escaped(std::string_view text, std::string_view special) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (special.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

// The decimal number at the start; 0 when there is none or it does not
// fit (no port is that large).
int32_t LeadingNumber(std::string_view text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n stays far inside int64_t however long the digits run.
    if (n > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(n);
}

bool HasIdDashes(const std::string& path) {
  // The size test comes first because it guards the indexes. Only the dashes are checked, not what
  // stands between them.
  return path.size() >= kIdComponent && path[3] == '-' && path[6] == '-' && path[9] == '-' && path[12] == '-';
}

// The path after the authority: token and group folders, management items,
// or a vault and the path inside it.
void ReadPath(std::string path, VaultUrl& url) {
  if (path.empty()) {
    url.type = VAULT_URL_ROOT;
    return;
  }
  url.type = VAULT_URL_PATH;
  // Each round returns, leaves the loop or shortens the path, so it ends.
  // "/80-01-02-03-04/1ABCDEF0123/a" loses its first 15 characters and goes on as "/1ABCDEF0123/a".
  while (HasIdDashes(path)) {
    const size_t length = path.size();
    if ((length == 18 || length == 19) && path[15] == '-') {
      url.value = path.substr(1, 17);
      // A management item that does not begin "03" keeps its type but has no value.
      if (!url.value.starts_with("03")) url.value.clear();
      url.type = VAULT_URL_MANAGEMENT;
      return;
    }
    if (length == kIdComponent) {
      url.value = path.substr(1, 14);
      url.path = path;
      url.type = VAULT_URL_ROOT;
      return;
    }
    if (path[15] != '/') break;
    // An id with just a slash after it is cut to 15 characters, so that the next round takes it as
    // a bare id.
    if (length == kIdComponent + 1) {
      path.resize(kIdComponent);
    } else {
      path.erase(0, kIdComponent);
    }
  }
  // Leading slashes are skipped, so "//v/a" and "/v/a" both give vault "v" and path "/a".
  const size_t first = path.find_first_not_of('/');
  path.erase(0, first == std::string::npos ? path.size() : first);
  const size_t slash = path.find('/');
  url.vault = path.substr(0, slash);
  url.path = slash == std::string::npos ? std::string() : path.substr(slash);
  if (url.path == "/") url.path.clear();
}

struct QueryKey {
  std::string_view key;
  int32_t type;
};
// No key is the beginning of another, so at most one matches and their order does not matter.
constexpr QueryKey kQueryKeys[] = {
    {"session=", VAULT_URL_SESSION},     {"hw_session=", VAULT_URL_SESSION}, {"soft_session=", VAULT_URL_SESSION},
    {"softtoken=", VAULT_URL_SOFTTOKEN}, {"sync=", VAULT_URL_SYNC},          {"search=", VAULT_URL_SEARCH},
    {"ui=", VAULT_URL_UI},
};

void ReadQuery(std::string_view query, VaultUrl& url) {
  for (const QueryKey& k : kQueryKeys) {
    // Only the start of the query is compared; later pairs stay in the value, as in "sync=1&ui=2",
    // which gives "1&ui=2".
    if (!query.starts_with(k.key)) continue;
    url.type = k.type;
    url.value = query.substr(k.key.size());
    if (k.key == "session=") url.hardwareSession = url.value.find('&') != std::string::npos;
    if (k.key == "hw_session=") url.hardwareSession = 1;
    if (k.key == "soft_session=") {
      url.hardwareSession = 0;
      url.softSession = 1;
    }
    if (k.key == "softtoken=") url.hardwareSession = 0;
    return;
  }
  // The type from ReadPath is replaced, while host, port, vault and path stay as they were read.
  url.type = VAULT_URL_NONE;
  url.value = query;
}

}  // namespace

VaultUrl ParseVaultUrl(std::string_view text) {
  std::string work(text);
  for (char& c : work) {
    // Done before decoding, so a backslash written as "%5C" survives as a backslash.
    if (c == '\\') c = '/';
  }
  VaultUrl url;
  url.port = 0;
  if (!work.starts_with(kScheme)) return url;

  // Split on the link's own separators first and decode each part after:
  // an escaped "/", "?" or ":" belongs to the part it stands in.
  const std::string_view rest = std::string_view(work).substr(kScheme.size());
  const size_t split = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, split);
  std::string_view pathPart = split == std::string_view::npos ? std::string_view() : rest.substr(split);
  std::string_view query;
  if (const size_t q = pathPart.find('?'); q != std::string_view::npos) {
    query = pathPart.substr(q + 1);
    pathPart = pathPart.substr(0, q);
  }
  if (pathPart == "/") pathPart = {};

  const size_t colon = authority.find(':');
  const std::string host = DecodePercent(authority.substr(0, colon));
  const int32_t port =
      colon == std::string_view::npos ? kDefaultPort : LeadingNumber(DecodePercent(authority.substr(colon + 1)));
  // A host that could break a question's text, or no usable port: no link.
  if (std::any_of(host.begin(), host.end(), IsControl) || port < kLowestPort || port > kHighestPort) return url;

  // Filled in only after both tests, so a refused link still has port 0.
  url.host = host;
  url.port = port;
  ReadPath(DecodePercent(pathPart), url);
  if (const std::string decoded = DecodePercent(query); !decoded.empty()) ReadQuery(decoded, url);
  return url;
}

std::string ParentVaultUrl(std::string_view text) {
  VaultUrl url = ParseVaultUrl(text);
  if (url.type == VAULT_URL_NONE) return std::string(text);
  // A query value counts as a level of its own and goes first. At a root the value is an id that
  // the path holds too, so there the path is shortened instead.
  if (url.type != VAULT_URL_ROOT && !url.value.empty()) {
    url.value.clear();
  } else if (!url.path.empty()) {
    // A folder's closing slash is removed first, or the search would find it and stay on the same
    // level: "/a/b/" becomes "/a/b", then "/a/".
    if (url.path.back() == '/') url.path.pop_back();
    const size_t slash = url.path.rfind('/');
    url.path.resize(slash == std::string::npos ? 0 : slash + 1);
  } else {
    url.vault.clear();
  }

  // Escaped where a character would split the rebuilt link otherwise.
  std::string out(kScheme);
  // "%" is among them because a decoded "a%41" would otherwise turn into "aA" at the next parse.
  out += Escaped(url.host, "%/?:\\");
  if (url.port != kDefaultPort) out += ":" + std::to_string(url.port);
  if (!url.vault.empty()) {
    if (url.vault.front() != '/') out += '/';
    out += Escaped(url.vault, "%?\\");
  }
  if (url.path.empty()) {
    out += '/';
  } else {
    if (url.path.front() != '/') out += '/';
    out += Escaped(url.path, "%?\\");
  }
  return out;
}

std::string PathLeafName(std::string_view text) {
  const size_t slash = text.find_last_of("/\\");
  // A text that ends in a separator gives an empty name.
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace Norvane
