/*
 * Checks the dialog frame from the bottom up: rounding and scaling, creating and stacking
 * controls, then whole dialogs, links and message boxes. Tests of single controls put them on a
 * plain wxFrame, which owns and deletes them. Tests of a modal run queue a DialogScript step
 * first, because RunModal returns only after something in the step has led to the dialog's end.
 * WorkDialog is the dialog these share; its public fields let a step steer the worker and let the
 * test count what happened.
 */
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "testing/dialog-script/dialog_script.h"
#include "ui/frame/frame.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// The dpi set for testing outlives the test that set it, so the fixture clears it after each test,
// also when an assertion ended that test early.
class Dpi : public ::testing::Test {
 protected:
  void TearDown() override { SetDpiForTesting(std::nullopt); }
};

TEST(Scaling, MulDivRoundsHalvesAwayFromZero) {
  // 21 * 144 / 96 is 31.5 and goes to 32; the negative value goes to -32, not -31, so a size and
  // its mirror image stay equal in length.
  EXPECT_EQ(MulDivRound(21, 144, 96), 32);
  EXPECT_EQ(MulDivRound(-21, 144, 96), -32);
  EXPECT_EQ(MulDivRound(304, 144, 96), 456);
  EXPECT_EQ(MulDivRound(7, 120, 96), 9);
  // A divisor of zero gives the first value back unchanged.
  EXPECT_EQ(MulDivRound(5, 1, 0), 5);
}

