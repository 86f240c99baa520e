// The simulated token's flash commands, APDU by APDU.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32_errors.h"
#include "testing/support/test_support.h"
#include "testing/token-sim/mass_storage.h"
#include "testing/token-sim/simulated_token.h"

namespace Norvane::TokenSim {
namespace {

using test::FromHex;
using test::ToUpperHex;

// Plays scripted APDU exchanges against an in-process SimulatedToken and compares each raw reply
// with the expected hex. A test builds a token for some firmware, sets its flash state through
// WithState and hands a table of steps to RunSteps, which selects the applet first. State carries
// over between steps, so their order matters: a reply such as 610E only announces 14 bytes, and
// the GET RESPONSE step after it collects them.
struct Exchange {
  const char* apdu;  // "reset" resets the card
  const char* reply;
};

// A failed ASSERT leaves only this function, so the calling test still runs on.
void RunSteps(SimulatedToken& token, std::initializer_list<Exchange> steps) {
  ASSERT_EQ(token.DeviceSignatureResult(), ERROR_SUCCESS) << "run under the rig (NORVANE_SETTINGS)";
  ASSERT_EQ(ToUpperHex(token.Transmit(FromHex("00A4040007A0000001510000")).reply), "6123");
  for (const Exchange& e : steps) {
    SCOPED_TRACE(e.apdu);
    if (std::string_view(e.apdu) == "reset") {
      token.Reset();
      // A reset drops the applet selection, so it is selected again before the next step.
      token.Transmit(FromHex("00A4040007A0000001510000"));
      continue;
    }
    EXPECT_EQ(ToUpperHex(token.Transmit(FromHex(e.apdu)).reply), ToUpperHex(FromHex(e.reply)));
  }
}

TEST(TokenSimMassStorage, TokenWithoutFlashKnowsNoFlashCommand) {
  SimulatedToken token;
  RunSteps(token, {{"00EF030000", "6D00"}, {"00EF000000", "6D00"}, {"00EF010200", "6D00"},
              // Its layout object reads empty all the same.
              {"00CB3FFF055C035FC50B", "6102"}, {"00C0000002", "5300 9000"}});
}

TEST(TokenSimMassStorage, ModesStatusAndNames) {
  SimulatedToken token(TokenProfile{.firmware = 119});
  // The value comes back big-endian under tag 85. The reply is 65 0C, then 3 + 3 + 6 = 12 bytes,
  // 14 in all, hence 610E.
  token.WithState([](TokenState& s) { GiveFlash(s, 0x00800081); });
  RunSteps(token, {
                 {"00EF030000", "610E"},
                 {"00C000000E", "650C 800100 840100 850400800081 9000"},
                 {"00EF010300", "9000"},
                 {"00EF030000", "610E"},
                 {"00C000000E", "650C 800103 840100 850400800081 9000"},
                 {"reset", ""},  // the shown partition stays
                 {"00EF030000", "610E"},
                 {"00C000000E", "650C 800103 840100 850400800081 9000"},
                 {"00EF000000", "9000"},
                 {"00EF030000", "610E"},
                 {"00C000000E", "650C 800100 840100 850400800081 9000"},
                 {"00EF010000", "6A86"},
                 {"00EF010500", "6A86"},
                 {"00EF000100", "6A86"},
                 {"00EF030100", "6A86"},
                 {"00EF020000", "6A86"},
                 {"00EF010101AA", "6A80"},
                 {"00EF05040D4E6F7276616E6520466C617368", "9000"},
                 {"00EF05010F414243444546474849404B4C4D4E4F", "6A80"},
                 {"00EF050500", "6A86"},
                 {"00EF050100", "6A80"},
             });
  token.WithState([](TokenState& s) {
    // The 13-byte name was stored under P2 = 4; the 15-byte and the empty one for P2 = 1 left no
    // entry.
    EXPECT_EQ(s.values[FlashDeviceName(4)], FromHex("4E6F7276616E6520466C617368"));
    EXPECT_EQ(s.values.count(FlashDeviceName(1)), 0u);
  });

  SimulatedToken older(TokenProfile{.firmware = 118});
  older.WithState([](TokenState& s) { GiveFlash(s, 1); });
  RunSteps(older, {{"00EF05040141", "6A86"}});
}

}  // namespace
}  // namespace Norvane::TokenSim
