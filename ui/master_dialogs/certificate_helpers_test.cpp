// The text pieces of the certificate and PIV settings dialogs: the
// hexadecimal keys and the slot numbers of list entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/test_support.h"
#include "ui/master_dialogs/modify_certificates.h"
#include "ui/master_dialogs/piv_admin.h"

namespace Norvane {
namespace {

TEST(CertificateTextTest, HexKeysAndSlotEntries) {
  const auto lines = test::ReadDataFile("piv_text.txt");
  ASSERT_FALSE(lines.empty());
  for (const test::DataLine& line : lines) {
    SCOPED_TRACE("piv_text.txt:" + std::to_string(line.number));
    const auto& f = line.fields;
    if (f[0] == "hex") {
      ASSERT_EQ(f.size(), 7u);
      EXPECT_EQ(IsHexText(f[1]), f[4] == "1");
      if (f[4] != "1") continue;
      const size_t n = std::stoul(f[2]);
      std::vector<uint8_t> buffer(n, 0xEE);
      EXPECT_EQ(HexToBytes(f[1], buffer.data(), n), std::stoul(f[5]));
      EXPECT_EQ(test::ToHex(buffer), f[6]);
    } else {
      ASSERT_EQ(f[0], "slot");
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(SlotOfEntryText(f[1]), std::stoi(f[3]));
    }
  }
}

}  // namespace
}  // namespace Norvane
