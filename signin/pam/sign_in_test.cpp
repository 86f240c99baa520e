// The sign-in's tables: status texts, the PIN taken from typed text, the
// module's arguments and its pam-auth-update profiles, and the refusal of
// verification kinds this software lacks before the token is touched.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signin/pam/module_options.h"
#include "signin/pam/sign_in.h"
#include "testing/support/test_support.h"

namespace Norvane::signin {
namespace {

TEST(VerificationMessage, Table) {
  for (const test::DataLine& line : test::ReadDataFile("verification_messages.txt")) {
    ASSERT_EQ(4u, line.fields.size()) << "line " << line.number;
    EXPECT_EQ(line.fields[3], VerificationMessage(std::stoi(line.fields[0]), line.fields[1], std::stoi(line.fields[2])))
        << "line " << line.number;
  }
}

TEST(PinFromText, Table) {
  for (const test::DataLine& line : test::ReadDataFile("pin_texts.txt")) {
    ASSERT_EQ(3u, line.fields.size()) << "line " << line.number;
    SCOPED_TRACE(line.fields[0]);
    const std::vector<uint8_t> text = test::FromHex(line.fields[1]);
    const SecretBuffer pin = PinFromText(SecretBuffer(text.data(), text.size()));
    EXPECT_EQ(test::FromHex(line.fields[2]), std::vector<uint8_t>(pin.data(), pin.data() + pin.size()));
  }
}

TEST(PinApprovalCheck, UnknownVerificationKindsAreRefusedBeforeTheToken) {
  NrUsbToken token;  // bound to nothing: any token command would fail otherwise
  TokenInfo info;
  const SecretBuffer pin("1234", 4);
  for (const uint8_t flags : {0x02, 0x04, 0x20, 0x80, 0x03, 0x19 | 0x40}) {
    int tries = -1;
    EXPECT_EQ(kAccountUnsupported, PinApprovalCheck(token, info, flags, &pin, tries)) << int(flags);
    EXPECT_EQ(-1, tries);
  }
}

TEST(ModuleOptions, Table) {
  struct Case {
    std::vector<const char*> args;
    bool refused;
    std::vector<std::string> pinless;
    int wait;
    size_t unknown;
  };
  const Case cases[] = {
      {{}, false, {}, kDefaultTokenWaitSeconds, 0},
      {{"refused"}, true, {}, kDefaultTokenWaitSeconds, 0},
      {{"pinless=gdm-password,lightdm"}, false, {"gdm-password", "lightdm"}, kDefaultTokenWaitSeconds, 0},
      {{"pinless=,lightdm,"}, false, {"lightdm"}, kDefaultTokenWaitSeconds, 0},
      {{"token_wait=0"}, false, {}, 0, 0},
      {{"token_wait=121"}, false, {}, kDefaultTokenWaitSeconds, 1},
      {{"token_wait=5s"}, false, {}, kDefaultTokenWaitSeconds, 1},
      {{"debug", "Refused"}, false, {}, kDefaultTokenWaitSeconds, 2},
  };
  for (const Case& c : cases) {
    const ModuleOptions o = ParseModuleOptions(int(c.args.size()), c.args.data());
    EXPECT_EQ(c.refused, o.refused);
    EXPECT_EQ(c.pinless, o.pinlessServices);
    EXPECT_EQ(c.wait, o.tokenWaitSeconds);
    EXPECT_EQ(c.unknown, o.unknown.size());
  }
  const char* args[] = {"pinless=lightdm"};
  const ModuleOptions o = ParseModuleOptions(1, args);
  EXPECT_TRUE(o.PinlessFor("lightdm"));
  EXPECT_FALSE(o.PinlessFor("sudo"));
  EXPECT_FALSE(o.PinlessFor(""));
  EXPECT_FALSE(ModuleOptions{}.PinlessFor("lightdm")) << "off by default";
}

// pam-auth-update turns "end" anywhere in a line into a jump count: no
// module line of ours may hold it, and each names the module.
TEST(Profiles, ModuleLinesNeverHoldEnd) {
  for (const char* name : {"norvane-signin", "norvane-signin-refused"}) {
    std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/../pam-configs/" + name);
    ASSERT_TRUE(in) << name;
    std::string line;
    int moduleLines = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] != '\t') continue;
      ++moduleLines;
      EXPECT_EQ(std::string::npos, line.find("end")) << name << ": " << line;
      EXPECT_NE(std::string::npos, line.find("pam_norvane.so")) << name << ": " << line;
    }
    EXPECT_GT(moduleLines, 0) << name;
  }
}

}  // namespace
}  // namespace Norvane::signin
