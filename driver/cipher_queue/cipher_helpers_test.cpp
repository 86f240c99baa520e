#include "driver/cipher_queue/cipher_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Norvane::driver {
namespace {

// Every unit is worked once, whatever the count, with two callers sharing
// the helpers at once (the queue's main and completion threads).
TEST(CipherHelpers, EachUnitOnceWithTwoCallersAtOnce) {
  CipherHelpers helpers;
  ASSERT_EQ(STATUS_SUCCESS, helpers.Start(3));
  const uint64_t counts[] = {0, 1, 63, 64, 65, 128, 129, 512, 1000};
  auto caller = [&](int seed) {
    for (int round = 0; round < 200; ++round) {
      uint64_t units = counts[(round + seed) % std::size(counts)];
      std::vector<std::atomic<int>> done(units);
      helpers.Run(units, [&](uint64_t first, uint64_t count) {
        ASSERT_LE(first + count, units);
        for (uint64_t u = first; u < first + count; ++u) ++done[u];
      });
      for (uint64_t u = 0; u < units; ++u) ASSERT_EQ(1, done[u].load()) << units << " units, unit " << u;
    }
  };
  std::thread other(caller, 3);
  caller(0);
  other.join();
  helpers.Stop();
}

}  // namespace
}  // namespace Norvane::driver
