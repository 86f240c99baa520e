/*
 * Runs the finder's two sides in one process over real Unix sockets: the test thread looks up and
 * sends, while the registered handlers run on the finder's own thread. The fixture points the
 * environment at a fresh private folder, so socket paths never meet those of a real session. The
 * tests cover matching, both request kinds with their replies, the check of the peer's user, a
 * socket left behind, the choice of folder and a silent caller.
 */
#include "platform/instance_finder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/support/as_nobody.h"

namespace Norvane {
namespace {

constexpr uint32_t kTag = 0x414D4252;
constexpr const char* kTitle = "Finder Test Window";

// SetUp sets both variables anew for each test, so a test may change or unset them. A finder local
// to a test is destroyed when the body ends, before TearDown removes the folder its socket is in.
class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/finder-test-XXXXXX";
    // mkdtemp writes the name it chose into its argument, which is why the pattern is a writable
    // array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    setenv("XDG_SESSION_ID", "7", 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

TEST_F(FinderTest, FindsOnlyTheRegisteredTagAndTitleAndAnswersSynchronously) {
  EXPECT_FALSE(FindInstance("finder-test", kTag, kTitle));
  // Atomic because the handler counts on the finder's thread. It is declared before the finder, so
  // it outlives the thread that uses it.
  std::atomic<int> handled{0};
  InstanceFinder finder;
  ASSERT_TRUE(finder.Register("finder-test", kTag, kTitle, [&](const FinderRequest& r) -> int64_t {
    ++handled;
    // The two kinds give different results, so the test can tell which one arrived: message 0x806C
    // with wParam 2 gives 0x806C + 2 - 1 = 0x806D, and a request to bring the window forward gives
    // 7.
    return r.kind == FinderRequestKind::Message ? static_cast<int64_t>(r.message + r.wParam) - 1 : 7;
  }));
  EXPECT_EQ(FinderSocketPath("finder-test"), folder_ + "/finder-test-7.sock");

  auto found = FindInstance("finder-test", kTag, kTitle);
  ASSERT_TRUE(found);
  EXPECT_FALSE(FindInstance("finder-test", kTag + 1, kTitle));
  EXPECT_FALSE(FindInstance("finder-test", kTag, "finder test window"));  // case-sensitive
  EXPECT_FALSE(FindInstance("other-program", kTag, kTitle));
  EXPECT_EQ(handled, 0) << "looking for the instance handles nothing";

  int64_t result = 0;
  ASSERT_TRUE(SendToInstance(*found, kTag, kTitle, {FinderRequestKind::Message, 0x806C, 2, 0}, &result));
  EXPECT_EQ(result, 0x806C + 1);
  ASSERT_TRUE(SendToInstance(*found, kTag, kTitle, {FinderRequestKind::BringForward, 0, 0, 0}, &result));
  EXPECT_EQ(result, 7);
  EXPECT_EQ(handled, 2);

  // A second registration of the same name fails while the first lives.
  InstanceFinder second;
  EXPECT_FALSE(second.Register("finder-test", kTag, kTitle, nullptr));

  finder.Unregister();
  EXPECT_FALSE(FindInstance("finder-test", kTag, kTitle));
  // What was found is only a path, so an old result may still be held after the instance is gone;
  // the send has to fail when it tries to reach it.
  EXPECT_FALSE(SendToInstance(*found, kTag, kTitle, {}, nullptr));
}

TEST_F(FinderTest, TextRequestsGetATextBackOnlyWhereTheInstanceTakesThem) {
  InstanceFinder plain;
  ASSERT_TRUE(plain.Register("finder-plain", kTag, kTitle, nullptr));
  auto found = FindInstance("finder-plain", kTag, kTitle);
  ASSERT_TRUE(found);
  // A preset value, to show that a request nobody handled leaves the caller's reply alone.
  std::string reply = "untouched";
  EXPECT_FALSE(SendTextToInstance(*found, kTag, kTitle, 1, "text", 1000, nullptr, &reply));
  EXPECT_EQ(reply, "untouched");

  InstanceFinder finder;
  ASSERT_TRUE(finder.Register("finder-text", kTag, kTitle, nullptr,
                              [](uint32_t message, const std::string& text, std::string& out) -> int64_t {
                                out = std::to_string(message) + ":" + text;
                                return static_cast<int64_t>(text.size());
                              }));
  found = FindInstance("finder-text", kTag, kTitle);
  ASSERT_TRUE(found);
  // The length is given because the text holds a NUL: a, NUL, b, newline and the two bytes of one
  // UTF-8 letter make 6. Built from the literal alone it would end after the first letter.
  const std::string withNul("a\0b\n\xC3\xA4", 6);
  // The handler puts "9:" before the text, so 65534 characters come back as 65536, exactly the
  // longest reply allowed.
  const std::string longest(kFinderMaxText - 2, 'x');
  for (const std::string& text : {std::string(), withNul, longest}) {
    // Starts at -1 because the empty text's result is 0, which an unwritten result could otherwise
    // pass for.
    int64_t result = -1;
    ASSERT_TRUE(SendTextToInstance(*found, kTag, kTitle, 9, text, 0, &result, &reply));
    EXPECT_EQ(result, static_cast<int64_t>(text.size()));
    EXPECT_EQ(reply, "9:" + text);
  }
  // One byte over the limit, and so refused although a text handler is there.
  EXPECT_FALSE(SendTextToInstance(*found, kTag, kTitle, 9, std::string(kFinderMaxText + 1, 'x'), 0, nullptr, &reply));
}

// Another user's process reaches neither the folder nor, when both are
// opened to everyone, the instance: its peer is checked.
TEST_F(FinderTest, AnotherUsersProcessCannotReachTheInstance) {
  std::atomic<int> handled{0};
  InstanceFinder finder;
  ASSERT_TRUE(finder.Register("finder-text", kTag, kTitle, nullptr, [&](uint32_t, const std::string&, std::string&) {
    ++handled;
    return int64_t{1};
  }));
  const FoundInstance instance{FinderSocketPath("finder-text")};
  // The first round meets the folder's 0700 mode. The second opens folder and socket, as
  // connecting needs write permission on the socket, so only the check of the peer's uid is left
  // to refuse.
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "folder and socket open to all" : "as made");
    if (opened) {
      ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(instance.socketPath.c_str(), 0777), 0);
    }
    const auto reached = test::AsNobody([&] {
      return std::vector<uint32_t>{SendTextToInstance(instance, kTag, kTitle, 1, "text", 1000, nullptr, nullptr),
                                   SendToInstance(instance, kTag, kTitle, {}, nullptr)};
    });
    EXPECT_EQ(reached, (std::vector<uint32_t>{0, 0}));
  }
  EXPECT_EQ(handled, 0);
  // The owner still is served.
  EXPECT_TRUE(SendTextToInstance(instance, kTag, kTitle, 1, "text", 1000, nullptr, nullptr));
  // Shows that the counter does count, so the zero above means that no request got through.
  EXPECT_EQ(handled, 1);
}