// The window thread's wait for a worker runs what the worker marshals to
// it meanwhile: a wait on a worker that waits for the window ends.
TEST(DialogModule, AWindowThreadWaitServesTheWorkersCalls) {
  std::atomic<bool> done{false};
  // Needs no atomic: the marshalled call writes it on the window thread, and the same thread reads
  // it below.
  bool ran = false;
  std::thread worker([&] {
    EXPECT_TRUE(CNrDialogModule::RunOnWindowThread([&] { ran = CNrDialogModule::IsWindowThread(); }));
    done = true;
  });
  // The join must come after this wait. Joining first would block the window thread while the
  // worker waits for that thread to run its call, and neither would go on.
  CNrDialogModule::WaitServing([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(ran);
}

// A typed secret cut to what reaches the token never ends inside a
// character; the wx copies it came through are wiped.
TEST(SecretEntry, CutsAtCharacterBoundaries) {
  // Limits and results count UTF-8 bytes, not characters. A limit inside a character drops the
  // whole character, so the result may be shorter than the limit.
  const struct {
    std::string text;
    size_t limit;
    size_t expected;
  } cases[] = {
      {"2468", 63, 4},
      {"abcdef", 3, 3},
      {"ab\xC3\xA9", 3, 2},           // e-acute would be cut after its lead byte
      {"a\xE2\x82\xAC", 3, 1},        // the euro sign, one byte short
      {"a\xE2\x82\xAC", 4, 4},
      {"\xF0\x9F\x94\x91x", 2, 0},   // a four-byte character from the start
      {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8CutLength(c.text, c.limit), c.expected) << c.text << " " << c.limit;

  auto frame = std::make_unique<wxFrame>(nullptr, wxID_ANY, "owner");
  auto* box = new wxTextCtrl(frame.get(), wxID_ANY, wxString::FromUTF8("p\xC3\xA9n\xC3\xA9"), wxDefaultPosition,
                             wxDefaultSize, wxTE_PASSWORD);
  EXPECT_EQ(ReadSecretEntry(*box).view(), "p\xC3\xA9n\xC3\xA9");
  // The text is six bytes: p is one, each e-acute two, n one. Four bytes end just after the n;
  // five would split the last character, so that limit gives the same four bytes.
  EXPECT_EQ(ReadSecretEntry(*box, 4).view(), "p\xC3\xA9n");
  EXPECT_EQ(ReadSecretEntry(*box, 5).view(), "p\xC3\xA9n");
}

// Without a window there is no dpi to scale by, so sizes come back as they went in.
TEST_F(Dpi, NoWindowKeepsTheSize) {
  EXPECT_EQ(ScaleX(nullptr, 304), 304);
  EXPECT_EQ(ScaleY(nullptr, 21), 21);
}

TEST_F(Dpi, ControlsAreCreatedHiddenAtScaledSizes) {
  auto frame = std::make_unique<wxFrame>(nullptr, wxID_ANY, "owner");
  for (int dpi : {96, 144}) {
    SetDpiForTesting(dpi);
    // The id changes with the dpi (396, then 444) because both controls share one parent, and a
    // second control with the same id would be refused.
    wxWindow* c = CreateScaledControl(frame.get(), 300 + dpi, kEdit, "x", 0, 304, 21);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->IsShown());
    // At 144 dpi both sides grow by half: 304 to 456, and 21 to 31.5, rounded up to 32.
    EXPECT_EQ(c->GetSize(), dpi == 96 ? wxSize(304, 21) : wxSize(456, 32)) << dpi;
  }
}

TEST_F(Dpi, EachKindMakesItsControlAndAnIdIsUsedOnce) {
  SetDpiForTesting(96);
  auto frame = std::make_unique<wxFrame>(nullptr, wxID_ANY, "owner");
  wxWindow* p = frame.get();
  EXPECT_NE(dynamic_cast<TextControl*>(CreateScaledControl(p, 200, kStaticText, "s", 0, 100, 20)), nullptr);
  auto* edit = dynamic_cast<wxTextCtrl*>(CreateScaledControl(p, 201, kEdit, "pin", kPasswordStyle, 100, 21));
  // An assertion, not an expectation, since the next line uses the pointer.
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->HasFlag(wxTE_PASSWORD));
  auto* combo = dynamic_cast<wxComboBox*>(CreateScaledControl(p, 202, kComboBox, "", 0, 100, 21));
  ASSERT_NE(combo, nullptr);
  // Both list kinds make a wxComboBox; only the read-only flag tells the editable one from the
  // pure choice.
  EXPECT_FALSE(combo->HasFlag(wxCB_READONLY));
  auto* list = dynamic_cast<wxComboBox*>(CreateScaledControl(p, 203, kDropDownList, "", 0, 100, 21));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->HasFlag(wxCB_READONLY));
  auto* link = dynamic_cast<TextControl*>(CreateScaledControl(p, 204, kLink, "<a>x</a>", kRightAlignStyle, 100, 14));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Markup().links.size(), 1u);
  EXPECT_NE(dynamic_cast<PictureControl*>(CreateScaledControl(p, 205, kPicture, "", 0, 48, 48)), nullptr);
  EXPECT_NE(dynamic_cast<wxGauge*>(CreateScaledControl(p, 206, kProgress, "", 0, 304, 10)), nullptr);
  EXPECT_NE(dynamic_cast<wxButton*>(CreateScaledControl(p, 207, kButton, "Go", 0, 75, 23)), nullptr);
  // 8 is one past kButton, the last kind.
  EXPECT_EQ(CreateScaledControl(p, 208, 8, "", 0, 10, 10), nullptr);

  // The id decides, not the kind: a static text asked for under the edit's id is refused, and the
  // edit keeps its text and size.
  EXPECT_EQ(CreateScaledControl(p, 201, kStaticText, "other", 0, 5, 5), nullptr);
  EXPECT_EQ(edit->GetValue(), "pin");
  EXPECT_EQ(edit->GetSize(), wxSize(100, 21));
}

TEST_F(Dpi, PlaceBelowGivesTheNextRow) {
  SetDpiForTesting(144);
  auto frame = std::make_unique<wxFrame>(nullptr, wxID_ANY, "owner");
  wxWindow* c = CreateScaledControl(frame.get(), 210, kEdit, "", 0, 304, 21);
  // Position is in screen pixels and is not scaled again, unlike the sizes given to
  // CreateScaledControl.
  ShowAt(frame.get(), 210, 150, 75);
  EXPECT_TRUE(c->IsShown());
  // The box ends at 75 + 32 = 107; the gap of 10 scales to 15, so the next row starts at 122. It
  // takes its left edge and width from the box and its height from 21 scaled.
  EXPECT_EQ(PlaceBelow(frame.get(), 210, 10), wxRect(150, 75 + 32 + 15, 456, 32));
  EXPECT_EQ(PlaceBelow(frame.get(), 210, 0).y, 75 + 32);
}

