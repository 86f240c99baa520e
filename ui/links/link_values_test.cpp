// The values of session and screen links, from testdata/.
#include "ui/links/link_values.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// The tables write an expected empty text as "-".
std::string Field(const std::string& f) { return f == "-" ? std::string() : f; }

TEST(LinkValues, SessionLinksFromTheTable) {
  for (const test::DataLine& line : test::ReadDataFile("session_links.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("session_links.txt:" + std::to_string(line.number));
    SessionLinkValue value;
    const int32_t result = ParseSessionLinkValue(f.at(0), value);
    ASSERT_EQ(result, std::stoi(f.at(1)));
    // A refused value has no parts to compare, so its row needs only the first two columns.
    if (result != 0) continue;
    EXPECT_EQ(value.code, f.at(2));
    EXPECT_EQ(value.id, Field(f.at(3)));
    EXPECT_EQ(value.certificateKind, std::stoi(f.at(4)));
    EXPECT_EQ(value.slot, std::stoi(f.at(5)));
  }
}

TEST(LinkValues, ScreenLinksFromTheTable) {
  for (const test::DataLine& line : test::ReadDataFile("screen_links.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("screen_links.txt:" + std::to_string(line.number));
    const ScreenLinkValue screen = ParseScreenLinkValue(f.at(0));
    // The trace line carries every field but clientId, which is why that one is compared on its
    // own.
    EXPECT_EQ(ScreenTraceLine(screen), f.at(1) + "\n");
    EXPECT_EQ(screen.clientId, Field(f.at(2)));
  }
}

TEST(LinkValues, NumbersHeldToTheirRange) {
  // Twenty digits exceed even long long, so this passes only if the number is held while it is
  // being read.
  EXPECT_EQ(ReadLinkNumber("-99999999999999999999"), INT32_MIN);
  EXPECT_EQ(ReadLinkNumber("2147483647"), INT32_MAX);
  // Tab and line feed count as leading blanks, as the space does.
  EXPECT_EQ(ReadLinkNumber("\t\n 12"), 12);
  EXPECT_EQ(ReadLinkNumber("+"), 0);
}

}  // namespace
}  // namespace Norvane
