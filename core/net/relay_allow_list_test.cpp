// The commands a token lets the server relay to its card.
#include "core/net/relay_allow_list.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

TEST(RelayAllowList, PassesOnlyWhatAProgrammingRunSends) {
  for (const test::DataLine& line : test::ReadDataFile("relay_allow_list.txt")) {
    SCOPED_TRACE("line " + std::to_string(line.number) + ": " + line.fields.at(2));
    EXPECT_EQ(RelayCommandAllowed(test::FromHex(line.fields.at(1))), line.fields.at(0) == "yes");
  }
}

}  // namespace
}  // namespace Norvane
