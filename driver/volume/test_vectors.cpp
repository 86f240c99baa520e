#include "driver/volume/test_vectors.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace Norvane::test {

namespace {
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
}  // namespace

std::vector<uint8_t> VectorRecord::Bytes(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) throw std::runtime_error(Where() + ": no field " + name);
  return FromHex(it->second);
}

uint64_t VectorRecord::Number(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) throw std::runtime_error(Where() + ": no field " + name);
  return std::stoull(it->second);
}

std::vector<VectorRecord> LoadVectors(const std::string& fileName) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/" + fileName);
  if (!in) throw std::runtime_error("cannot open " + fileName);
  std::vector<VectorRecord> records;
  VectorRecord current;
  std::string section;
  std::string line;
  int number = 0;
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(current);
    current = VectorRecord{};
  };
  while (std::getline(in, line)) {
    ++number;
    std::string t = Trim(line);
    if (t.empty()) {
      flush();
    } else if (t[0] == '#') {
    } else if (t[0] == '[') {
      flush();
      section = t.substr(1, t.find(']') - 1);
    } else {
      size_t eq = t.find('=');
      if (eq == std::string::npos) throw std::runtime_error(fileName + ": bad line " + t);
      if (current.fields.empty()) {
        current.file = fileName;
        current.line = number;
        current.section = section;
      }
      current.fields[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
  }
  flush();
  return records;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace Norvane::test
