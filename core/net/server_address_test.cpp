/*
 * Checks ParseServerAddress against a data file of accepted and refused addresses, then against
 * lengths and control characters built in code.
 */
#include "core/net/server_address.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

TEST(ServerAddress, OnlyHostAndDecimalPortAreTaken) {
  for (const test::DataLine& line : test::ReadDataFile("server_addresses.txt")) {
    SCOPED_TRACE("line " + std::to_string(line.number) + ": " + line.fields[0]);
    // Values that no default would produce, so a refusal that wrote to the output would show.
    ServerAddress out{"unchanged", 7};
    // The second column holds either the word refused or the expected host; the port column is
    // read only for accepted lines.
    const bool refused = line.fields.at(1) == "refused";
    ASSERT_EQ(ParseServerAddress(line.fields[0], out), !refused);
    if (refused) {
      EXPECT_EQ(out.host, "unchanged");
      EXPECT_EQ(out.port, 7);
    } else {
      EXPECT_EQ(out.host, line.fields.at(1));
      EXPECT_EQ(out.port, std::stoi(line.fields.at(2)));
    }
  }
  const std::string longest(63, 'a'), tooLong(64, 'a');
  ServerAddress out;
  EXPECT_TRUE(ParseServerAddress(longest + ".test", out));
  EXPECT_FALSE(ParseServerAddress(tooLong + ".test", out));
  EXPECT_FALSE(ParseServerAddress(std::string(254, 'a'), out));
  // A NUL or another control character inside the brackets ends no check.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would end there and never reach
  // the closing bracket.
  EXPECT_FALSE(ParseServerAddress("[::1\0@evil.example/x]:8443"s, out));
  EXPECT_FALSE(ParseServerAddress("[::1\0]"s, out));
  EXPECT_FALSE(ParseServerAddress("[::1\x01]"s, out));
  EXPECT_FALSE(ParseServerAddress("host\0:443"s, out));
}

}  // namespace
}  // namespace Norvane
