/*
 * Writes a token's state to a text file and reads it back. DumpState assembles the complete text
 * in a SecretText before it opens the file. LoadState splits the file into lines and lets
 * ApplyLine put each item into a new TokenState, which replaces the caller's only when the last
 * line has been accepted. Both directions share the name tables and ValidContentName, so a change
 * there changes the file format.
 */
#include "testing/token-sim/token_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "platform/win32_errors.h"

namespace Norvane::TokenSim {
namespace {

struct NamedAtr {
  AtrKind kind;
  const char* name;
};
// Read in both directions: DumpState looks up the name, ApplyLine the kind. A new kind needs a row
// here, or its dump has no profile.atr line and loads with the default.
constexpr NamedAtr kAtrNames[] = {
    {AtrKind::Norvane, "norvane"}, {AtrKind::Quillor, "quillor"}, {AtrKind::Plain, "plain"}};

struct NamedSignature {
  Signature signature;
  const char* name;
};
constexpr NamedSignature kSignatureNames[] = {{Signature::Right, "right"},
                                              {Signature::WrongFirstPart, "wrong-first"},
                                              {Signature::WrongSecondPart, "wrong-second"}};

// Output that may carry secrets: kept in locked memory, wiped on release.
class SecretText {
 public:
  // Appends at the old end, so it relies on Resize keeping the bytes already there.
  void Add(std::string_view s) {
    size_t at = buf_.size();
    buf_.Resize(at + s.size());
    std::memcpy(buf_.data() + at, s.data(), s.size());
  }
  // Two lower-case digits per byte, high half first: 0x4B becomes "4b".
  void AddHex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    size_t at = buf_.size();
    buf_.Resize(at + 2 * n);
    for (size_t i = 0; i < n; ++i) {
      buf_[at + 2 * i] = static_cast<uint8_t>(kDigits[p[i] >> 4]);
      buf_[at + 2 * i + 1] = static_cast<uint8_t>(kDigits[p[i] & 0xF]);
    }
  }
  const SecretBuffer& buffer() const { return buf_; }

