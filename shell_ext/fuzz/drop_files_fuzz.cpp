// Arbitrary bytes as a dropped-file block from another program: the reader
// takes only names that end inside the block and fit Explorer's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shell_ext/shell_ext_com.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::u16string> paths;
  if (!Norvane::ReadDropFiles({data, size}, paths)) return 0;
  for (const auto& p : paths)
    if (p.empty() || p.size() >= Norvane::kDropPathBuffer || p.size() * 2 > size) std::abort();
  return 0;
}
