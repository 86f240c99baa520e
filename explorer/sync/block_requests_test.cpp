// The block-digest listing, the range copy and the block scan against the
// server simulator's vault service, on both channel forms and both vault
// kinds.
#include "explorer/sync/block_requests.h"
#include "explorer/sync/update_file.h"
#include "explorer/sync/vault_sim_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <unistd.h>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/token/codec/tlv.h"
#include "core/vault/vault_test_ids.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

class BlockRequests : public VaultSimTest {};

LocalReader ReaderOf(const std::vector<uint8_t>& bytes) {
  return {[&bytes](uint64_t offset, uint8_t* out, uint64_t length) -> uint32_t {
            if (offset + length > bytes.size()) return ERROR_HANDLE_EOF;
            std::memcpy(out, bytes.data() + offset, length);
            return 0;
          },
          nullptr, nullptr};
}

TEST_P(BlockRequests, DigestsDescribeTheStoredFile) {
  const auto content = RandomBytes(128 * 50 + 9, 8);
  const int32_t handle = Put("\\f.bin", content);
  std::string wire;
  ASSERT_EQ(fs_.ValidateVaultHandle(handle, kVaultAccessRead, &wire, false), 0u);
  BlockDigests digests;
  ASSERT_EQ(RequestBlockDigests(fs_, wire, digests), 0u);
  EXPECT_EQ(digests.fileSize, content.size());
  EXPECT_EQ(digests.tail.size(), 9u);
  // The same local file matches whole; in vault form at its own offsets.
  std::vector<BlockMatch> matches;
  ASSERT_EQ(FindMatchingBlocks(fs_, handle, ReaderOf(content), content.size(), matches), 0u);
  EXPECT_EQ(matches, (std::vector<BlockMatch>{{0, 0, content.size()}}));

  // A front insertion shifts every block: found only where the form does
  // not follow the offset.
  auto shifted = content;
  shifted.insert(shifted.begin(), 777, 0x41);
  ASSERT_EQ(FindMatchingBlocks(fs_, handle, ReaderOf(shifted), shifted.size(), matches), 0u);
  if (GetParam().encrypted) {
    EXPECT_TRUE(matches.empty());
  } else {
    EXPECT_EQ(matches, (std::vector<BlockMatch>{{0, 777, content.size()}}));
  }
}

TEST_P(BlockRequests, DigestFailures) {
  const auto content = RandomBytes(8192, 9);
  const int32_t handle = Put("\\g.bin", content);
  std::string wire;
  ASSERT_EQ(fs_.ValidateVaultHandle(handle, kVaultAccessRead, &wire, false), 0u);
  BlockDigests digests;
  EXPECT_EQ(RequestBlockDigests(fs_, wire + "x", digests), ERROR_FILE_NOT_FOUND);
  // No block information: no matches, and no failure.
  WithFiles([](SimVaultFiles& f) { f.faults[MSG_LIST_FILES].status = ERROR_NOT_SUPPORTED; });
  EXPECT_EQ(RequestBlockDigests(fs_, wire, digests), ERROR_NOT_SUPPORTED);
  std::vector<BlockMatch> matches{{1, 1, 1}};
  EXPECT_EQ(FindMatchingBlocks(fs_, handle, ReaderOf(content), content.size(), matches), 0u);
  EXPECT_TRUE(matches.empty());
  WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
  // Small files are never scanned; a reader without read is refused.
  const size_t before = WithFiles([](SimVaultFiles& f) { return f.requests[MSG_LIST_FILES]; });
  const std::vector<uint8_t> small(4095, 1);
  EXPECT_EQ(FindMatchingBlocks(fs_, handle, ReaderOf(small), small.size(), matches), 0u);
  EXPECT_EQ(WithFiles([](SimVaultFiles& f) { return f.requests[MSG_LIST_FILES]; }), before);
  EXPECT_EQ(FindMatchingBlocks(fs_, handle, LocalReader{}, content.size(), matches), ERROR_INVALID_PARAMETER);
}

