// Bytes an upload of a changed 64 MiB file sends to an unencrypted vault
// (the simulator's count), against the literal data rsync sends for the
// same change. rsync takes blocks of at most 128 KiB, so it runs with the
// smaller of that and the file's block; the ratio is printed per change.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/token/codec/tlv.h"
#include "core/vault/vault_test_ids.h"
#include "explorer/sync/update_file.h"
#include "testing/server-sim/server_sim.h"

namespace {

using namespace Norvane;

constexpr uint64_t kSize = 64ull << 20;
constexpr uint64_t kRsyncLargestBlock = 131072;

// Truncates, so each round replaces the file of the round before.
void WriteLocal(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Between local paths rsync would copy whole files by default, making all data literal, hence
// --no-whole-file. The two files have equal sizes and may have equal times, so without
// --ignore-times it could skip them. The run overwrites "old", which must be written anew before
// each call. No value comes back if the pipe fails or the statistics line is absent.
std::optional<uint64_t> RsyncLiteral(const std::filesystem::path& dir, uint64_t block) {
  const std::string command = "rsync --no-whole-file --ignore-times --block-size=" + std::to_string(block) +
                              " --stats '" + (dir / "new").string() + "' '" + (dir / "old").string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::optional<uint64_t> literal;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text = line;
    if (text.rfind("Literal data:", 0) != 0) continue;
    uint64_t n = 0;
    // Collects digits only, which steps over thousands separators: "Literal data: 1,048,576 bytes"
    // gives 1048576.
    for (char c : text)
      if (c >= '0' && c <= '9') n = n * 10 + static_cast<uint64_t>(c - '0');
    literal = n;
  }
  pclose(pipe);
  return literal;
}

// Returns 1 when the set-up or an update fails. A missing rsync is no failure: the sent bytes are
// then printed without a ratio.
int Run() {
  test::SessionTestEnvironment environment;
  testing::ServerSim sim(test::SimConfig(testing::SimOpening::kAnswer));
  {
    std::lock_guard lock(sim.VaultFiles().mutex);
    sim.VaultFiles().vaults[test::kVault] = testing::SimFileVault{test::kVault, 0, false, "V", "", std::vector<uint8_t>(32, 1), {}};
  }
  NrvFileSystem fs;
  if (fs.Connection().Connect(test::HostFor(testing::SimOpening::kAnswer), sim.port(), test::kTestTimeoutMs) != 0)
    return 1;
  TlvWriter w;
  w.AddUint(4, test::kVault);
  w.AddUint(5, 0);
  w.Wrap(MSG_QUERY_CODE);
  if (fs.SendRequest(w, test::kTestTimeoutMs) != 0) return 1;
  // The signed-in state is written straight into the session, as no sign-in takes place here.
  fs.session->vaultAccountId = 1;
  fs.session->login.currentVault = test::kVaultCode;
  fs.session->login.loggedIn = true;
  // Built from the session's own home server and current vault, so the address names the place the
  // session is already in.
  const std::string url = "nrv://" + fs.session->login.homeHost + ":" + std::to_string(fs.session->login.homePort) +
                          "/" + test::kVaultCode + "/big.bin";

  // The process id keeps the folders of runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("norvane-update-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The fixed seed gives the same bytes in every run, so counts can be compared, and random
  // content has practically no repeated blocks that could match elsewhere.
  std::mt19937_64 gen(1);
  std::vector<uint8_t> base(kSize);
  for (auto& b : base) b = static_cast<uint8_t>(gen());
  // 524288 bytes; 64 MiB divides evenly by 128, so no tail is left over.
  const uint64_t block = kSize / 128;
  const bool haveRsync = std::system("command -v rsync >/dev/null 2>&1") == 0;
  for (int percent : {1, 10, 50}) {
    std::string wire;
    if (fs.EncryptVaultPath(wire, "big.bin") != 0) return 1;
    {
      std::lock_guard lock(sim.VaultFiles().mutex);
      auto& file = sim.VaultFiles().vaults[test::kVault].files[wire];
      // Puts the unchanged content back, so each percentage is measured from the same start and
      // not from the previous upload.
      file.bytes = base;
    }
    // Every changed block of the vault's 128 gets one byte changed.
    auto next = base;
    // Integer division gives 1, 12 and 64 blocks for 1, 10 and 50 percent; the lower bound of 1
    // keeps the division in the loop from being by zero.
    const int changed = std::max(1, 128 * percent / 100);
    // Spreads the changes over the file: with 12 of them, blocks 0, 10, 21, 32 and so on. As there
    // are at most 128, no block is hit twice, and the xor makes sure that the byte in its middle
    // really differs.
    for (int k = 0; k < changed; ++k) next[(k * 128 / changed) * block + block / 2] ^= 0xff;
    WriteLocal(dir / "big.bin", next);
    // The simulator's counter runs on over the rounds, so only the difference belongs to this one.
    const uint64_t before = sim.VaultFiles().dataBytesIn;
    VaultFileInfo entry{0, static_cast<int64_t>(next.size()), 1700000000, 0, "big.bin", 1};
    TransferProgress progress(fs, {});
    if (const uint32_t rc = UpdateFile(fs, (dir / "big.bin").string(), url, entry, progress); rc != 0) {
      std::printf("update failed: %u\n", rc);
      return 1;
    }
    const uint64_t sent = sim.VaultFiles().dataBytesIn - before;
    std::optional<uint64_t> literal;
    // The smaller value is 131072, a quarter of the vault's block, so rsync can resend less around
    // a single changed byte.
    const uint64_t rsyncBlock = std::min(block, kRsyncLargestBlock);
    if (haveRsync) {
      WriteLocal(dir / "old", base);
      WriteLocal(dir / "new", next);
      literal = RsyncLiteral(dir, rsyncBlock);
    }
    // A literal count of 0 would be the divisor of the ratio, so it takes the other branch.
    if (literal && *literal != 0)
      std::printf("update 64 MiB, %2d %% of blocks changed: sent %llu bytes, rsync literal %llu (block %llu), ratio %.2f\n",
                  percent, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(*literal),
                  static_cast<unsigned long long>(rsyncBlock), static_cast<double>(sent) / static_cast<double>(*literal));
    else
      std::printf("update 64 MiB, %2d %% of blocks changed: sent %llu bytes (no rsync to compare)\n", percent,
                  static_cast<unsigned long long>(sent));
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() { return Run(); }
