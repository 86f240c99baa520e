// Arbitrary server bytes through a soft token's login steps: the challenge
// it answers and the confirmation it checks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/net/soft_token_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Norvane::SoftTokenRecord record;
  record.valid = true;
  record.pinKeyPresent = true;
  const size_t half = size / 2;
  std::vector<uint8_t> challenge(data, data + half);
  std::array<uint8_t, 16> value{};
  if (!record.AnswerChallenge(challenge, (size & 1) != 0 ? &value : nullptr)) return 0;
  if (challenge.size() != 104) std::abort();
  std::vector<uint8_t> confirmation(data + half, data + size);
  const uint32_t counter = record.loginCounter;
  if (record.ConfirmServer(confirmation, nullptr, nullptr) != (record.loginCounter == counter + 1)) std::abort();
  return 0;
}
