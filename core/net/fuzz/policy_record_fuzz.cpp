// Arbitrary bytes as a management policy record from the server: read,
// written again and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/net/management_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Norvane::ManagementPolicy policy;
  if (Norvane::ReadPolicyRecord(std::span<const uint8_t>(data, size), policy) != 0) return 0;
  Norvane::WipedBytes again;
  Norvane::WritePolicyRecord(policy, again);
  Norvane::ManagementPolicy reread;
  const uint32_t r = Norvane::ReadPolicyRecord(again.v, reread);
  if (r == 0 && (reread.name != policy.name || reread.request.groups != policy.request.groups)) std::abort();
  return 0;
}
