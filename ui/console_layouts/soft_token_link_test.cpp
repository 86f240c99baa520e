// The values of soft-token links, from testdata/soft_token_links.txt, and
// the server name the link's questions show.
#include "ui/console_layouts/soft_token_link.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Gives the words used in the table's fifth field.
const char* ModeName(SoftTokenLinkMode mode) {
  switch (mode) {
    case SoftTokenLinkMode::kReset: return "reset";
    case SoftTokenLinkMode::kCreate: return "create";
    default: return "either";
  }
}

// Each line holds the link value and the expected result; lines that expect 0 go on with the id,
// the counter in decimal and the mode.
TEST(SoftTokenLink, ValuesFromTheTable) {
  for (const test::DataLine& line : test::ReadDataFile("soft_token_links.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("soft_token_links.txt:" + std::to_string(line.number));
    SoftTokenLinkValue value;
    const int32_t result = ParseSoftTokenLinkValue(f.at(0), value);
    // Stops at the first wrong result, since value would mean nothing afterwards.
    ASSERT_EQ(result, std::stoi(f.at(1)));
    if (result != 0) continue;
    EXPECT_EQ(FormatTokenId(value.id), f.at(2));
    EXPECT_EQ(value.counter, std::stoul(f.at(3)));
    EXPECT_STREQ(ModeName(value.mode), f.at(4).c_str());
  }
}

// Covers both sides of the port test: 443 is left out, 8443 is appended.
TEST(SoftTokenLink, ServerNameCarriesAPortOtherThan443) {
  EXPECT_EQ(LinkServerName("vault.example.com", 443), "vault.example.com");
  EXPECT_EQ(LinkServerName("vault.example.com", 8443), "vault.example.com:8443");
}

}  // namespace
}  // namespace Norvane
