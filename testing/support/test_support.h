// Helpers shared by the tests of every module: hex, and the reader of the
// case files in each module's testdata/.
//
// Case files have one format: lines of fields separated by blanks; a line
// that starts with '#' is a comment; blank lines end a block
// (records that span several lines, "Name = value" each, are one block).
// A field in double quotes may hold blanks and the escapes \r \n \t \" \\.
// Hex fields may be "-" for no bytes.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane::test {

// Hex digits in either case; blanks between them are skipped; "-" is empty.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  if (hex == "-") return {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\t') continue;
    const int v = nibble(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

// Lower case, no blanks.
inline std::string ToHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
inline std::string ToHex(const uint8_t* p, size_t n) { return ToHex(std::span<const uint8_t>(p, n)); }

// Upper case, for comparing with hex as the case files write it.
inline std::string ToUpperHex(std::span<const uint8_t> bytes) {
  std::string out = ToHex(bytes);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A number as `digits` lower-case hex digits.
inline std::string HexNumber(uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
  return out;
}

struct DataLine {
  int number;  // in the file, from 1
  int block;   // blocks are separated by blank lines, from 0
  std::vector<std::string> fields;
};

// The fields of one line; throws on an unterminated quote or a bad escape.
inline std::vector<std::string> SplitDataLine(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string field;
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') field += line[i++];
      fields.push_back(std::move(field));
      continue;
    }
    for (++i;; ++i) {
      if (i >= line.size()) throw std::runtime_error("unterminated quote");
      if (line[i] == '"') break;
      if (line[i] != '\\') {
        field += line[i];
        continue;
      }
      if (++i >= line.size()) throw std::runtime_error("unterminated escape");
      switch (line[i]) {
        case 'r': field += '\r'; break;
        case 'n': field += '\n'; break;
        case 't': field += '\t'; break;
        case '"': field += '"'; break;
        case '\\': field += '\\'; break;
        default: throw std::runtime_error("bad escape");
      }
    }
    ++i;
    fields.push_back(std::move(field));
  }
  return fields;
}

// The non-empty, non-comment lines of a file in the module's testdata.
inline std::vector<DataLine> ReadDataFile(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/" + name);
  if (!in) throw std::runtime_error("cannot open " + name);
  std::vector<DataLine> lines;
  std::string line;
  int block = 0;
  bool blockHasLines = false;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] == '#') continue;
    DataLine d{number, block, {}};
    try {
      d.fields = SplitDataLine(line);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(name + ":" + std::to_string(number) + ": " + e.what());
    }
    if (d.fields.empty()) {
      if (blockHasLines) ++block;
      blockHasLines = false;
      continue;
    }
    blockHasLines = true;
    lines.push_back(std::move(d));
  }
  return lines;
}

// A fresh folder under /tmp (0755, so that tests that drop to another user
// can reach it), removed with what it holds when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "norvane-test") {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Norvane::test
