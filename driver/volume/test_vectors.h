// The known-answer records under testdata/, in the shared case-file format:
// blocks of "Name = value" lines, and "[Section]" lines naming the
// algorithm of the records that follow.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/test_support.h"

namespace Norvane::test {

struct VectorRecord {
  std::string file;
  int line = 0;
  std::string section;
  std::map<std::string, std::string> fields;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  std::vector<uint8_t> Bytes(const std::string& name) const;  // hex field
  uint64_t Number(const std::string& name) const;             // decimal field
  std::string Where() const { return file + ":" + std::to_string(line) + " [" + section + "]"; }
};

std::vector<VectorRecord> LoadVectors(const std::string& fileName);

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

// Runs body once on each AES path this processor has, the path forced and
// named in the failure trace; the best path is in use again afterwards.
void OnEachAesPath(const std::function<void()>& body);
const char* AesPathName(int path);

}  // namespace Norvane::test
