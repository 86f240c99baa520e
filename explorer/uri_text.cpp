/*
 * Converts between local paths and file URIs, and picks the local paths out of two clipboard text
 * formats. Both list parsers split the text with one line splitter and pass each URI to
 * PathOfFileUri, whose empty result means "not a local file" and drops that entry without failing
 * the rest.
 */
#include "explorer/uri_text.h"

namespace Norvane {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kLocalHost = "localhost";

// Tests ASCII ranges directly, so the result does not depend on the locale.
bool KeptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lines of a text, CR LF or LF ended, without their ends.
std::vector<std::string_view> Lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b": a final line end adds no empty line, while blank lines in
  // between are kept. The views point into text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string FileUriOfPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri(kFileScheme);
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptAsIs(c)) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::string PathOfFileUri(std::string_view uri) {
  if (uri.substr(0, kFileScheme.size()) != kFileScheme) return {};
  uri.remove_prefix(kFileScheme.size());
  if (uri.substr(0, kLocalHost.size()) == kLocalHost) uri.remove_prefix(kLocalHost.size());
  if (uri.empty() || uri.front() != '/') return {};
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    // Both digits must lie inside the text, so a URI ending in "%4" is refused as a whole.
    if (i + 2 >= uri.size()) return {};
    const int high = HexValue(uri[i + 1]), low = HexValue(uri[i + 2]);
    if (high < 0 || low < 0) return {};
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked after decoding, since %00 is what brings a NUL in; C file calls would end the path
  // there.
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

CopiedFiles ParseGnomeCopiedFiles(std::string_view text) {
  CopiedFiles out;
  const std::vector<std::string_view> lines = Lines(text);
  // The first line must match exactly; otherwise the result has no paths and cut is false.
  if (lines.empty() || (lines[0] != "copy" && lines[0] != "cut")) return out;
  out.cut = lines[0] == "cut";
  for (size_t i = 1; i < lines.size(); ++i)
    if (std::string path = PathOfFileUri(lines[i]); !path.empty()) out.paths.push_back(std::move(path));
  return out;
}

std::vector<std::string> ParseUriList(std::string_view text) {
  std::vector<std::string> paths;
  for (std::string_view line : Lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    if (std::string path = PathOfFileUri(line); !path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace Norvane