TEST_P(BlockRequests, RangeCopyInsideTheVault) {
  const auto content = RandomBytes(20000, 10);
  const int32_t source = Put("\\src.bin", content);
  // The target is the server's copy of the source with its middle zeroed,
  // as a working copy is made: the two share the file's key.
  std::string sourceWire, targetWire;
  ASSERT_EQ(fs_.ValidateVaultHandle(source, kVaultAccessRead, &sourceWire, false), 0u);
  ASSERT_EQ(fs_.EncryptVaultPath(targetWire, "\\dst.bin"), 0u);
  ASSERT_EQ(fs_.MoveFile(sourceWire, targetWire, false, true, std::nullopt), 0u);
  int32_t target = 0;
  ASSERT_EQ(fs_.RegisterOpenFile(target, targetWire, 0, kVaultAccessRead | kVaultAccessWrite, 0, false), 0u);
  const std::vector<uint8_t> zeros(10000, 0);
  TransferEndpoint e;
  e.bufferOrContext = const_cast<uint8_t*>(zeros.data());
  ASSERT_EQ(fs_.WriteVaultFile(target, e, zeros.size(), 4096, nullptr), 0u);
  ASSERT_EQ(CopyVaultRange(fs_, source, 4096, target, 4096, 10000), 0u);
  const uint64_t bytesInBefore = WithFiles([](SimVaultFiles& f) { return f.dataBytesIn; });
  EXPECT_EQ(Get(target, 20000), content);
  EXPECT_EQ(WithFiles([](SimVaultFiles& f) { return f.dataBytesIn; }), bytesInBefore);
  // Another offset: only where the bytes' form does not follow it.
  const uint32_t moved = CopyVaultRange(fs_, source, 0, target, 100, 50);
  if (GetParam().encrypted) {
    EXPECT_EQ(moved, ERROR_INVALID_PARAMETER);
  } else {
    ASSERT_EQ(moved, 0u);
    const auto now = Get(target, 200);
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 50, now.begin() + 100));
    EXPECT_EQ(WithFiles([](SimVaultFiles& f) { return f.rangeCopies.back(); }),
              (SimVaultFiles::RangeCopy{0, 100, 50}));
  }
  EXPECT_EQ(CopyVaultRange(fs_, source, 0, target, 0, 30000), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CopyVaultRange(fs_, 0, 0, target, 0, 1), ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Forms, BlockRequests,
                         ::testing::Values(Form{false, false}, Form{false, true}, Form{true, false}, Form{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.tls ? "Tls" : "Tcp") +
                                  (info.param.encrypted ? "Encrypted" : "Unencrypted");
                         });

class UpdateFiles : public LocalAndVaultTest {
 protected:
  uint32_t Update(NrvFileSystem& fs, const std::string& source, const std::string& target,
                  const VaultFileInfo& entry, TransferCallbacks callbacks = {}) {
    TransferProgress progress(fs, std::move(callbacks));
    return UpdateFile(fs, source, target, entry, progress);
  }
};

// A new version: a few bytes changed in place and, where the form allows,
// bytes inserted at the front.
std::vector<uint8_t> Changed(const std::vector<uint8_t>& base, bool insert) {
  auto out = base;
  for (size_t at : {3000u, 60000u, 100000u}) out[at] ^= 0x5a;
  if (insert) out.insert(out.begin(), 500, 0x33);
  return out;
}

TEST_P(UpdateFiles, UploadSendsOnlyTheChangedRanges) {
  const auto base = RandomBytes(128 * 1000 + 50, 30);
  const int32_t h = Put("\\f.bin", base);
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(h)), 0u);
  const auto next = Changed(base, !GetParam().encrypted);
  WriteLocal(dir_ / "f.bin", next);
  VaultFileInfo entry{0, static_cast<int64_t>(next.size()), 1700000000, 0, "f.bin", 1};
  const uint64_t before = Counter(&SimVaultFiles::dataBytesIn);
  ASSERT_EQ(Update(fs_, (dir_ / "f.bin").string(), Url("/f.bin"), entry), 0u);
  EXPECT_EQ(VaultContent("/f.bin"), next);
  const uint64_t sent = Counter(&SimVaultFiles::dataBytesIn) - before;
  EXPECT_LE(sent, 500u + 3 * 2 * 1000);  // the inserted bytes and the changed blocks
  EXPECT_FALSE(VaultHas("/f.bin~RV.TMP"));
}

TEST_P(UpdateFiles, DownloadFetchesOnlyTheChangedRanges) {
  const auto base = RandomBytes(128 * 1000 + 50, 31);
  const auto next = Changed(base, false);
  const int32_t h = Put("\\f.bin", next);
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(h)), 0u);
  WriteLocal(dir_ / "f.bin", base);
  VaultFileInfo entry{0, static_cast<int64_t>(next.size()), 1700000000, 0, "f.bin", 1};
  const uint64_t before = Counter(&SimVaultFiles::dataBytesOut);
  ASSERT_EQ(Update(fs_, Url("/f.bin"), (dir_ / "f.bin").string(), entry), 0u);
  EXPECT_EQ(ReadLocal(dir_ / "f.bin"), next);
  EXPECT_LE(Counter(&SimVaultFiles::dataBytesOut) - before, 3u * 2 * 1000);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "f.bin~RV.TMP"));
}

