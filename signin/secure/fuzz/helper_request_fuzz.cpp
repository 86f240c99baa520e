// The root helper's request comes from an unprivileged process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signin/secure/helper_messages.h"

// Gives the same bytes to both decoders. An accepted request must encode back to the input's
// length, so a decoder that ignored trailing bytes would trap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Norvane::signin;
  HelperRequest request;
  if (DecodeHelperRequest({data, size}, request)) {
    const Norvane::SecretBuffer again = EncodeHelperRequest(request);
    if (again.size() != size) __builtin_trap();
  }
  (void)DecodeHelperReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
