// Arbitrary bytes as a dropped-file block from another program: the reader
// takes only names that end inside the block and fit Explorer's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shell_ext/shell_ext_com.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::u16string> paths;
  if (!Norvane::ReadDropFiles({data, size}, paths)) return 0;
  // A name takes two bytes a unit in a wide block, one in a narrow one.
  const size_t unit = (data[16] | data[17] | data[18] | data[19]) != 0 ? 2 : 1;
  for (const auto& p : paths)
    if (p.empty() || p.size() >= Norvane::kDropPathBuffer || p.size() * unit > size) std::abort();
  return 0;
}
