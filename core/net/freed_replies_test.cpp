// Replies that carry key material leave no copy in freed memory: every
// block this test's thread hands back while watched is searched for the key
// bytes the server simulator sent (the simulator's own thread is not
// watched).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/remote_management.h"
#include "core/net/server_test_support.h"
#include "core/token/card/slot_key_request.h"
#include "testing/support/freed_memory_watch.h"

namespace Norvane {
namespace {

// Connects to a running simulator before each test. Members are destroyed in reverse order, so the
// connection goes before the simulator it talks to.
class FreedReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held just for SetUp; each test takes the session lock again for its own request.
    BusyLockGuard hold(*connection_.sessionLock);
    ASSERT_EQ(connection_.Connect("127.0.0.1", sim_.port(), test::kTestTimeoutMs), 0u);
  }

  test::SessionTestEnvironment environment_;
  testing::ServerSim sim_{test::SimConfig(testing::SimOpening::kAnswer)};
  NrvConnection connection_;
};

TEST_F(FreedReplies, AnImportedPrivateKeyIsWipedWithTheReply) {
  testing::SimPkiOrder order;
  // The bit count travels through variable arguments, where OpenSSL reads a size_t, so a plain int
  // would be wrong here.
  order.importKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), EVP_PKEY_free);
  ASSERT_TRUE(order.importKey);
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(order.importKey.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
  // BN_num_bytes leaves out leading zero bytes, so this may be shorter than the 128 bytes expected
  // in the reply; the first 24 are still a run found inside it.
  std::vector<uint8_t> secret(static_cast<size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, secret.data());
  BN_clear_free(d);
  secret.resize(24);  // enough to tell the exponent apart
  {
    std::lock_guard lock(sim_.Pki().mutex);
    sim_.Pki().orders["IMP000000001"] = std::move(order);
  }
  BusyLockGuard hold(*connection_.sessionLock);
  {
    // The test's own copy in secret is declared outside this block, so it is freed after the watch
    // has ended and is not counted.
    test::FreedMemoryWatch watch({std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size())});
    {
      // This inner block destroys the reply's buffers before Found() is asked.
      std::vector<uint8_t> certificate, modulus;
      uint32_t exponent = 0;
      SlotKeyRequest parts;
      ASSERT_EQ(connection_.FetchPkiRequest("IMP000000001", certificate, exponent, modulus, &parts), 0u);
      // Proves that the key really arrived; otherwise finding nothing would mean nothing.
      ASSERT_EQ(parts.privateExponent.size(), 128u);
    }
    EXPECT_EQ(watch.Found(), 0) << "the private exponent was freed in the clear";
  }
}

TEST_F(FreedReplies, RelayedKeyRecordsAreWipedWithTheReply) {
  const TokenId source{0x01, 0x4C, 0x47, 0x05, 0x01};
  std::vector<uint8_t> records(106);
  // Gives 106 different bytes, starting a5, 80, ef, so the searched piece occurs at one place in
  // the records.
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
  {
    std::lock_guard lock(sim_.Relay().mutex);
    sim_.Relay().keyRecords[source] = records;
  }
  // Taken from the middle, bytes 40 to 63, so wiping just the start of the records would not pass.
  std::vector<uint8_t> secret(records.begin() + 40, records.begin() + 64);
  BusyLockGuard hold(*connection_.sessionLock);
  {
    test::FreedMemoryWatch watch({std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size())});
    {
      RelayReply reply;
      ASSERT_EQ(connection_.RelayTokenApdus({.recordsOf = source}, reply), 0u);
      ASSERT_EQ(reply.field32, records);
    }
    EXPECT_EQ(watch.Found(), 0) << "key records were freed in the clear";
  }
}

}  // namespace
}  // namespace Norvane
