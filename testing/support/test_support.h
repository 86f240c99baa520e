// Helpers shared by the module's tests.
#pragma once
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane::test {

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  if (hex == "-") return {};
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

template <typename C>
std::string ToHex(const C& c) {
  return ToHex(c.data(), c.size());
}

// The non-empty, non-comment lines of a file in the module's testdata,
// each split at blanks.
struct DataLine {
  int number;
  std::vector<std::string> fields;
};

inline std::vector<DataLine> ReadDataFile(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/" + name);
  if (!in) throw std::runtime_error("cannot open " + name);
  std::vector<DataLine> lines;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    DataLine d{number, {}};
    for (std::string w; words >> w;) d.fields.push_back(w);
    if (d.fields.empty() || d.fields[0][0] == '#') continue;
    lines.push_back(std::move(d));
  }
  return lines;
}

}  // namespace Norvane::test
