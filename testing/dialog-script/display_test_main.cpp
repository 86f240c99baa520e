// main of the window tests: wx starts once for the whole run (when the
// tests run, not when they are listed) and a wx assertion fails the test.
#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/string.h>

#include <cstdlib>

#include "ui/frame/dialog_module.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assertion in " << func.utf8_string() << ": " << cond.utf8_string() << " "
      << msg.utf8_string();
}

class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need a display (./build.sh test starts Xvfb)";
    ASSERT_TRUE(Norvane::CNrDialogModule::Start()) << "wx did not start";
    wxSetAssertHandler(FailOnAssert);
  }
  void TearDown() override { Norvane::CNrDialogModule::Stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WxEnvironment);
  return RUN_ALL_TESTS();
}
