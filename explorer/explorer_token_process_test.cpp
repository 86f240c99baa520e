// norvane-vault-explorer with "--pin=" on a simulated token in a rig
// reader: a wrong PIN or no token ends with 5 and the one line; the PIN is
// gone from the process's command line while it runs.
#include <gtest/gtest.h>

#include <fstream>

#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "explorer/explorer_process_test_support.h"
#include "explorer/start_up.h"

namespace Norvane {
namespace {

using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr std::string_view kReaders[] = {"Norvane Rig 2 00 00"};
constexpr char kPin[] = "2468";
constexpr uint32_t kSerial = 0x45580097;

// Each test starts with an empty reader and calls InsertToken when it needs a token. sim_ is
// declared after world_, so the simulated token goes away before the surroundings do.
class ExplorerPin : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without the reader.
  void SetUp() override { ASSERT_TRUE(test::HaveRigReaders(kReaders)); }
  void InsertToken() {
    sim_ = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, 0), TokenProfile{.serial = kSerial});
    // The PIN is set before the insertion, so the token already has it once it appears in the
    // reader.
    sim_->token().WithState([](TokenState& s) { test::SetReference(s, kRefUserPin, test::Secret(kPin)); });
    std::string error;
    ASSERT_TRUE(sim_->Insert(&error)) << error;
  }
  // The kernel separates the arguments with NUL bytes. Reading through iterators keeps them all in
  // the string, so find also reaches the arguments after the first.
  std::string CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::ExplorerSurroundings world_;
  std::unique_ptr<SimulatedTokenOnReader> sim_;
};

TEST_F(ExplorerPin, NoTokenOrAWrongPinEnds5WithTheLine) {
  // The order matters: the first round needs the reader empty, and the token inserted in the
  // second stays until the test ends.
  for (bool token : {false, true}) {
    SCOPED_TRACE(token ? "wrong PIN" : "no token");
    if (token) {
      ASSERT_NO_FATAL_FAILURE(InsertToken());
    }
    for (const char* link : {"nrv://vault.example.test/?softtoken=zz", "nrv://vault.example.test/"}) {
      test::ExplorerProcess explorer;
      // 1111 differs from the token's 2468, so it is wrong in the second round, and in the first
      // there is nothing to check it against.
      ASSERT_TRUE(explorer.Start({"--pin=1111", link}, world_.env()));
      EXPECT_EQ(explorer.Wait(), kExitPinFailed) << link;
      EXPECT_EQ(explorer.Output(), kPinFailedLine);
    }
  }
}

TEST_F(ExplorerPin, TheRightPinOpensTheWindowAndLeavesTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(InsertToken());
  test::ExplorerProcess explorer;
  ASSERT_TRUE(explorer.Start({std::string("--pin=") + kPin, "--download"}, world_.env()));
  testing::XDisplay x;
  // The command line is read only once the window is up, when the process has dealt with its
  // arguments.
  ASSERT_TRUE(x.WaitFor("NorvaneVault Explorer", true, std::chrono::seconds(60))) << explorer.Output();
  const std::string commandLine = CommandLineOf(explorer.pid());
  EXPECT_EQ(commandLine.find(kPin), std::string::npos);
  // The option's name and the argument after it must still be there. These two checks also fail on
  // an empty command line, which the check for the PIN alone would accept.
  EXPECT_NE(commandLine.find("--pin="), std::string::npos);
  EXPECT_NE(commandLine.find("--download"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(test::CloseWindow("NorvaneVault Explorer"));
  EXPECT_EQ(explorer.Wait(), 0);
  EXPECT_EQ(explorer.Output(), "");
}

}  // namespace
}  // namespace Norvane
