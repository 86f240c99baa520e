// The tray icon's mutex: the first holder keeps it; another (a second
// client of the session) is refused until the first is gone.
#include "platform/tray_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace Norvane {
namespace {

TEST(TrayIconMutex, OnlyTheFirstHolderShowsTheIcon) {
  char pattern[] = "/tmp/tray-mutex-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ::chmod(pattern, 0700);
  setenv("XDG_RUNTIME_DIR", pattern, 1);
  {
    TrayIconMutex first;
    TrayIconMutex second;
    EXPECT_TRUE(first.Acquire());
    EXPECT_TRUE(first.Acquire());  // held already
    EXPECT_FALSE(second.Acquire());
    EXPECT_FALSE(second.Held());
  }
  TrayIconMutex later;
  EXPECT_TRUE(later.Acquire());
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace Norvane