 private:
  SecretBuffer buf_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex into out (resized to fit); false when malformed.
template <typename Buffer>
bool DecodeHex(std::string_view text, Buffer& out) {
  // "1" is refused here, while empty text succeeds and gives an empty buffer. After a bad digit
  // `out` is left partly filled, so the callers decode into a local and drop it on failure.
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// SecretBuffer spelled like a vector for DecodeHex.
struct SecretSink {
  // A reference, so secret bytes are decoded straight into the caller's SecretBuffer and do not
  // pass through an ordinary vector.
  SecretBuffer& b;
  void resize(size_t n) { b.Resize(n); }
  size_t size() const { return b.size(); }
  uint8_t& operator[](size_t i) { return b[i]; }
};

// Returns a view into the same text, empty when there is only white space. A carriage return at a
// line's end goes too.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes exactly two digits and leaves `out` alone on failure.
bool ParseByte(std::string_view text, uint8_t& out) {
  Bytes b;
  if (!DecodeHex(text, b) || b.size() != 1) return false;
  out = b[0];
  return true;
}

// Applies one "key = value" line; false when the key or value is not understood.
bool ApplyLine(std::string_view key, std::string_view value, TokenState& s) {
  TokenProfile& p = s.profile;
  if (key == "profile.role") return ParseByte(value, p.role);
  if (key == "profile.model") return ParseByte(value, p.model);
  if (key == "profile.firmware") return ParseByte(value, p.firmware);
  if (key == "profile.serial") {
    Bytes b;
    // The serial needs all eight digits, leading zeros included: 5 is written 00000005.
    if (!DecodeHex(value, b) || b.size() != 4) return false;
    p.serial = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return true;
  }
  if (key == "profile.atr") {
    for (const auto& a : kAtrNames)
      if (value == a.name) return p.atr = a.kind, true;
    return false;
  }
  if (key == "profile.signature") {
    for (const auto& n : kSignatureNames)
      if (value == n.name) return p.signature = n.signature, true;
    return false;
  }
  if (key.starts_with("value.")) {
    std::string name(key.substr(6));
    Bytes b;
    // Also refuses a bare "value.", since the name left after the prefix is empty.
    if (!ValidContentName(name) || !DecodeHex(value, b)) return false;
    s.values[name] = std::move(b);
    return true;
  }
  if (key.starts_with("secret.")) {
    std::string name(key.substr(7));
    SecretBuffer b;
    SecretSink sink{b};
    if (!ValidContentName(name) || !DecodeHex(value, sink)) return false;
    s.secrets[name] = std::move(b);
    return true;
  }
  return false;
}

}  // namespace

// The last byte of an ATR here is the XOR of the bytes between it and the first, so it must change
// with them: 0x50 goes with 0x14, 0x51 with 0x15.
Bytes AtrOf(AtrKind kind) {
  switch (kind) {
    case AtrKind::Norvane:
      return {0x3B, 0x94, 0x18, 0x81, 0xB1, 0x80, 0x7D, 0x1F, 0x03, 0x4E, 0x56, 0x01, 0x50, 0x14};
    case AtrKind::Quillor:
      return {0x3B, 0x94, 0x18, 0x81, 0xB1, 0x80, 0x7D, 0x1F, 0x03, 0x4E, 0x56, 0x01, 0x51, 0x15};
    case AtrKind::Plain:
      break;
  }
  // T=0 and T=1 offered, no historical bytes.
  return {0x3B, 0x80, 0x80, 0x01, 0x01};
}

Bytes TokenState::TokenId() const {
  return {profile.role, static_cast<uint8_t>(profile.serial >> 24),
          static_cast<uint8_t>(profile.serial >> 16), static_cast<uint8_t>(profile.serial >> 8),
          static_cast<uint8_t>(profile.serial)};
}

// Secrets are cloned one by one, and the session of the copy stays at its defaults, with no applet
// selected.
TokenState TokenState::CopyContents() const {
  TokenState c;
  c.profile = profile;
  c.values = values;
  for (const auto& [name, secret] : secrets) c.secrets[name] = secret.Clone();
  return c;
}

// Keeps the dump readable line by line: a name with an equals sign, a space or a line break could
// not be split off again.
bool ValidContentName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

uint32_t DumpState(const TokenState& state, const std::string& path, std::string* error) {
  const TokenProfile& p = state.profile;
  SecretText out;
  out.Add("# simulated token\n");
  const uint8_t serial[4] = {static_cast<uint8_t>(p.serial >> 24),
                             static_cast<uint8_t>(p.serial >> 16),
                             static_cast<uint8_t>(p.serial >> 8), static_cast<uint8_t>(p.serial)};
  auto byteLine = [&](std::string_view key, uint8_t v) {
    out.Add(key), out.Add(" = "), out.AddHex(&v, 1), out.Add("\n");
  };
  byteLine("profile.role", p.role);
  out.Add("profile.serial = "), out.AddHex(serial, 4), out.Add("\n");
  byteLine("profile.model", p.model);
  byteLine("profile.firmware", p.firmware);
  for (const auto& a : kAtrNames)
    if (a.kind == p.atr) out.Add("profile.atr = "), out.Add(a.name), out.Add("\n");
  for (const auto& n : kSignatureNames)
    if (n.signature == p.signature) out.Add("profile.signature = "), out.Add(n.name), out.Add("\n");
  for (const auto& [name, v] : state.values) {
    if (!ValidContentName(name)) {
      if (error) *error = "content name '" + name + "' cannot be dumped";
      return ERROR_INVALID_DATA;
    }
    out.Add("value."), out.Add(name), out.Add(" = "), out.AddHex(v.data(), v.size()), out.Add("\n");
  }
  for (const auto& [name, v] : state.secrets) {
    if (!ValidContentName(name)) {
      if (error) *error = "secret name '" + name + "' cannot be dumped";
      return ERROR_INVALID_DATA;
    }
    out.Add("secret."), out.Add(name), out.Add(" = "), out.AddHex(v.data(), v.size()), out.Add("\n");
  }

  // Opened only now that the text is complete, so a refused name leaves an earlier dump untouched.
  // O_NOFOLLOW refuses a path that ends in a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "cannot write " + path;
    return ERROR_FILE_NOT_FOUND;
  }
  const SecretBuffer& b = out.buffer();
  size_t done = 0;
  while (done < b.size()) {
    // write may take only part of the text; the loop continues from `done`.
    ssize_t n = write(fd, b.data() + done, b.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync brings out write errors that the system would otherwise report late or not at all.
  bool ok = done == b.size() && fsync(fd) == 0;
  // close stands first in the condition so that it runs even when `ok` is already false.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    if (error) *error = "cannot write " + path;
    return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

uint32_t LoadState(const std::string& path, TokenState& out, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Only a regular file has a size that can be trusted to dimension the buffer below.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    if (error) *error = "cannot read " + path;
    return ERROR_FILE_NOT_FOUND;
  }
  SecretBuffer content(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Drops the unused tail if the file turned out shorter than fstat said.
  content.Resize(got);

  // Starts from the default profile, so a file without profile.serial gives serial 1. `out` is not
  // touched until every line has passed.
  TokenState loaded;
  std::string_view text = content.view();
  // Blank and comment lines count too, so the number in the error is the one an editor shows.
  for (size_t lineNo = 1; !text.empty(); ++lineNo) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    // The last line may lack its line break; the rest is then empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !ApplyLine(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), loaded)) {
      if (error) *error = path + " line " + std::to_string(lineNo) + " is malformed";
      return ERROR_INVALID_DATA;
    }
  }
  out = std::move(loaded);
  return ERROR_SUCCESS;
}

}  // namespace Norvane::TokenSim
