#include <gtest/gtest.h>
#include <wx/defs.h>

#include "client/program/client_host.h"
#include "client/program/norvane_app.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

TEST(UsageBox, AnInvalidCommandLineShowsTheUsageAndEndsWithZero) {
  for (const char* arg : {"/help", "-HELP", "/?", "/X", "/Wx"}) {
    SCOPED_TRACE(arg);
    testing::DialogScript script;
    script.AnswerBox(wxID_OK);
    ClientHost host;
    CNorvaneAdminApp app(host, [](std::string_view t) { return std::string(t); });
    const char* argv[] = {"norvane", arg};
    EXPECT_FALSE(app.InitInstance(2, argv));
    EXPECT_EQ(app.ExitCode(), 0);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, kUsageCaption);
    EXPECT_EQ(script.Boxes()[0].text, kUsageText);
  }
}

}  // namespace
}  // namespace Norvane
