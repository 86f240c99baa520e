/*
 * Checks the account lookup against a temporary passwd file, so the result does not depend on the
 * machine's own accounts.
 */
#include "signin/secure/account_pam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace Norvane::signin {
namespace {

TEST(LocalAccounts, OnlyTheLocalFilesCount) {
  char path[] = "/tmp/norvane-passwd-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "root:x:0:0::/root:/bin/sh\nann:x:4242:4242:Ann:/home/ann:/bin/sh\n";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
  EXPECT_TRUE(IsLocalAccount("ann", path));
  // A prefix of a listed name must not match.
  EXPECT_FALSE(IsLocalAccount("an", path));
  EXPECT_FALSE(IsLocalAccount("carol", path)) << "a directory account";
  // A file that cannot be opened counts as holding no accounts.
  EXPECT_FALSE(IsLocalAccount("ann", "/nonexistent"));
  unlink(path);
}

}  // namespace
}  // namespace Norvane::signin
