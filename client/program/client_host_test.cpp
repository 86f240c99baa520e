#include "client/program/client_host.h"

#include <gtest/gtest.h>

#include "client/program/norvane_app.h"
#include "client/progress/progress_display.h"

namespace Norvane {
namespace {

// The unlock and open switches give the display its texts without showing
// it: the unlock starts it once the PIN prompt is over.
TEST(ClientHost, ProgressTextsOfTheSwitchesAreDeferredAndStopEmptiesThem) {
  ClientHost host;
  host.SetProgressTexts(std::string(kProgressCaption), std::string(kUnlockingText));
  EXPECT_EQ(TheProgressDisplay().Caption(), kProgressCaption);
  EXPECT_EQ(TheProgressDisplay().Text(), kUnlockingText);
  EXPECT_FALSE(TheProgressDisplay().Running());
  host.StopProgress();
  EXPECT_EQ(TheProgressDisplay().Caption(), "");
  EXPECT_EQ(TheProgressDisplay().Text(), "");
  EXPECT_FALSE(TheProgressDisplay().HideProgress());
}

}  // namespace
}  // namespace Norvane