TEST_P(UpdateFiles, IdenticalFilesOnlyTakeTheTime) {
  const auto base = RandomBytes(50000, 32);
  const int32_t h = Put("\\same.bin", base);
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(h)), 0u);
  WriteLocal(dir_ / "same.bin", base);
  VaultFileInfo entry{0, static_cast<int64_t>(base.size()), 1700000000, 0, "same.bin", 1};
  const uint64_t before = Counter(&SimVaultFiles::dataBytesIn);
  ASSERT_EQ(Update(fs_, (dir_ / "same.bin").string(), Url("/same.bin"), entry), 0u);
  EXPECT_EQ(Counter(&SimVaultFiles::dataBytesIn), before);
  VaultFileInfo info;
  ASSERT_EQ(fs_.Stat(Url("/same.bin"), &info), 0u);
  EXPECT_EQ(info.modified, 1700000000);
  // Small files are rebuilt whole; both sides local is refused.
  const auto small = RandomBytes(4095, 33);
  WriteLocal(dir_ / "small.bin", small);
  const int32_t s = Put("\\small.bin", std::vector<uint8_t>(10, 1));
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(s)), 0u);
  entry = {0, 4095, 1700000000, 0, "small.bin", 1};
  ASSERT_EQ(Update(fs_, (dir_ / "small.bin").string(), Url("/small.bin"), entry), 0u);
  EXPECT_EQ(VaultContent("/small.bin"), small);
  EXPECT_EQ(Update(fs_, (dir_ / "small.bin").string(), (dir_ / "same.bin").string(), entry),
            ERROR_NOT_SUPPORTED);
}

// A transfer that fails at any write reply leaves the target as it was and
// no working copy behind.
TEST_P(UpdateFiles, AFailedTransferLeavesTheTarget) {
  const auto base = RandomBytes(128 * 1000, 34);
  const int32_t h = Put("\\f.bin", base);
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(h)), 0u);
  const auto next = Changed(RandomBytes(128 * 1000, 35), false);
  WriteLocal(dir_ / "f.bin", next);
  VaultFileInfo entry{0, static_cast<int64_t>(next.size()), 1700000000, 0, "f.bin", 1};
  for (uint8_t tag : {MSG_WRITE_FILE, MSG_MOVE_FILE, MSG_LIST_FILES}) {
    SCOPED_TRACE(static_cast<int>(tag));
    // A refused listing closes the connection it came on: a connection of
    // its own.
    NrvFileSystem fs;
    ASSERT_EQ(Connect(fs), 0u);
    WithFiles([&](SimVaultFiles& f) { f.faults[tag].status = ERROR_ACCESS_DENIED; });
    EXPECT_NE(Update(fs, (dir_ / "f.bin").string(), Url("/f.bin"), entry), 0u);
    WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
    EXPECT_EQ(VaultContent("/f.bin"), base);
    EXPECT_FALSE(VaultHas("/f.bin~RV.TMP"));
  }
  // A stop during the copy (between its pieces).
  const auto big = RandomBytes(3 << 20, 36);
  const int32_t b = Put("\\big.bin", big);
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(b)), 0u);
  WriteLocal(dir_ / "big.bin", RandomBytes(3 << 20, 37));
  const VaultFileInfo bigEntry{0, 3 << 20, 1700000000, 0, "big.bin", 1};
  bool moving = false;
  TransferCallbacks stop;
  stop.progress = [&](double position, double) { return moving = moving || position > 0; };
  stop.keepGoing = [&] { return !moving; };
  EXPECT_EQ(Update(fs_, (dir_ / "big.bin").string(), Url("/big.bin"), bigEntry, stop), kCancelledReportNothing);
  EXPECT_EQ(VaultContent("/big.bin"), big);
  EXPECT_FALSE(VaultHas("/big.bin~RV.TMP"));
}