TEST_F(FinderTest, ReplacesTheSocketOfAnInstanceThatDied) {
  // A bound socket nobody listens on: what a crashed instance leaves.
  std::string path = FinderSocketPath("finder-test");
  // bind creates the socket's file and close does not remove it, so the name stays taken while a
  // connection to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  InstanceFinder finder;
  ASSERT_TRUE(finder.Register("finder-test", kTag, kTitle, nullptr));
  EXPECT_TRUE(FindInstance("finder-test", kTag, kTitle));
}

// Without a runtime folder of its own the finder keeps to the user's home:
// nothing in a shared folder that another user could make first.
TEST_F(FinderTest, RefusesARuntimeFolderOthersMayEnterAndFallsBackUnderHome) {
  const std::string home = folder_ + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  const char* savedHome = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = savedHome ? savedHome : "";
  setenv("HOME", home.c_str(), 1);
  const std::string fallback = home + "/.norvane-run";

  ::chmod(folder_.c_str(), 0777);
  EXPECT_EQ(FinderFolder(), fallback);
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(folder_.c_str(), 0700);

  unsetenv("XDG_RUNTIME_DIR");
  // The folder now exists from the first call, so this also covers taking an existing one that
  // passes the check.
  EXPECT_EQ(FinderFolder(), fallback);
  InstanceFinder finder;
  ASSERT_TRUE(finder.Register("finder-test", kTag, kTitle, nullptr));
  // rfind from position 0 can match only at the start, so this asks whether the path begins with
  // the fallback folder.
  EXPECT_EQ(FinderSocketPath("finder-test").rfind(fallback + "/", 0), 0u);
  EXPECT_TRUE(FindInstance("finder-test", kTag, kTitle));
  finder.Unregister();

  // A fallback folder that others may enter is refused, not used.
  ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
  EXPECT_EQ(FinderFolder(), "");
  // HOME belongs to the whole process and SetUp does not set it, so it is put back here.
  if (savedHome) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(FinderTest, AStrangerThatNeverSendsDoesNotStopTheNextCaller) {
  InstanceFinder finder;
  ASSERT_TRUE(finder.Register("finder-test", kTag, kTitle, [](const FinderRequest&) -> int64_t { return 1; }));
  auto found = FindInstance("finder-test", kTag, kTitle);
  ASSERT_TRUE(found);
  // Connected and silent: the instance gives up on it after its time-out.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, found->socketPath.c_str(), sizeof addr.sun_path - 1);
  // The connection stays open and sends nothing while the next request is made, so that request
  // must get its answer although this caller came first.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int64_t result = 0;
  EXPECT_TRUE(SendToInstance(*found, kTag, kTitle, {FinderRequestKind::Message, 1, 0, 0}, &result));
  EXPECT_EQ(result, 1);
  ::close(fd);
}

}  // namespace
}  // namespace Norvane
