// Arbitrary bytes as the arguments a browser or a mail program hands over
// (NUL-separated): the parse never reads outside them, keeps no PIN after a
// usage error, and leaves no PIN value in the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "explorer/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Norvane;
  std::vector<char> block(data, data + size);
  block.push_back('\0');
  std::vector<char*> argv{const_cast<char*>("norvane-vault-explorer")};
  for (size_t start = 0; start < size;) {
    argv.push_back(block.data() + start);
    start += std::string_view(block.data() + start).size() + 1;
  }
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  const ExplorerOptions options = ParseExplorerCommandLine(argc, argv.data());
  if (options.usageError && !options.pin.empty()) std::abort();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--pin=") && arg.size() != 6) std::abort();
  }
  return 0;
}
