// The block-digest listing, the range copy and the block scan against the
// server simulator's vault service, on both channel forms and both vault
// kinds.
#include "explorer/sync/block_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/token/codec/tlv.h"
#include "core/vault/vault_test_ids.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using testing::SimFileVault;
using testing::SimOpening;
using testing::SimVaultFault;
using testing::SimVaultFiles;
using test::kVault;

struct Form {
  bool tls;
  bool encrypted;
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

std::string SettingLine(std::string_view name, const std::vector<uint8_t>& value) {
  return std::string(name) + " = " + test::ToHex(value);
}

class BlockRequests : public ::testing::TestWithParam<Form> {
 protected:
  BlockRequests()
      : environment_({SettingLine("vault.name_counter_first", RandomBytes(1, 1)),
                      SettingLine("vault.name_length_offset", RandomBytes(1, 2)),
                      SettingLine("vault.name_counter_rest", RandomBytes(14, 3)),
                      SettingLine(kFileCounterSetting, RandomBytes(16, 4))}),
        sim_(test::SimConfig(GetParam().tls ? SimOpening::kTlsOnly : SimOpening::kAnswer)),
        vaultKey_(RandomBytes(32, 5)) {}

  template <typename F>
  auto WithFiles(F f) {
    SimVaultFiles& files = sim_.VaultFiles();
    std::lock_guard lock(files.mutex);
    return f(files);
  }

  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    WithFiles([&](SimVaultFiles& f) {
      f.vaults[kVault] = SimFileVault{kVault, uint8_t(GetParam().encrypted ? 3 : 0), false, "V", "", vaultKey_, {}};
    });
    const SimOpening opening = GetParam().tls ? SimOpening::kTlsOnly : SimOpening::kAnswer;
    ASSERT_EQ(fs_.Connection().Connect(test::HostFor(opening), sim_.port(), test::kTestTimeoutMs), 0u);
    TlvWriter w;
    w.AddUint(4, kVault);
    w.AddUint(5, 0);
    w.Wrap(MSG_QUERY_CODE);
    ASSERT_EQ(fs_.SendRequest(w, test::kTestTimeoutMs), 0u);
    ServerSession& s = *fs_.session;
    s.vaultAccountId = 1;
    s.login.vaultAccountKind = GetParam().encrypted ? kSessionEncryptedVault : 0;
    std::copy(vaultKey_.begin(), vaultKey_.end(), s.vaultKey.data());
  }


  // A vault file holding content, open for reading and writing.
  int32_t Put(const std::string& name, const std::vector<uint8_t>& content) {
    std::string wire;
    EXPECT_EQ(fs_.EncryptVaultPath(wire, name), 0u);
    EXPECT_EQ(fs_.CreateFile(wire, false), 0u);
    int32_t handle = 0;
    EXPECT_EQ(fs_.RegisterOpenFile(handle, wire, 0, kVaultAccessRead | kVaultAccessWrite, 0, false), 0u);
    TransferEndpoint e;
    e.bufferOrContext = const_cast<uint8_t*>(content.data());
    if (!content.empty()) {
      EXPECT_EQ(fs_.WriteVaultFile(handle, e, content.size(), 0, nullptr), 0u);
    }
    return handle;
  }
  std::vector<uint8_t> Get(int32_t handle, uint64_t length) {
    std::vector<uint8_t> out(length);
    TransferEndpoint e;
    e.bufferOrContext = out.data();
    EXPECT_EQ(fs_.ReadVaultFile(handle, e, length, 0, nullptr), 0u);
    return out;
  }

  test::SessionTestEnvironment environment_;
  testing::ServerSim sim_;
  std::vector<uint8_t> vaultKey_;
  NrvFileSystem fs_;
};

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

}  // namespace
}  // namespace Norvane