// The bytes rsync sends as literal data for the same change with the same
// blocks; nullopt without rsync.
std::optional<uint64_t> RsyncLiteralBytes(const std::filesystem::path& dir, const std::vector<uint8_t>& old,
                                          const std::vector<uint8_t>& next, uint64_t blockSize) {
  if (std::system("command -v rsync >/dev/null 2>&1") != 0) return std::nullopt;
  std::filesystem::create_directories(dir / "old");
  std::filesystem::create_directories(dir / "new");
  WriteLocal(dir / "old" / "f", old);
  WriteLocal(dir / "new" / "f", next);
  const std::string command = "rsync --no-whole-file --ignore-times --block-size=" + std::to_string(blockSize) +
                              " --stats '" + (dir / "new" / "f").string() + "' '" + (dir / "old" / "f").string() +
                              "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::optional<uint64_t> literal;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text = line;
    if (text.rfind("Literal data:", 0) != 0) continue;
    uint64_t n = 0;
    for (char c : text)
      if (c >= '0' && c <= '9') n = n * 10 + static_cast<uint64_t>(c - '0');
    literal = n;
  }
  pclose(pipe);
  return literal;
}

// Upload of a file with a tenth of its blocks changed sends about what
// rsync sends for the same change and the same blocks.
TEST_P(UpdateFiles, SendsAboutWhatRsyncSends) {
  if (GetParam().encrypted) GTEST_SKIP() << "rsync compares plain bytes";
  const uint64_t block = 8192;
  const auto base = RandomBytes(128 * block, 40);
  auto next = base;
  std::mt19937 gen(41);
  for (int i = 0; i < 13; ++i) next[(gen() % 128) * block + gen() % block] ^= 0xa5;
  const auto literal = RsyncLiteralBytes(dir_ / "rsync", base, next, block);
  if (!literal) GTEST_SKIP() << "rsync is not installed";
  const int32_t h = Put("\\r.bin", base);
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(h)), 0u);
  WriteLocal(dir_ / "r.bin", next);
  VaultFileInfo entry{0, static_cast<int64_t>(next.size()), 1700000000, 0, "r.bin", 1};
  const uint64_t before = Counter(&SimVaultFiles::dataBytesIn);
  ASSERT_EQ(Update(fs_, (dir_ / "r.bin").string(), Url("/r.bin"), entry), 0u);
  ASSERT_EQ(VaultContent("/r.bin"), next);
  const uint64_t sent = Counter(&SimVaultFiles::dataBytesIn) - before;
  EXPECT_GT(*literal, 0u);
  EXPECT_LE(sent * 10, *literal * 12) << "sent " << sent << ", rsync literal " << *literal;
}

// A connection cut after any reply of the messages an update sends leaves
// the target whole, old or new, until an update gets through.
TEST_P(UpdateFiles, ACutAtAnyReplyLeavesTheTarget) {
  const auto base = RandomBytes(128 * 200, 50);
  const int32_t h = Put("\\c.bin", base);
  ASSERT_EQ(fs_.Close(const_cast<int32_t&>(h)), 0u);
  auto next = base;
  next[5000] ^= 1;
  next.insert(next.end(), 3000, 7);
  WriteLocal(dir_ / "c.bin", next);
  std::string wire;
  ASSERT_EQ(fs_.EncryptVaultPath(wire, "c.bin"), 0u);
  auto stored = [&] { return WithFiles([&](SimVaultFiles& f) { return f.vaults[kVault].files[wire].bytes; }); };
  const auto storedBefore = stored();
  VaultFileInfo entry{0, static_cast<int64_t>(next.size()), 1700000000, 0, "c.bin", 1};
  for (uint8_t tag : {MSG_LIST_FILES, MSG_SET_FILE_INFO, MSG_MOVE_FILE, MSG_WRITE_FILE}) {
    bool through = false;
    for (size_t n = 0; n < 40 && !through; ++n) {
      SCOPED_TRACE(::testing::Message() << "tag " << int(tag) << " cut after " << n);
      NrvFileSystem fs;
      ASSERT_EQ(Connect(fs), 0u);
      WithFiles([&](SimVaultFiles& f) { f.faults[tag].dropAfter = n; });
      through = Update(fs, (dir_ / "c.bin").string(), Url("/c.bin"), entry) == 0;
      WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
      // Old or new, never a mix: a cut after the server replaced the
      // target leaves the new version.
      if (!through && stored() != storedBefore) {
        ASSERT_EQ(VaultContent("/c.bin"), next);
      }
    }
    EXPECT_TRUE(through);
    // Back to the old content for the next message.
    WithFiles([&](SimVaultFiles& f) { f.vaults[kVault].files[wire].bytes = storedBefore; });
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, UpdateFiles,
                         ::testing::Values(Form{false, false}, Form{false, true}, Form{true, false}, Form{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.tls ? "Tls" : "Tcp") +
                                  (info.param.encrypted ? "Encrypted" : "Unencrypted");
                         });

}  // namespace
}  // namespace Norvane
