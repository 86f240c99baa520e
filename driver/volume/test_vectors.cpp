/*
 * Reads known-answer records from data files, makes repeatable random bytes and runs a test body
 * on each available AES path in turn. LoadVectors groups lines into VectorRecords by block number;
 * Bytes and Number then convert single fields and throw with the record's place in the file when
 * one is absent.
 */
#include "driver/volume/test_vectors.h"

#include <random>

#include <gtest/gtest.h>

#include "driver/volume/aes.h"
#include <stdexcept>

namespace Norvane::test {

std::vector<uint8_t> VectorRecord::Bytes(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) throw std::runtime_error(Where() + ": no field " + name);
  return FromHex(it->second);
}

uint64_t VectorRecord::Number(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) throw std::runtime_error(Where() + ": no field " + name);
  // An empty value throws here too, as std::stoull needs at least one digit.
  return std::stoull(it->second);
}

std::vector<VectorRecord> LoadVectors(const std::string& fileName) {
  std::vector<VectorRecord> records;
  std::string section;
  int block = -1;
  for (const DataLine& line : ReadDataFile(fileName)) {
    const std::vector<std::string>& f = line.fields;
    // A lone [] fails the size test and so ends in the throw below.
    if (f.size() == 1 && f[0].size() > 2 && f[0].front() == '[' && f[0].back() == ']') {
      section = f[0].substr(1, f[0].size() - 2);
      block = -1;  // the next field starts a record
      continue;
    }
    // "Name =" alone is an empty value.
    if (f.size() < 2 || f.size() > 3 || f[1] != "=")
      throw std::runtime_error(fileName + ":" + std::to_string(line.number) + ": not Name = value");
    if (line.block != block) {
      records.push_back({fileName, line.number, section, {}});
      block = line.block;
    }
    // A name repeated in one record keeps its last value.
    records.back().fields[f[0]] = f.size() == 3 ? f[2] : std::string();
  }
  return records;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  // The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

const char* AesPathName(int path) {
  switch (static_cast<detail::AesPath>(path)) {
    case detail::AesPath::Tables: return "AES tables";
    case detail::AesPath::AesNi: return "AES instructions";
    case detail::AesPath::AesNiAvx: return "AES instructions, AVX encoding";
    case detail::AesPath::Vaes: return "256-bit AES instructions";
  }
  return "?";
}

void OnEachAesPath(const std::function<void()>& body) {
  for (auto path : {detail::AesPath::Tables, detail::AesPath::AesNi, detail::AesPath::AesNiAvx,
                    detail::AesPath::Vaes}) {
    if (!detail::AesPathAvailable(path)) continue;
    ASSERT_TRUE(detail::AesUsePath(path));
    SCOPED_TRACE(AesPathName(static_cast<int>(path)));
    // A fatal assertion inside body returns from body alone, so the remaining paths still run.
    body();
  }
  detail::AesUseHardware(detail::AesHardwareAvailable());
}

}  // namespace Norvane::test
