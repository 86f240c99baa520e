// Runs test code as an unprivileged user, in a child process, for the tests
// that check what a caller without rights may do (the tests run as root).
#pragma once
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace Norvane::test {

inline constexpr uid_t kNobody = 65534;
// A second ordinary user, with no account: the attacker of the tests.
inline constexpr uid_t kOtherUser = 64123;

// Runs `body` in a child that has dropped to the user (and a group of the
// same number); the numbers it returns come back through a pipe, in order.
// The child must end cleanly.
inline std::vector<uint32_t> AsUser(uid_t user, const std::function<std::vector<uint32_t>()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(10);
    std::vector<uint32_t> results = body();
    ssize_t n = write(fds[1], results.data(), results.size() * sizeof(uint32_t));
    _exit(n == ssize_t(results.size() * sizeof(uint32_t)) ? 0 : 11);
  }
  close(fds[1]);
  std::vector<uint32_t> results;
  uint32_t v;
  while (read(fds[0], &v, sizeof v) == sizeof v) results.push_back(v);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return results;
}

inline std::vector<uint32_t> AsNobody(const std::function<std::vector<uint32_t>()>& body) {
  return AsUser(kNobody, body);
}

}  // namespace Norvane::test
