#include "testing/support/freed_memory_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace Norvane::test {
namespace {

// The watch must see what it is there to see, or the tests on it pass for
// nothing.
TEST(FreedMemoryWatch, FindsAFreedCopyOnlyOfWatchedThreadsAndOnlyWhileItLives) {
  auto freeCopy = [] { delete new std::string("a long enough secret s3cr3t!"); };
  {
    FreedMemoryWatch watch({"s3cr3t!"});
    freeCopy();
    EXPECT_EQ(watch.Found(), 1);
    std::thread(freeCopy).join();
    EXPECT_EQ(watch.Found(), 1);
  }
  {
    FreedMemoryWatch watch({"s3cr3t!"}, FreedMemoryWatch::Threads::kAll, [] { return false; });
    std::thread(freeCopy).join();
    EXPECT_EQ(watch.Found(), 1);
  }
  {
    FreedMemoryWatch watch({"s3cr3t!"}, FreedMemoryWatch::Threads::kAll, [] { return true; });
    freeCopy();
    EXPECT_EQ(watch.Found(), 0);
  }
  freeCopy();
  FreedMemoryWatch after({"other"});
  EXPECT_EQ(after.Found(), 0);
}

}  // namespace
}  // namespace Norvane::test
