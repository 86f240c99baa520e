// Known answers read from the data files in testdata/.
#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include "core/token/card/certificates.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Each line gives a time as text and the number expected for it.
TEST(KnownAnswers, CertificateTimes) {
  auto lines = test::ReadDataFile("certificate_times.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "certificate_times.txt:" << line.number);
    ASSERT_EQ(f.size(), 2u);
    ASN1_TIME* t = ASN1_TIME_new();
    // Returns 1 only for a well-formed UTCTime or GeneralizedTime, so a bad line in the data file
    // stops the test before the conversion is tried.
    ASSERT_EQ(ASN1_TIME_set_string(t, f[0].c_str()), 1);
    EXPECT_EQ(CertificateTimeValue(t), std::stoll(f[1]));
    ASN1_TIME_free(t);
  }
}

}  // namespace
}  // namespace Norvane