// GTK hides a focused box's cue: the first box shows it as a label above
// itself, and what lies below moves down to make room (pictures stay).
TEST_F(Dpi, AFocusedBoxShowsItsCueAsALabel) {
  SetDpiForTesting(96);
  auto frame = std::make_unique<wxFrame>(nullptr, wxID_ANY, "owner");
  wxWindow* p = frame.get();
  CreateScaledControl(p, 220, kPicture, "", 0, 48, 48);
  wxTextCtrl* first = CreateEditBox(p, 221, "Old PIN", 0, 200, 21);
  CreateEditBox(p, 222, "New PIN", 0, 200, 21);
  CreateEditBox(p, 223, "", 0, 200, 21);
  ShowAt(p, 220, 10, 40);
  ShowAt(p, 221, 80, 40);
  ShowAt(p, 222, 80, 70);
  ShowAt(p, 223, 80, 100);
  frame->Show();

  // The return value is how many pixels the rows moved down, 0 when no label was needed.
  const int shift = FocusWithLabel(p, 221);
  wxWindow* label = FocusLabel(p);
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->IsShown());
  EXPECT_EQ(label->GetLabel(), "Old PIN");
  EXPECT_EQ(label->GetPosition(), wxPoint(80, 40));
  EXPECT_GE(label->GetSize().y, label->GetBestSize().y);
  // The shift is more than the label's height, which leaves space between the label and the box
  // under it.
  EXPECT_GT(shift, label->GetSize().y);
  EXPECT_EQ(first->GetPosition(), wxPoint(80, 40 + shift));
  EXPECT_EQ(p->FindWindow(222)->GetPosition(), wxPoint(80, 70 + shift));
  // The picture starts at the same height as the first box, yet stays where it was.
  EXPECT_EQ(p->FindWindow(220)->GetPosition(), wxPoint(10, 40));

  // A box without a cue: focus, no label, nothing moves.
  const wxPoint at = p->FindWindow(223)->GetPosition();
  // The position was read after the first shift, so this also shows that hiding the label does not
  // pull the rows back up.
  EXPECT_EQ(FocusWithLabel(p, 223), 0);
  EXPECT_FALSE(label->IsShown());
  EXPECT_EQ(p->FindWindow(223)->GetPosition(), at);
  // The label window is kept and hidden, not destroyed, so the pointer from the first call still
  // holds.
  EXPECT_EQ(FocusLabel(p), label);
}

TEST(Pictures, HaveTheirSizes) {
  const struct {
    int id, w, h;
  } cases[] = {{3208, 64, 64}, {3209, 423, 3}, {3210, 423, 1}, {3218, 459, 132},
               {3219, 96, 96}, {3220, 64, 64}, {3221, 96, 96}, {3222, 64, 64}};
  for (const auto& c : cases) {
    // The size given for an id and the size of the bitmap drawn for it must agree, as layout code
    // may use the one before the other exists.
    EXPECT_EQ(PictureSize(c.id), wxSize(c.w, c.h)) << c.id;
    EXPECT_EQ(DrawPicture(c.id).GetSize(), wxSize(c.w, c.h)) << c.id;
  }
  // An unknown id gives an invalid bitmap.
  EXPECT_FALSE(DrawPicture(1).IsOk());
}

// A dialog of the frame with the footer and a worker, as the enrolment
// dialogs use them: OK starts work, Cancel during work waits for its end.
class WorkDialog : public FrameDialog {
 public:
  // Keeps the worker busy until a step sets it. Atomic because the window thread writes it while
  // the worker's loop reads it.
  std::atomic<bool> release{false};
  bool cancelRequested = false;
  int doneCalls = 0, button1Presses = 0;
  std::u16string linkId;
  CGenericFooter footer;
  CGenericHeader header;
  // Declared last, so it is destroyed first, while the counters and flags its callback uses still
  // exist.
  DialogWorker worker{nullptr, [this] { OnWorkDone(); }};

