// The formatters and the texts of error reports and feature refusals,
// from testdata/value_formats.txt.
#include "ui/controller/value_formats.h"

#include <gtest/gtest.h>

#include "core/token/codec/text.h"
#include "testing/support/test_support.h"
#include "ui/controller/error_reports.h"

namespace Norvane {
namespace {

TEST(ValueFormats, CasesFromTheTable) {
  // The first field of a line picks the formatter, the next ones are its input and the last is the
  // expected UTF-8 text.
  for (const test::DataLine& line : test::ReadDataFile("value_formats.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("value_formats.txt:" + std::to_string(line.number));
    const std::string& kind = f.at(0);
    if (kind == "size") {
      EXPECT_EQ(WideToUtf8(FormatByteSize(std::stoull(f.at(1)))), f.at(2));
    } else if (kind == "thousands") {
      EXPECT_EQ(WideToUtf8(FormatThousands(std::stoull(f.at(1)))), f.at(2));
    } else if (kind == "privilege") {
      EXPECT_EQ(WideToUtf8(VaultPrivilegeName(static_cast<uint8_t>(std::stoul(f.at(1))))), f.at(2));
    } else if (kind == "report") {
      // The table holds codes as unsigned decimals; going through uint32_t turns 4294967295 into
      // -1, which a direct parse as int32_t would reject as out of range.
      const auto code = static_cast<int32_t>(static_cast<uint32_t>(std::stoul(f.at(2))));
      // A "-" in the table stands for an empty report text.
      EXPECT_EQ(ErrorReportText(f.at(1), code), f.at(3) == "-" ? "" : f.at(3));
    } else if (kind == "refusal") {
      EXPECT_EQ(FeatureRefusalText(std::stoi(f.at(1)), f.at(2)), f.at(3));
    } else {
      // A mistyped kind must fail, or its case would silently go unchecked.
      ADD_FAILURE() << "unknown kind " << kind;
    }
  }
}

}  // namespace
}  // namespace Norvane
