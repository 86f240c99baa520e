// Known answers read from the data files in testdata/.
#include <gtest/gtest.h>

#include "core/token/codec/tlv.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using test::FromHex;
using test::ToHex;

uint64_t HexNumber(const std::string& s) { return std::stoull(s, nullptr, 16); }

TEST(KnownAnswers, Tlv) {
  auto lines = test::ReadDataFile("tlv_cases.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "tlv_cases.txt:" << line.number);
    ASSERT_EQ(f.size(), 4u);
    if (f[0] == "uint") {
      TlvWriter w;
      w.AddUint(static_cast<uint32_t>(HexNumber(f[1])), HexNumber(f[2]));
      EXPECT_EQ(w.Finish().buffer, FromHex(f[3]));
    } else if (f[0] == "header") {
      auto header = EncodeTlvHeader(static_cast<uint32_t>(HexNumber(f[1])),
                                    static_cast<uint32_t>(HexNumber(f[2])));
      EXPECT_EQ(header, FromHex(f[3]));
    } else if (f[0] == "validate") {
      // Copied to a buffer of exactly its size, so that a stray read shows
      // up under AddressSanitizer.
      auto bytes = FromHex(f[2]);
      auto* exact = new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)];
      std::copy(bytes.begin(), bytes.end(), exact);
      TlvReader r{.data = exact, .length = static_cast<int32_t>(bytes.size()),
                  .cardTags = f[1] == "1"};
      bool valid = r.Validate();
      EXPECT_EQ(valid, f[3] == "1");
      if (valid) {
        EXPECT_EQ(r.cursor, exact + bytes.size());  // at the end, also when empty
      }
      // Walking with Next stays inside the buffer whatever Validate said.
      r.cursor = nullptr;
      while (r.Next()) {
        EXPECT_GE(r.value, exact);
        EXPECT_LE(r.value + r.valueLength, exact + bytes.size());
      }
      delete[] exact;
    } else {
      ADD_FAILURE() << "unknown operation " << f[0];
    }
  }
}

}  // namespace
}  // namespace Norvane
