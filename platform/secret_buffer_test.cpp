/*
 * Tests that secret memory is zero before it is freed, that locked pages stay locked while shared,
 * and that the random source and the busy lock behave. The wiping tests set the release hook, let
 * their buffers go out of scope, then look at the copies the hook took. The page test instead
 * compares what the kernel reports under /proc/self before, during and after.
 */
#include "platform/secret_buffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/busy_lock.h"
#include "platform/system_random.h"

namespace Norvane {
namespace {

std::vector<std::vector<uint8_t>> g_released;

// Copies the bytes, because the block itself is freed as soon as the hook returns.
void RecordRelease(const uint8_t* p, size_t len) { g_released.emplace_back(p, p + len); }

bool AllZero(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

TEST(SecretBuffer, MemoryIsZeroWhenReleased) {
  g_released.clear();
  detail::g_secretReleaseHook = RecordRelease;
  {
    SecretBuffer key("0123456789abcdef0123456789abcdef", 32);
    SecretBuffer grown("abc", 3);
    grown.Resize(4096);  // moves to a new block; the old one is released
    SecretBuffer moved = std::move(key);
    moved.Assign("xyz", 3);  // fits: no release, old tail wiped in place
    EXPECT_EQ(moved.view(), "xyz");
  }
  // Unset before the ASSERT, which returns from the test when it fails and would leave the hook in
  // place for later tests.
  detail::g_secretReleaseHook = nullptr;
  // The three are grown's 3-byte block, dropped when it grew, then moved's 32 bytes and grown's
  // 4096 at the end of the scope. key gave its memory away, so its destructor reports nothing.
  ASSERT_EQ(g_released.size(), 3u);
  for (const auto& block : g_released) EXPECT_TRUE(AllZero(block));
}

// The process's locked memory in kB.
long LockedKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The flags of the mapping that holds p ("dd": not dumped).
std::string MappingFlags(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    // Tells a mapping's header from its attribute lines: in "1000-2000 rw-p 0 00:00" the first
    // colon comes after the first space, in "VmFlags: rd wr" before it.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(SecretBuffer, BuffersSharingAPageKeepItLocked) {
  const auto page = [](const SecretBuffer& b) {
    return reinterpret_cast<uintptr_t>(b.data()) / static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  };
  // Small buffers come from the same few pages: find two on one page that
  // no other buffer of this process locks yet.
  std::vector<SecretBuffer> buffers;
  const long before = LockedKb();
  SecretBuffer* first = nullptr;
  SecretBuffer* second = nullptr;
  // first and second point into the vector, so it must not reallocate while the loop adds up to 64
  // buffers.
  buffers.reserve(64);
  for (int i = 0; i < 64 && second == nullptr; ++i) {
    buffers.emplace_back("0123456789abcdef", 16);
    if (!buffers.back().locked()) GTEST_SKIP() << "mlock refused here";
    for (int j = 0; j < i && second == nullptr; ++j)
      if (page(buffers[static_cast<size_t>(j)]) == page(buffers.back())) {
        first = &buffers[static_cast<size_t>(j)];
        second = &buffers.back();
      }
  }
  ASSERT_NE(second, nullptr);
  EXPECT_NE(MappingFlags(second->data()).find(" dd"), std::string::npos) << MappingFlags(second->data());
  const long held = LockedKb();
  ASSERT_GT(held, before);

  // Freeing one leaves the other's page locked and out of dumps.
  first->Clear();
  // The search stopped at the first pair, so clearing one takes the page's count from 2 to 1 and
  // nothing is unlocked.
  EXPECT_EQ(LockedKb(), held);
  EXPECT_NE(MappingFlags(second->data()).find(" dd"), std::string::npos);
  buffers.clear();
  EXPECT_EQ(LockedKb(), before);
}

TEST(SecretBuffer, ShrinkWipesTheTailAndMovesLeaveNothingBehind) {
  SecretBuffer b("secret-value", 12);
  const uint8_t* p = b.data();
  b.Resize(6);
  EXPECT_EQ(b.view(), "secret");
  // Shrinking stays within the capacity, so p still points at the live block and bytes 6 to 11 may
  // be read.
  EXPECT_TRUE(std::all_of(p + 6, p + 12, [](uint8_t c) { return c == 0; }));

  SecretBuffer other = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(other.view(), "secret");
  SecretBuffer copy = other.Clone();
  EXPECT_TRUE(copy.Equals(other.span()));
  // The sizes still match, so the next check turns on the contents alone and shows that the clone
  // has its own memory.
  copy[0] = 'S';
  EXPECT_FALSE(copy.Equals(other.span()));
}

// A typed value of key material lives in a SecretBuffer: zero-initialised,
// and zero when its memory is released.
TEST(SecretValue, StartsZeroAndIsWipedWhenItGoes) {
  struct Record {
    uint8_t key[32];
    uint32_t info;
  };
  g_released.clear();
  detail::g_secretReleaseHook = RecordRelease;
  {
    SecretValue<Record> record;
    EXPECT_EQ(record->info, 0u);
    EXPECT_TRUE(std::all_of(std::begin(record->key), std::end(record->key),
                            [](uint8_t b) { return b == 0; }));
    // A nonzero fill, so that zeros seen at release prove a wipe and not just the initial state.
    std::memset(record->key, 0xA5, sizeof record->key);
    record->info = 224;
    const SecretValue<Record> copy(record.get());
    EXPECT_EQ(copy->info, 224u);
  }
  detail::g_secretReleaseHook = nullptr;
  ASSERT_EQ(g_released.size(), 2u);
  for (const auto& block : g_released) EXPECT_TRUE(AllZero(block));
}

TEST(SystemRandom, FillsAndDiffers) {
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_EQ(SystemRandom(a, sizeof a), 0);
  ASSERT_EQ(SystemRandom(b, sizeof b), 0);
  // Both arrays start as zeros, so calls that wrote nothing would leave them equal.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(BusyLock, ReentrantAndBusyUntilOutermostRelease) {
  BusyLock lock;
  EXPECT_FALSE(lock.IsBusy());
  {
    BusyLockGuard outer(lock);
    {
      BusyLockGuard inner(lock);
      EXPECT_TRUE(lock.IsBusy());
    }
    EXPECT_TRUE(lock.IsBusy());
    outer.Release();
    EXPECT_FALSE(lock.IsBusy());
    outer.Release();  // a second release does nothing
  }
  EXPECT_FALSE(lock.IsBusy());
}

TEST(BusyLock, TryEnterFailsOnlyWhileAnotherThreadHoldsIt) {
  BusyLock lock;
  ASSERT_TRUE(lock.TryEnter());
  EXPECT_TRUE(lock.TryEnter()) << "reentrant on the holding thread";
  bool other = true;
  // other starts as true, so false shows that the thread ran and was refused; join makes the
  // result ready to read.
  std::thread([&] { other = lock.TryEnter(); }).join();
  EXPECT_FALSE(other);
  // One Leave for each successful TryEnter: the lock is free only after the second.
  lock.Leave();
  lock.Leave();
  EXPECT_FALSE(lock.IsBusy());
  std::thread([&] {
    other = lock.TryEnter();
    if (other) lock.Leave();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace Norvane