 protected:
  void Initialise() override {
    SetTitle("Work");
    header.title = "A title";
    header.subtitle = "A subtitle";
    header.Create(this);
    CreateScaledControl(this, 201, kEdit, "", 0, 275, 21);
    footer.Create(this);
    ShowAt(this, 201, ScaleX(this, 100), ScaleY(this, 80));
    // Runs after 201 has been placed and the footer created, since it measures from the one and
    // docks the other.
    FitDialogHeight(this, 201);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { worker.Start([this] { while (!release) wxMilliSleep(5); }); }, kFooterOk);
    // With no work running, Cancel ends the dialog at once. During work it only notes the wish and
    // disables both buttons, so neither can be pressed twice; OnWorkDone ends the dialog later.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
      if (!worker.Running()) return EndDialog(kResultCancel), void();
      FindWindow(kFooterOk)->Disable();
      FindWindow(kFooterCancel)->Disable();
      FindWindow(kFooterLink)->Hide();
      cancelRequested = true;
      (void)e;
    }, kFooterCancel);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ++button1Presses; }, kFooterButton1);
    Bind(EVT_NR_LINK, [this](LinkEvent& e) { linkId = e.LinkId(); }, kFooterLink);
  }

 private:
  // Work that ends without a Cancel leaves the dialog open; only the count goes up.
  void OnWorkDone() {
    ++doneCalls;
    if (cancelRequested) EndDialog(kResultCancel);
  }
};

