/*
 * Checks which form a message takes, how the link dialog is laid out and what a click on its link
 * does. Each test queues its answers or steps in a DialogScript before calling ShowMessage,
 * because that call returns only once the message is closed. The fixture records program starts in
 * place of running them, so a test reads from starts whether a browser would have opened.
 */
#include "ui/messages/show_message.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <atomic>
#include <thread>

#include "core/net/server_session.h"
#include "platform/web_link.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/frame/frame.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// ShowMessage is the server client's message sink callback.
[[maybe_unused]] const MessageSink kSink{0, &ShowMessage};

// The second case counts 194 characters, two line feeds, the ">" and the "</a>": 201 / 50 + 1 = 5
// lines, or 80, plus 32 for the line feeds. In the last case the unclosed tag runs to the end, so
// only "tail " counts and the minimum applies.
TEST(LinkControlHeight, CountsVisibleCharactersAndLineFeeds) {
  const std::u16string open = u"<a href=\"https://portal.example/a-rather-long-address/to/a/page\">";
  const struct {
    std::u16string text;
    int height;
  } cases[] = {
      {open + std::u16string(116, u'x') + u"</a>", 48},                     // 120 visible, 3 lines
      {open + std::u16string(194, u'x') + u"\n\n</a>", 112},                // 200 visible and 2 LF: 16 x 5 + 32
      {u"short <a href=\"https://x\">y</a>", 48},                          // at least 48
      {std::u16string(250, u'x') + u"<a href=\"https://x\">", 16 * 6},      // 250 visible + ">"
      {u"tail <a href=\"https://never-closed", 48},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkControlHeight(c.text), c.height) << WideToUtf8(c.text);
}

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout checks compare fixed pixel values, which hold at 96 dpi only.
    SetDpiForTesting(96);
    SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
      starts.push_back(argv);
      return 0;
    });
  }
  void TearDown() override {
    // The starter captures this fixture, so it has to be taken out before the fixture is
    // destroyed.
    SetProgramStarterForTesting({});
    SetDpiForTesting(std::nullopt);
  }
  // Clicks the first link of the message dialog's link control.
  static void ClickLink(wxDialog& d) {
    auto* link = static_cast<TextControl*>(d.FindWindow(CCustomMessageDlg::kLinkId));
    wxRect r = link->LinkRect(0);
    ASSERT_FALSE(r.IsEmpty());
    // A click is a press and a release at the same point, here the centre of the link's rectangle.
    for (wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
      wxMouseEvent mouse(type);
      mouse.SetPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
      mouse.SetEventObject(link);
      link->ProcessWindowEvent(mouse);
    }
  }
  std::vector<std::vector<std::string>> starts;
};

TEST_F(Messages, PlainTextShowsABoxWhoseIconFollowsTheCode) {
  DialogScript script;
  script.AnswerBox().AnswerBox().AnswerBox();
  ShowMessage(0, "Token registered.", 0);
  ShowMessage(0, "Token registered.", 31);
  ShowMessage(0, "Visit <a>here</a> or <ahref=\"x\">", 0);  // "<a" without a blank: plain
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].caption, "Ambrel Security");
  EXPECT_EQ(script.Boxes()[0].text, "Token registered.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
  EXPECT_EQ(script.Boxes()[2].text, "Visit <a>here</a> or <ahref=\"x\">");
}

TEST_F(Messages, LinkTextShowsTheDialogAndAWebLinkOpensAndCloses) {
  const std::string text = "Your account needs attention.\nSee <a href=\"https://portal.example/acct?id=7\">your account</a>.";
  DialogScript script;
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(d.GetTitle(), "Ambrel Security");
    wxWindow* link = d.FindWindow(CCustomMessageDlg::kLinkId);
    ASSERT_NE(link, nullptr);
    // The text counts 52 characters without its tag, so the estimate is 16 * 2 plus 16 for the
    // line feed, 48 in all.
    EXPECT_EQ(link->GetSize(), wxSize(304, LinkControlHeight(Utf8ToWide(text))));
    EXPECT_EQ(link->GetPosition(), wxPoint(90, 30));
    EXPECT_EQ(link->GetLabel().utf8_string(), text);
    EXPECT_FALSE(d.FindWindow(wxID_CANCEL)->IsShown());
    EXPECT_EQ(d.FindWindow(wxID_OK)->GetPosition(), d.FindWindow(wxID_CANCEL)->GetPosition());
    EXPECT_EQ(d.GetClientSize().y, LinkControlHeight(Utf8ToWide(text)) + 137 - FrameDialog::kCaptionAndBorders);
    ClickLink(d);
  });
  ShowMessage(0, text, 0);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"xdg-open", "https://portal.example/acct?id=7"}));
}

