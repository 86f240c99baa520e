// norvane-signin in its window, as a user runs it on a display: started as
// a process in the sign-in module's private namespace, its fields typed,
// its answers' boxes closed with Return.
#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "signin/secure/secure_namespace_test_support.h"
#include "testing/dialog-script/x_display.h"

namespace Norvane::signin {
namespace {

using namespace std::chrono_literals;

constexpr char kWindow[] = "Norvane Sign-in";
constexpr char kEnable[] = "Enable Norvane Sign-in";
constexpr char kDisable[] = "Disable Norvane Sign-in";

class SigninWindow : public SigninProgram {
 protected:
  // The program on the test's display; its run ends in the future.
  std::future<PamRun> Start(const std::string& verb) {
    const std::string env = std::string("DISPLAY=") + std::getenv("DISPLAY") +
                            " GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANG=C.UTF-8 HOME=" + work_;
    return std::async(std::launch::async, [this, verb, env] {
      return InNamespace(std::string(NORVANE_SIGNIN_PROGRAM) + " " + verb, "", env);
    });
  }

  // Types into the window titled `title` once it shows, as a person does
  // who clicked into it first: each text followed by Tab, then Return.
  static void TypeInto(const std::string& title, const std::vector<std::string>& texts) {
    testing::XDisplay x;
    ASSERT_TRUE(x);
    ASSERT_TRUE(x.WaitFor(title, true, 60s)) << "no window \"" << title << "\"";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(x.Focus(title));
    std::this_thread::sleep_for(200ms);
    wxUIActionSimulator keys;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) keys.Char(WXK_TAB);
      keys.Text(texts[i].c_str());
    }
    keys.Char(WXK_RETURN);
    // The window deals with the keys before the next step looks at it.
    std::this_thread::sleep_for(300ms);
  }
};

TEST_F(SigninWindow, SecureAsksAgainForTheOldPasswordThenTheTokenSignsIn) {
  SetShadow("ann", "Own-pass-2026");
  std::future<PamRun> run = Start("secure");
  ASSERT_NO_FATAL_FAILURE(TypeInto(kWindow, {"Not-it", kPin}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kEnable, {}));  // the box: the old password was wrong
  ASSERT_NO_FATAL_FAILURE(TypeInto(kWindow, {"Own-pass-2026"}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kEnable, {}));  // the box: secured
  ASSERT_EQ(std::future_status::ready, run.wait_for(120s));
  const PamRun ended = run.get();
  EXPECT_EQ(0, ended.status) << ended.output;
  EXPECT_FALSE(Holds("Own-pass-2026")) << "shadow holds the token-made password now";
  EXPECT_EQ(kRecordCurrent, Record());
  EXPECT_TRUE(Pam("login", "ann", std::string(kPin) + "\n").ok());
}

TEST_F(SigninWindow, ReleaseAsksAgainForDifferentPasswordsThenSetsTheNewOne) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  std::future<PamRun> run = Start("release");
  ASSERT_NO_FATAL_FAILURE(TypeInto(kWindow, {kPin, "Fresh-pass-1", "Fresh-pass-2"}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kDisable, {}));  // the box: they differ
  ASSERT_NO_FATAL_FAILURE(TypeInto(kWindow, {"Fresh-pass-1", "Fresh-pass-1"}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kDisable, {}));  // the box: released
  ASSERT_EQ(std::future_status::ready, run.wait_for(120s));
  const PamRun ended = run.get();
  EXPECT_EQ(0, ended.status) << ended.output;
  EXPECT_TRUE(Holds("Fresh-pass-1"));
  EXPECT_EQ(kRecordAbsent, Record());
}

TEST_F(SigninWindow, WithoutATokenABoxAsksForOne) {
  std::string error;
  ASSERT_TRUE(sim_->Remove(&error)) << error;
  std::future<PamRun> run = Start("secure");
  testing::XDisplay x;
  ASSERT_TRUE(x.WaitFor(kEnable, true, 60s)) << "no box asking for the token";
  EXPECT_FALSE(x.Shows(kWindow));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kEnable, {}));
  ASSERT_EQ(std::future_status::ready, run.wait_for(120s));
  EXPECT_EQ(1, run.get().status);
  EXPECT_TRUE(Holds(kOwn));
}

}  // namespace
}  // namespace Norvane::signin