TEST(FrameDialog, CancelDuringWorkWaitsForTheWorkerThenCancels) {
  WorkDialog dialog;
  DialogScript script;
  script.Step([&](wxDialog& d) {
    DialogScript::Press(&d, kFooterOk);
    EXPECT_TRUE(dialog.worker.Running());
    DialogScript::Press(&d, kFooterCancel);
    // Cancel has been pressed, but the dialog must outlive the thread, whose work reads a field of
    // it.
    EXPECT_TRUE(d.IsModal());
    EXPECT_FALSE(d.FindWindow(kFooterOk)->IsEnabled());
    dialog.worker.Tick();  // still running: nothing happens
    EXPECT_TRUE(d.IsModal());
    dialog.release = true;  // the timer ends the dialog once the thread has ended
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  // One report for one piece of work, although Tick was called by hand as well as by the timer.
  EXPECT_EQ(dialog.doneCalls, 1);
}

TEST(FrameDialog, FooterSitsAtTheBottomAndForwardsToTheDialog) {
  WorkDialog dialog;
  DialogScript script;
  script.Step([&](wxDialog& d) {
    wxRect footer = dialog.footer.GetRect();
    // GetBottom names the last pixel inside the rectangle, so the edge itself is one further down.
    EXPECT_EQ(footer.GetBottom() + 1, d.GetClientSize().y);
    EXPECT_EQ(footer.y, d.GetClientSize().y - DluY(&d, 31));
    // FitDialogHeight: window height = row under 201 + 87 (caption and borders included).
    wxRect row = PlaceBelow(&d, 201, 0);
    // At 96 dpi the box spans 80 to 101 and the row under it ends at 122. Adding 87 gives a window
    // height of 209, and taking off 31 for caption and borders leaves a client height of 178.
    EXPECT_EQ(d.GetClientSize().y, row.GetBottom() + 1 + ScaleY(&d, 87) - ScaleY(&d, FrameDialog::kCaptionAndBorders));
    EXPECT_FALSE(d.FindWindow(kFooterButton1)->IsShown());
    EXPECT_FALSE(d.FindWindow(kFooterLink)->IsShown());
    EXPECT_EQ(dialog.header.FindWindow(kHeaderTitle)->GetLabel(), "A title");
    EXPECT_EQ(dialog.header.FindWindow(kHeaderText)->GetLabel(), "A subtitle");
    // Button 1 is still hidden; the press shows that its command reaches the handler bound on the
    // dialog, not on the footer.
    DialogScript::Press(&d, kFooterButton1);
    auto* link = static_cast<TextControl*>(d.FindWindow(kFooterLink));
    // The new label is parsed as markup, and its id attribute is what the dialog's link handler
    // stores.
    link->SetLabel("<a id=\"help\">Help</a>");
    link->ActivateLink(0, true);
    DialogScript::Press(&d, kFooterCancel);  // nothing running: ends at once
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_EQ(dialog.button1Presses, 1);
  EXPECT_EQ(dialog.linkId, u"help");
}

// Relabelled buttons keep a margin to their edges and do not overlap: OK
// and Cancel stay at the right edge, buttons 1 and 2 at the left.
TEST(FrameDialog, FooterButtonsGrowWithTheirLabels) {
  WorkDialog dialog;
  DialogScript script;
  script.Step([&](wxDialog& d) {
    const std::vector<std::pair<int, wxString>> labels = {
        {kFooterOk, "Activate Now"}, {kFooterCancel, "Cancel"},
        {kFooterButton1, "Change User"}, {kFooterButton2, "Add a Norvane"}};
    // Read before the relabelling, to show that growing buttons push leftwards from this edge.
    const int cancelRight = d.FindWindow(kFooterCancel)->GetRect().GetRight();
    // SetLabel is virtual, so the call through wxWindow reaches the footer's own button class,
    // which lays out the whole row again.
    for (const auto& [id, label] : labels) d.FindWindow(id)->SetLabel(label);
    const int margin = DluX(&d, CGenericFooter::kButtonMarginDlu);
    for (const auto& [id, label] : labels) {
      wxWindow* b = d.FindWindow(id);
      // The margin counts on both sides of the label; the next check holds a short label such as
      // Cancel to the least width.
      EXPECT_GE(b->GetSize().x, b->GetTextExtent(label).x + 2 * margin) << label;
      EXPECT_GE(b->GetSize().x, DluX(&d, CGenericFooter::kButtonWidthDlu)) << label;
    }
    const wxRect ok = d.FindWindow(kFooterOk)->GetRect(), cancel = d.FindWindow(kFooterCancel)->GetRect();
    const wxRect one = d.FindWindow(kFooterButton1)->GetRect(), two = d.FindWindow(kFooterButton2)->GetRect();
    EXPECT_EQ(cancel.GetRight(), cancelRight);
    // Together these checks give the order from the left: button 1, button 2, OK, Cancel, with no
    // shared pixel. Buttons 1 and 2 are laid out although they are hidden.
    EXPECT_LT(ok.GetRight(), cancel.x);
    EXPECT_LT(one.GetRight(), two.x);
    EXPECT_LT(two.GetRight(), ok.x);
    EXPECT_EQ(ok.y, cancel.y);
    d.EndModal(wxID_CANCEL);
  });
  dialog.RunModal(nullptr);
}

TEST(FrameDialog, CloseBoxEndsWithCancel) {
  WorkDialog dialog;
  DialogScript script;
  // Close sends the same close event as the close box.
  script.Step([](wxDialog& d) { d.Close(); });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
}

TEST(FrameDialog, CentresOverAShownOwner) {
  wxFrame owner(nullptr, wxID_ANY, "owner", wxPoint(100, 120), wxSize(700, 500));
  owner.Show();
  // The owner must really be on screen before the dialog runs, or the dialog would be centred in
  // the work area instead.
  DialogScript::PumpUntil([&] { return owner.IsShownOnScreen(); });
  WorkDialog dialog;
  DialogScript script;
  script.Step([&](wxDialog& d) {
    wxRect o = owner.GetScreenRect(), r = d.GetScreenRect();
    // Halving odd sizes and placing on whole pixels can move a centre slightly, hence the
    // tolerance of two.
    EXPECT_NEAR(r.x + r.width / 2, o.x + o.width / 2, 2);
    EXPECT_NEAR(r.y + r.height / 2, o.y + o.height / 2, 2);
    d.Close();
  });
  dialog.RunModal(&owner);
  owner.Hide();
}

TEST(FrameDialog, WithoutAShownOwnerCentresInTheWorkArea) {
  wxFrame hidden(nullptr, wxID_ANY, "hidden", wxPoint(0, 0), wxSize(200, 200));
  // The casts give both list entries one type, which the braced list needs. An absent owner and
  // one never shown must give the same place.
  for (wxWindow* owner : {static_cast<wxWindow*>(nullptr), static_cast<wxWindow*>(&hidden)}) {
    WorkDialog dialog;
    DialogScript script;
    script.Step([](wxDialog& d) {
      wxRect area = wxDisplay(0u).GetClientArea(), r = d.GetScreenRect();
      EXPECT_NEAR(r.x + r.width / 2, area.x + area.width / 2, 2);
      EXPECT_NEAR(r.y + r.height / 2, area.y + area.height / 2, 2);
      d.Close();
    });
    dialog.RunModal(owner);
  }
}

TEST(TextControl, ClickAndEnterOnALinkSendTheLinkEvent) {
  auto frame = std::make_unique<wxFrame>(nullptr, wxID_ANY, "owner", wxDefaultPosition, wxSize(400, 200));
  auto* text = new TextControl(frame.get(), 202, "Go to <a href=\"https://x.example\" id=\"page\">the page</a> now",
                               true, false, wxSize(300, 48));
  std::vector<std::pair<std::u16string, bool>> seen;
  frame->Bind(EVT_NR_LINK, [&](LinkEvent& e) {
    EXPECT_EQ(e.GetId(), 202);
    seen.emplace_back(e.Href(), e.ByKeyboard());
  });
  wxRect r = text->LinkRect(0);
  ASSERT_FALSE(r.IsEmpty());
  // The point lies in the link's row but at the left edge of the text.
  EXPECT_EQ(text->LinkAt(wxPoint(1, r.y + 1)), -1);  // "Go" is plain
  // A click is a press and a release on the link; the count below shows that the pair sends one
  // event, not two.
  for (wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
    wxMouseEvent mouse(type);
    mouse.SetPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
    mouse.SetEventObject(text);
    text->ProcessWindowEvent(mouse);
  }
  wxKeyEvent key(wxEVT_KEY_DOWN);
  key.m_keyCode = WXK_RETURN;
  text->ProcessWindowEvent(key);
  // One event from the mouse and one from Enter, in that order; the flag tells them apart.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::u16string(u"https://x.example"), false));
  EXPECT_TRUE(seen[1].second);
}

TEST(MessageBox, OneFunctionAnswersFromAWorkerThread) {
  DialogScript script;
  // The answer is queued before the worker starts, so it is ready whenever the box comes up.
  script.AnswerBox(wxID_YES);
  std::atomic<bool> done{false};
  BoxAnswer answer = BoxAnswer::Cancel;
  std::thread worker([&] {
    answer = ShowMessageBox(nullptr, "Go on?", "Ambrel Security", BoxButtons::YesNo, BoxIcon::Question);
    done = true;
  });
  // The window thread keeps handling events while the worker waits for its answer; join comes only
  // when the worker is done, and makes the plain answer variable readable here.
  DialogScript::PumpUntil([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(answer, BoxAnswer::Yes);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Ambrel Security");
  EXPECT_EQ(script.Boxes()[0].text, "Go on?");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_QUESTION);
}

TEST_F(Dpi, EnlargeFontMultipliesThePixelHeight) {
  SetDpiForTesting(96);
  auto frame = std::make_unique<wxFrame>(nullptr, wxID_ANY, "owner");
  frame->SetFont(wxFont(wxFontInfo(12)));  // 16 pixels
  EnlargeFont(frame.get(), 1.5);        // 24 pixels
  // 12 points at 96 dpi are 12 * 96 / 72 = 16 pixels; 1.5 times that is 24 pixels, or 18 points.
  EXPECT_NEAR(frame->GetFont().GetFractionalPointSize(), 18.0, 0.01);
}

}  // namespace
}  // namespace Norvane