// A text longer than the character estimate allows wraps onto more
// lines: the control and the window grow, so the link is drawn and works.
TEST_F(Messages, ALongTextKeepsItsLinkInSight) {
  // Without the tag this counts 130 characters, for which the estimate is three lines or 48
  // pixels; the test needs a text that wraps onto more than that.
  const std::string text =
      "Your Norvane account needs your attention before you can sign in again on this computer. Please review it "
      "on the <a href=\"https://portal.norvane.test/review\">portal page</a>.";
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto* link = static_cast<TextControl*>(d.FindWindow(CCustomMessageDlg::kLinkId));
    ASSERT_NE(link, nullptr);
    const wxRect r = link->LinkRect(0);
    ASSERT_FALSE(r.IsEmpty());
    EXPECT_LE(r.GetBottom(), link->GetClientSize().y) << "the link's line is inside the control";
    const int linkBottom = link->GetPosition().y + link->GetSize().y;
    const wxWindow* footer = d.FindWindow(wxID_OK)->GetParent();
    EXPECT_LE(linkBottom, footer->GetPosition().y) << "the control ends above the footer";
    ClickLink(d);
  });
  ShowMessage(0, text, 0);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"xdg-open", "https://portal.norvane.test/review"}));
}

TEST_F(Messages, OtherLinksStartNothing) {
  for (const char* href : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm"}) {
    DialogScript script;
    // The step never closes the dialog itself: an address that is not empty ends it even when
    // nothing was started, and that lets ShowMessage return.
    script.Step([](wxDialog& d) { ClickLink(d); });
    ShowMessage(0, std::string("Open <a href=\"") + href + "\">this</a>", 0);
  }
  EXPECT_TRUE(starts.empty());
}

TEST_F(Messages, LinkWithoutAddressDoesNothingAndOkCloses) {
  DialogScript script;
  script.Step([](wxDialog& d) {
    // An empty address makes the link handler return before it ends the dialog, so the dialog is
    // still modal and OK has to close it.
    ClickLink(d);
    EXPECT_TRUE(d.IsModal());
    DialogScript::Press(&d, wxID_OK);
  });
  ShowMessage(0, "Press <a id=\"x\">nothing</a>", 0);
  EXPECT_TRUE(starts.empty());
}

TEST_F(Messages, TextEndsAtItsFirstNul) {
  DialogScript script;
  script.Step([](wxDialog& d) {
    EXPECT_EQ(d.FindWindow(CCustomMessageDlg::kLinkId)->GetLabel(), "See <a href=\"https://x.example\">x</a>");
    d.Close();
  });
  // The explicit length of 44 covers 37 characters, the NUL and "hidden"; built from the literal
  // alone, the view would already stop at the NUL.
  ShowMessage(0, std::string_view("See <a href=\"https://x.example\">x</a>\0hidden", 44), 0);
}

TEST_F(Messages, WorkerThreadMessagesWaitForTheWindowThread) {
  DialogScript script;
  script.AnswerBox().Step([](wxDialog& d) { ClickLink(d); });
  std::atomic<int> shown{0};
  std::thread worker([&] {
    ShowMessage(0, "Connection lost.", 2250);
    ++shown;
    ShowMessage(0, "Read <a href=\"https://x.example/why\">why</a>", 0);
    ++shown;
  });
  // The worker is blocked inside ShowMessage until this thread handles its message, so the events
  // must be pumped before the join; joining first would leave both threads waiting.
  DialogScript::PumpUntil([&] { return shown.load() == 2; });
  worker.join();
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_EQ(starts.size(), 1u);
}

}  // namespace
}  // namespace Norvane
