// Certificate requests from the server: generate, import and renew on a
// simulated token against the simulator's test CA, which checks the proof
// of possession; and the refusals that leave the slot's certificate alone.
#include "core/net/pki_requests.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/token_login_test_support.h"
#include "core/token/card/certificates.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace test;
using testing::SimPki;
using testing::SimPkiOrder;

bool HasField(const std::vector<uint8_t>& fields, uint32_t tag, std::vector<uint8_t>* value = nullptr) {
  testing::SimField f;
  if (!testing::FindSimField(fields, tag, f)) return false;
  if (value != nullptr) value->assign(f.value.begin(), f.value.end());
  return true;
}

class PkiRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveRigReaders(kReaders));
    ASSERT_NO_FATAL_FAILURE(token_.Bind());
    BusyLockGuard hold(*connection_.sessionLock);
    ASSERT_EQ(connection_.Connect("127.0.0.1", sim_.port(), kTestTimeoutMs), 0u);
  }
  void Order(const std::string& code, SimPkiOrder order = {}) {
    std::lock_guard lock(sim_.Pki().mutex);
    sim_.Pki().orders[code] = std::move(order);
  }
  template <typename F>
  auto WithOrder(const std::string& code, F f) {
    std::lock_guard lock(sim_.Pki().mutex);
    return f(sim_.Pki().orders.at(code));
  }
  std::vector<uint8_t> SlotObject(uint8_t slot) {
    TokenInfo info;
    token_.token.GetTokenInfo(info, kInfoCertificates);
    return info.certificates.at(slot);
  }
  std::vector<uint8_t> SlotCertificate(uint8_t slot) {
    std::vector<uint8_t> der;
    (void)ExtractCertificateDer(der, SlotObject(slot));
    return der;
  }
  uint32_t Run(int kind, uint8_t slot, const std::string& code) {
    return connection_.RunPkiRequest(token_.token, kind, slot, code, nullptr);
  }

  LoginEnvironment environment_;
  LoginToken token_{0, 0x4C470300};
  ServerSim sim_{SimConfig(SimOpening::kAnswer)};
  NrvConnection connection_;
};

TEST_F(PkiRequests, GenerateRenewAndImportWithTheTestCa) {
  Order("GEN000000001");
  ASSERT_EQ(Run(kPkiGenerate, 1, "GEN000000001"), 0u);
  const std::vector<uint8_t> generated = SlotCertificate(1);
  WithOrder("GEN000000001", [&](SimPkiOrder& o) {
    ASSERT_EQ(o.requests.size(), 1u);
    std::vector<uint8_t> modulus;
    EXPECT_TRUE(HasField(o.requests[0], 5));
    ASSERT_TRUE(HasField(o.requests[0], 6, &modulus));
    EXPECT_EQ(modulus.size(), 256u) << "RSA 2048 from firmware 112 on";
    EXPECT_EQ(generated, o.issued);
    EXPECT_TRUE(o.proven);
  });

  // The renewal carries the slot's object and is for the same key.
  const std::vector<uint8_t> object = SlotObject(1);
  Order("REN000000001");
  ASSERT_EQ(Run(kPkiRenew, 1, "REN000000001"), 0u);
  const std::vector<uint8_t> renewed = SlotCertificate(1);
  EXPECT_NE(renewed, generated);
  uint32_t e = 0;
  std::vector<uint8_t> n;
  ASSERT_TRUE(CertificateRsaKey(generated, e, n));
  EXPECT_TRUE(CertificateHasKey(renewed, e, n));
  WithOrder("REN000000001", [&](SimPkiOrder& o) {
    std::vector<uint8_t> sent;
    ASSERT_TRUE(HasField(o.requests.at(0), 7, &sent));
    EXPECT_EQ(sent, object);
    EXPECT_EQ(renewed, o.issued);
    EXPECT_TRUE(o.proven);
  });

  for (const size_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const std::string code = "IMP00000" + std::to_string(bits);
    SimPkiOrder order;
    order.importKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits), EVP_PKEY_free);
    Order(code, std::move(order));
    ASSERT_EQ(Run(kPkiImport, 2, code), 0u);
    WithOrder(code, [&](SimPkiOrder& o) {
      EXPECT_EQ(SlotCertificate(2), o.issued);
      EXPECT_TRUE(o.proven) << "the imported key signs";
    });
  }
}

TEST_F(PkiRequests, RefusalsLeaveTheSlotsCertificateAlone) {
  // A certificate for another key than the one generated.
  SimPkiOrder wrong;
  wrong.wrongKey = true;
  Order("GEN000000002", std::move(wrong));
  EXPECT_EQ(Run(kPkiGenerate, 3, "GEN000000002"), ERROR_GEN_FAILURE);
  EXPECT_TRUE(SlotCertificate(3).empty());
  WithOrder("GEN000000002", [](SimPkiOrder& o) { EXPECT_EQ(o.results, 0u); });

  // A renewal of a slot without a certificate: the server is asked with an
  // empty object, and what it hands back is not installed.
  Order("REN000000002");
  EXPECT_EQ(Run(kPkiRenew, 4, "REN000000002"), ERROR_GEN_FAILURE);
  EXPECT_TRUE(SlotCertificate(4).empty());
  WithOrder("REN000000002", [](SimPkiOrder& o) {
    std::vector<uint8_t> sent{1};
    ASSERT_TRUE(HasField(o.requests.at(0), 7, &sent));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(o.results, 0u);
  });

  // Unknown order: the server's status.
  EXPECT_EQ(Run(kPkiRenew, 4, "NOSUCHORDER0"), 2u);

  // A modulus of 384 bytes: 50 before anything is installed.
  sim_.SetHandler(MSG_PKI_REQUEST, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    const std::vector<uint8_t> big(384, 0xC5), part(192, 0x11);
    reply.fields.Bytes(32, std::vector<uint8_t>{0x30, 0x00}).Uint(33, 65537).Bytes(34, big).Bytes(35, big);
    for (uint32_t tag = 36; tag <= 40; ++tag) reply.fields.Bytes(tag, part);
  });
  EXPECT_EQ(Run(kPkiImport, 5, "IMP000000384"), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(SlotObject(5).empty());
  // A reply lacking a field.
  sim_.SetHandler(MSG_PKI_REQUEST, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    reply.fields.Bytes(32, std::vector<uint8_t>{0x30, 0x00}).Uint(33, 65537);
  });
  EXPECT_EQ(Run(kPkiImport, 5, "IMP000000000"), ERROR_INVALID_PARAMETER);

  // A code of 11 characters: the key is made, nothing is sent.
  const size_t before = sim_.Received().size();
  EXPECT_EQ(Run(kPkiGenerate, 6, "GEN00000001"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Run(3, 6, "GEN000000001"), ERROR_INVALID_PARAMETER) << "unknown kind";
  EXPECT_EQ(sim_.Received().size(), before);
  EXPECT_TRUE(SlotCertificate(6).empty());
}

}  // namespace
}  // namespace Norvane
