/*
 * Tests the framing on plain byte arrays first, then both ends over a real socket pair. The array
 * cases cover split, incomplete, oversized and cut texts. The socket cases cover a client that
 * closes, a helper that is gone and one that never reads.
 */
#include "client/progress/status_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace Norvane {
namespace {

TEST(StatusChannel, FramesSurviveAnySplitAndOnlyTheLatestCounts) {
  std::vector<uint8_t> stream = EncodeStatusTexts("Norvane Encryption", "Creating Secure Drive. Please wait...");
  std::vector<uint8_t> second = EncodeStatusTexts("Norvane Encryption", "Moving files into Secure Drive...");
  stream.insert(stream.end(), second.begin(), second.end());
  // One byte at a time splits even the length fields; the last size delivers both frames in a
  // single Feed.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    StatusTextsReader reader;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(reader.Feed(stream.data() + at, std::min(chunk, stream.size() - at)));
    }
    auto texts = reader.Take();
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->caption, "Norvane Encryption");
    EXPECT_EQ(texts->text, "Moving files into Secure Drive...");
    EXPECT_FALSE(reader.Take());
  }
}

TEST(StatusChannel, AnIncompleteFrameGivesNothing) {
  std::vector<uint8_t> frame = EncodeStatusTexts("a", "b");
  StatusTextsReader reader;
  // The frame is 4 + 1 + 4 + 1 = 10 bytes, so only the last text byte is missing.
  ASSERT_TRUE(reader.Feed(frame.data(), frame.size() - 1));
  EXPECT_FALSE(reader.Take());
}

TEST(StatusChannel, ALengthOverTheLimitBreaksTheStream) {
  // Little-endian 0x1001, one over the limit. It is refused although just one byte of the text has
  // come.
  const uint8_t tooLong[] = {0x01, 0x10, 0x00, 0x00, 'x'};  // 4097
  StatusTextsReader reader;
  EXPECT_FALSE(reader.Feed(tooLong, sizeof tooLong));
  EXPECT_TRUE(reader.Broken());
  std::vector<uint8_t> frame = EncodeStatusTexts("a", "b");
  // A valid frame does not mend a broken stream, because the reader can no longer tell where
  // frames begin.
  EXPECT_FALSE(reader.Feed(frame.data(), frame.size()));
  EXPECT_FALSE(reader.Take());
}

TEST(StatusChannel, LongTextsAreCutWithoutSplittingACharacter) {
  std::string text(kStatusMaxTextBytes - 1, 'a');
  text += "\xC3\xA9";  // é across the limit
  std::vector<uint8_t> frame = EncodeStatusTexts("c", text);
  StatusTextsReader reader;
  ASSERT_TRUE(reader.Feed(frame.data(), frame.size()));
  auto texts = reader.Take();
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->text, std::string(kStatusMaxTextBytes - 1, 'a'));
}

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }
  void TearDown() override {
    for (int fd : ends_)
      if (fd >= 0) ::close(fd);
  }
  void CloseClient() {
    ::close(ends_[0]);
    // Marks the end as closed so that TearDown does not close the same number again.
    ends_[0] = -1;
  }
  int ends_[2] = {-1, -1};
};

TEST_F(SocketPair, TheHelperSeesTextsAndThenTheClientGoing) {
  StatusInput input(ends_[1]);
  // An open socket with nothing to read is not an end.
  EXPECT_FALSE(input.StopWanted());
  EXPECT_FALSE(input.Take());
  ASSERT_TRUE(SendStatusTexts(ends_[0], "Caption", "Text"));
  EXPECT_FALSE(input.StopWanted());
  auto texts = input.Take();
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->caption, "Caption");
  ASSERT_TRUE(SendStatusTexts(ends_[0], "Caption", "Last"));
  CloseClient();
  EXPECT_TRUE(input.StopWanted());
  texts = input.Take();  // what came before the end still counts
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->text, "Last");
  EXPECT_TRUE(input.StopWanted());
}

TEST_F(SocketPair, SendingToAGoneHelperFailsWithoutASignal) {
  ::close(ends_[1]);
  ends_[1] = -1;
  // Reaching this check at all shows that the write raised no SIGPIPE, whose default action would
  // end the process.
  EXPECT_FALSE(SendStatusTexts(ends_[0], "Caption", "Text"));
}

TEST_F(SocketPair, SendingNeverWaitsOnAHelperThatDoesNotRead) {
  std::string text(kStatusMaxTextBytes, 'x');
  int sent = 0;
  while (SendStatusTexts(ends_[0], "Caption", text)) {
    // Ends the test if sending never fails, instead of looping for ever.
    ASSERT_LT(++sent, 100000);
  }
  SUCCEED() << sent << " frames before the buffer was full";
}

}  // namespace
}  // namespace Norvane
