// What a user types at the sign-in, and the module's arguments, through
// their readers: the PIN is at most 8 bytes, and the arguments never loop
// or keep a wait beyond its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "signin/pam/module_options.h"
#include "signin/pam/sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Norvane::SecretBuffer text(data, size);
  const Norvane::SecretBuffer pin = Norvane::signin::PinFromText(text);
  if (pin.size() > 8 || pin.size() > size) std::abort();

  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  const Norvane::signin::ModuleOptions o = Norvane::signin::ParseModuleOptions(int(argv.size()), argv.data());
  if (o.tokenWaitSeconds < 0 || o.tokenWaitSeconds > Norvane::signin::kMaxTokenWaitSeconds) std::abort();
  return 0;
}
