// A vault of the server simulator open on a file API object, on both
// channel forms and both vault kinds, and a local folder beside it: the
// fixture of the tests that move file data between the two.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/token/codec/tlv.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_test_ids.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/test_support.h"

namespace Norvane {

using testing::SimFileVault;
using testing::SimOpening;
using testing::SimVaultFault;
using testing::SimVaultFiles;
using test::kVault;

// The parameter of each test. Client and simulator settings are both taken from it, so the two
// ends agree: tls picks the opening the simulator offers and the host the client calls, encrypted
// picks the vault's kind and the account kind in the session.
struct Form {
  bool tls;
  bool encrypted;
};

// Repeatable content: the standard fixes mt19937's sequence, so the same n and seed give the same
// bytes on each run. The low byte of each draw is kept; n = 0 gives an empty vector.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

inline std::string SettingLine(std::string_view name, const std::vector<uint8_t>& value) {
  return std::string(name) + " = " + test::ToHex(value);
}

class VaultSimTest : public ::testing::TestWithParam<Form> {
 protected:
  VaultSimTest()
      : environment_({SettingLine("vault.name_counter_first", RandomBytes(1, 1)),
                      SettingLine("vault.name_length_offset", RandomBytes(1, 2)),
                      SettingLine("vault.name_counter_rest", RandomBytes(14, 3)),
                      SettingLine(kFileCounterSetting, RandomBytes(16, 4))}),
        sim_(test::SimConfig(GetParam().tls ? SimOpening::kTlsOnly : SimOpening::kAnswer)),
        vaultKey_(RandomBytes(32, 5)) {}

  // Runs f on the simulator's vault table under its mutex. The plain auto return type hands the
  // result back by value, so what a test gets is its own copy, made while the lock is held.
  template <typename F>
  auto WithFiles(F f) {
    SimVaultFiles& files = sim_.VaultFiles();
    std::lock_guard lock(files.mutex);
    return f(files);
  }

  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    // The vault has to be in the table before Connect, which asks for it by number. It gets the
    // same vaultKey_ that Connect later puts in the client's session.
    WithFiles([&](SimVaultFiles& f) {
      f.vaults[kVault] = SimFileVault{kVault, uint8_t(GetParam().encrypted ? 3 : 0), false, "V", "", vaultKey_, {}};
    });
    ASSERT_EQ(Connect(fs_), 0u);
  }

  // Connects and opens the vault by its code, with the account the token
  // would have opened.
  uint32_t Connect(NrvFileSystem& fs) {
    const SimOpening opening = GetParam().tls ? SimOpening::kTlsOnly : SimOpening::kAnswer;
    if (uint32_t rc = fs.Connection().Connect(test::HostFor(opening), sim_.port(), test::kTestTimeoutMs); rc != 0)
      return rc;
    TlvWriter w;
    w.AddUint(4, kVault);
    w.AddUint(5, 0);
    w.Wrap(MSG_QUERY_CODE);
    if (uint32_t rc = fs.SendRequest(w, test::kTestTimeoutMs); rc != 0) return rc;
    // The request brings no account into the session here, so its fields are set by hand once the
    // request has succeeded. The key is copied without a length check: s.vaultKey must have room
    // for the 32 bytes of vaultKey_.
    ServerSession& s = *fs.session;
    s.vaultAccountId = 1;
    s.login.vaultAccountKind = GetParam().encrypted ? kSessionEncryptedVault : 0;
    std::copy(vaultKey_.begin(), vaultKey_.end(), s.vaultKey.data());
    s.login.currentVault = test::kVaultCode;
    s.login.loggedIn = true;
    return 0;
  }


  // A vault file holding content, open for reading and writing.
  int32_t Put(const std::string& name, const std::vector<uint8_t>& content) {
    std::string wire;
    EXPECT_EQ(fs_.EncryptVaultPath(wire, name), 0u);
    EXPECT_EQ(fs_.CreateFile(wire, false), 0u);
    int32_t handle = 0;
    EXPECT_EQ(fs_.RegisterOpenFile(handle, wire, 0, kVaultAccessRead | kVaultAccessWrite, 0, false), 0u);
    TransferEndpoint e;
    // The endpoint has one pointer for both directions, as Get fills its buffer through the same
    // field, so the const must be cast away for a write.
    e.bufferOrContext = const_cast<uint8_t*>(content.data());
    // Empty content skips the write: the file then exists with no data, and its handle is still
    // returned. The handle stays open for the caller.
    if (!content.empty()) {
      EXPECT_EQ(fs_.WriteVaultFile(handle, e, content.size(), 0, nullptr), 0u);
    }
    return handle;
  }
  // Reads exactly length bytes from offset 0, so the caller must know the size; VaultContent takes
  // it from Stat. A failed read marks the test failed but still returns the buffer.
  std::vector<uint8_t> Get(int32_t handle, uint64_t length) {
    std::vector<uint8_t> out(length);
    TransferEndpoint e;
    e.bufferOrContext = out.data();
    EXPECT_EQ(fs_.ReadVaultFile(handle, e, length, 0, nullptr), 0u);
    return out;
  }

  // Order counts: the settings are in place before the simulator starts, and destruction runs
  // backwards, so the client goes before the simulator it is connected to.
  test::SessionTestEnvironment environment_;
  testing::ServerSim sim_;
  std::vector<uint8_t> vaultKey_;
  NrvFileSystem fs_;
};

// A file that cannot be opened reads as empty, so a test that cares about the difference has to
// check for the file itself.
inline std::vector<uint8_t> ReadLocal(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void WriteLocal(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class LocalAndVaultTest : public VaultSimTest {
 protected:
  void SetUp() override {
    VaultSimTest::SetUp();
    fs_.session->login.loggedIn = true;
    // The process number keeps test processes running side by side out of each other's folder; the
    // removal that follows clears what an earlier process of the same number may have left.
    dir_ = std::filesystem::temp_directory_path() / ("norvane-update-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Uses the session's home host and port, so it needs the connection made in SetUp. Nothing is
  // put between the vault code and path.
  std::string Url(std::string_view path) {
    return "nrv://" + fs_.session->login.homeHost + ":" + std::to_string(fs_.session->login.homePort) + "/" +
           test::kVaultCode + std::string(path);
  }
  // The vault file's content as the client reads it back.
  std::vector<uint8_t> VaultContent(const std::string& name) {
    int32_t h = 0;
    EXPECT_EQ(fs_.Open(h, Url(name), 0, kVaultAccessRead, 0), 0u);
    VaultFileInfo info;
    EXPECT_EQ(fs_.Stat(Url(name), &info), 0u);
    auto out = Get(h, static_cast<uint64_t>(info.size));
    EXPECT_EQ(fs_.Close(h), 0u);
    return out;
  }
  // The field is named by a member pointer, for example a counter read before and after a transfer
  // to see what it added.
  uint64_t Counter(uint64_t SimVaultFiles::*field) {
    return WithFiles([&](SimVaultFiles& f) { return f.*field; });
  }
  // Any Stat failure counts as absent, not only a missing file.
  bool VaultHas(const std::string& name) { return fs_.Stat(Url(name), nullptr) == 0; }

  std::filesystem::path dir_;
};

// Builds names of letters only, as GoogleTest requires: {true, false} gives "TlsUnencrypted". The
// four combinations give four different names.
inline std::string FormName(const ::testing::TestParamInfo<Form>& info) {
  return std::string(info.param.tls ? "Tls" : "Tcp") + (info.param.encrypted ? "Encrypted" : "Unencrypted");
}

}  // namespace Norvane
