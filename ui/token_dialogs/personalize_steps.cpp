/*
 * Collects what personalizing a token needs on three pages: the PIN, up to three personal
 * questions with answers, and the details of the user. Each page has a layout class that builds
 * and connects the controls and a derived class that overrides the handlers. Text events decide
 * whether the forward button is enabled, and pressing it on the first two pages runs a last check
 * before the dialog ends with kEndForward. Nothing here writes to a token; the entries simply stay
 * in the controls.
 */
#include "ui/token_dialogs/personalize_steps.h"

#include <wx/sizer.h>

#include <algorithm>

#include "core/token/codec/text.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/frame/message_box.h"
#include "ui/token_dialogs/pin_rules.h"

namespace Norvane {
namespace {

constexpr int kFieldWidth = 250;
constexpr int kQuestionWidth = 275;
constexpr int kAnswerLength = 64;
constexpr int kDescLength = 64;
constexpr int kContactLength = 128;
constexpr int kAnswerMinCharacters = 4;

// In device-independent pixels: scaling needs a window, so each page passes it through FromDIP in
// its constructor.
const wxSize kStepMinSize(400, 280);

// One list for each question position. No text appears in two lists, so the same offered question
// cannot be picked twice. A list with fewer than eight texts would end in null pointers, which the
// loops over it would hand to wx.
constexpr std::array<const char*, 8> kQuestionSets[PersonalizePq::kQuestions] = {
    {"With what company did you hold your first job?", "What is your oldest sibling's middle name?",
     "In what city was your mother born?", "What was the nickname of your grandfather?",
     "In what city were you living at age 16?", "In what city were you born?",
     "What was your favorite subject in school?", "What street did your high school best friend live on?"},
    {"What was your high school mascot?", "How old were you at your wedding?",
     "What year did you graduate from high school?", "In what city was your father born?",
     "What is your paternal grandmother's first name?", "What was the first name of your first manager?",
     "What was the first live concert you attended?", "In what city did you honeymoon?"},
    {"What was your favorite restaurant in college?", "What was the name of your first pet?",
     "Name of the first company you worked for?", "In what city were you married?",
     "What is your paternal grandfather's first name?", "What is the first name of your first child?",
     "What is the name of your first employer?", "What is the first name of your first niece/nephew?"},
};

wxStaticText* GridLabel(wxWindow* parent, wxFlexGridSizer* grid, const wxString& text) {
  auto* label = new wxStaticText(parent, wxID_ANY, text);
  grid->Add(label, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  return label;
}

// Labels keep their natural width in the first column, while the second takes up the spare width.
wxFlexGridSizer* FieldGrid(int rows) {
  auto* grid = new wxFlexGridSizer(rows, 2, 0, 0);
  grid->AddGrowableCol(1);
  grid->SetFlexibleDirection(wxBOTH);
  return grid;
}

wxTextCtrl* Field(wxWindow* parent, int width, int maxLength, long style = 0) {
  auto* field = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition,
                               parent->FromDIP(wxSize(width, -1)), style);
  field->SetMaxLength(maxLength);  // wx sends the maximum-length event only with it
  return field;
}

// The combo box can be edited, so an emptied text means no question just as the kNoQuestion entry
// does. A question the user typed counts as chosen.
bool QuestionChosen(const wxComboBox& question) {
  const wxString text = question.GetValue();
  return !text.empty() && text != kNoQuestion;
}

}  // namespace

// question must be from 0 to 2, as it indexes the table directly. The reference is to static data
// and stays valid.
const std::array<const char*, 8>& QuestionSet(int question) { return kQuestionSets[question]; }

// --- Step 1 ---

PersonalizePin::PersonalizePin(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(kStepMinSize));
  intro_ = new wxStaticText(
      this, wxID_ANY,
      "Please specify the PIN that will be required when using this token.\n\nThe PIN can be up to eight "
      "characters long and can consist of\nnumbers, letters, and other special characters. Try to make your\nPIN "
      "as long as possible and use a variety of character types.\n\nWARNING: Without a registered Master or "
      "GrandMaster, data\nlocked by this token may be lost if the PIN is ever forgotten.");
  main->Add(intro_, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP | wxBOTTOM | wxLEFT | wxRIGHT, FromDIP(15));
  main->AddStretchSpacer();
  auto* grid = FieldGrid(3);
  GridLabel(this, grid, "Status:");
  pinStatus_ = new wxStaticText(this, wxID_ANY, PinVerdictText(PinVerdict::Missing), wxDefaultPosition,
                                FromDIP(wxSize(kFieldWidth, -1)));
  grid->Add(pinStatus_, 0, wxEXPAND | wxALL, 5);
  GridLabel(this, grid, "Enter PIN:");
  enterPin_ = Field(this, kFieldWidth, kPinFieldLength, wxTE_PASSWORD);
  enterPin_->SetToolTip("Enter your new USB token PIN");
  grid->Add(enterPin_, 0, wxEXPAND | wxALL, 5);
  GridLabel(this, grid, "Verify PIN:");
  verifyPin_ = Field(this, kFieldWidth, kPinFieldLength, wxTE_PASSWORD);
  verifyPin_->SetToolTip("Verify your new USB token PIN");
  grid->Add(verifyPin_, 0, wxEXPAND | wxALL, 5);
  main->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  main->AddStretchSpacer();
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  cancel_ = new wxButton(this, wxID_CANCEL, "Cancel");
  buttons->Add(cancel_, 0, wxRIGHT, 5);
  next_ = new wxButton(this, wxID_ANY, "Next >");
  next_->SetDefault();
  // No text event has come yet, so the button is switched off by hand to match the empty fields.
  next_->Disable();
  buttons->Add(next_);
  main->Add(buttons, 0, wxEXPAND | wxALL, 10);
  SetMainSizer(main);

  ConnectEvent(enterPin_, wxEVT_TEXT, &PersonalizePin::OnPinText);
  ConnectEvent(enterPin_, wxEVT_TEXT_MAXLEN, &PersonalizePin::OnPinMaxLen);
  ConnectEvent(verifyPin_, wxEVT_TEXT, &PersonalizePin::OnPinText);
  ConnectEvent(verifyPin_, wxEVT_TEXT_MAXLEN, &PersonalizePin::OnPinMaxLen);
  ConnectEvent(next_, wxEVT_BUTTON, &PersonalizePin::OnNext);
}

wxPersonalizePin::wxPersonalizePin(wxWindow* parent)
    : PersonalizePin(parent, "Personalize USB token (Step 1 of 3)") {
  // The tooltips are read back from the controls and reworded, so their text is written down only
  // once, in the layout.
  for (wxTextCtrl* field : {enterPin_, verifyPin_})
    field->SetToolTip(wxString::FromUTF8(ApplyTokenWording(field->GetToolTipText().utf8_string())));
  FinishLogicLayout({intro_});
}

wxPersonalizePin::~wxPersonalizePin() {
  // The fields still exist here, since wx destroys child windows later, in the base class.
  // ChangeValue sends no text event, so OnPinText is not run by the clearing.
  for (wxTextCtrl* field : {enterPin_, verifyPin_}) field->ChangeValue(wxEmptyString);
}

// Runs for a change in either field, as both can alter the verdict. Only the verdict switches
// Next; the separate length test affects just the status text.
void wxPersonalizePin::OnPinText(wxCommandEvent&) {
  const wxString pin = enterPin_->GetValue();
  const PinVerdict verdict = PersonalizePinVerdict(pin, verifyPin_->GetValue());
  next_->Enable(verdict == PinVerdict::Valid);
  // Next refuses a long PIN when pressed; the status says so at once.
  pinStatus_->SetLabel(PinVerdictText(PinTooLong(pin) ? PinVerdict::TooLong : verdict));
}

void wxPersonalizePin::OnNext(wxCommandEvent&) {
  if (!PinTooLong(enterPin_->GetValue())) {
    EndModal(kEndForward);
    return;
  }
  (void)ShowMessageBox(this, PinVerdictText(PinVerdict::TooLong), "PIN Too Long", BoxButtons::Ok, BoxIcon::Warning);
  // With the old PIN selected, the next key typed replaces it.
  enterPin_->SelectAll();
  enterPin_->SetFocus();
}

// --- Step 2 ---

PersonalizePq::PersonalizePq(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  static constexpr const char* kOrdinals[kQuestions] = {"first", "second", "third"};
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(kStepMinSize));
  intro_ = new wxStaticText(this, wxID_ANY, "Please choose one or more personal questions to save on this token.");
  main->Add(intro_, 0, wxALL, 10);
  main->AddStretchSpacer();
  // A question and its answer take one row each, so three of them make six rows, and the check box
  // takes the seventh.
  auto* grid = FieldGrid(kQuestions * 2 + 1);
  for (int n = 0; n < kQuestions; ++n) {
    const wxString number = wxString::Format("%d", n + 1);
    GridLabel(this, grid, "Question " + number + ":");
    wxArrayString choices;
    choices.Add(kNoQuestion);
    for (const char* question : kQuestionSets[n]) choices.Add(question);
    questions_[n] = new wxComboBox(this, wxID_ANY, kNoQuestion, wxDefaultPosition,
                                   FromDIP(wxSize(kQuestionWidth, -1)), choices, wxCB_DROPDOWN);
    questions_[n]->SetToolTip(wxString::Format("Choose your %s personal question", kOrdinals[n]));
    // Wide enough for every offered question; one of one's own scrolls.
    int widest = 0;
    // Text extents are already in pixels, so only the constants are scaled. At normal scaling, a
    // widest question of 300 gives 300 + 60 = 360, while one of 200 gives 260 and the minimum of
    // 275 applies.
    for (const char* question : kQuestionSets[n]) widest = std::max(widest, questions_[n]->GetTextExtent(question).x);
    const wxSize best = questions_[n]->GetBestSize();
    questions_[n]->SetMinSize(wxSize(std::max(FromDIP(kQuestionWidth), widest + FromDIP(60)), best.y));
    grid->Add(questions_[n], 0, wxEXPAND | wxALL, 5);

    GridLabel(this, grid, "Answer " + number + ":");
    // Each answer has two fields in the same cell, one masked and one readable, with only one of
    // them shown. Showing the answers swaps the two instead of changing the style of a live
    // control.
    auto* twins = new wxBoxSizer(wxHORIZONTAL);
    answers_[n] = Field(this, kQuestionWidth, kAnswerLength, wxTE_PASSWORD);
    shownAnswers_[n] = Field(this, kQuestionWidth, kAnswerLength);
    for (wxTextCtrl* field : {answers_[n], shownAnswers_[n]}) {
      field->SetToolTip(wxString::Format("Answer your %s personal question", kOrdinals[n]));
      // An answer needs a question first; OnAnswerText enables both fields once one is chosen.
      field->Disable();
      twins->Add(field, 1, wxEXPAND);
    }
    // A sizer gives no room to a hidden item, so the masked field fills the cell alone.
    shownAnswers_[n]->Hide();
    grid->Add(twins, 0, wxEXPAND | wxALL, 5);
  }
  // Takes the place of a label, which puts the check box in the column of the answers.
  grid->AddSpacer(0);
  showAnswers_ = new wxCheckBox(this, wxID_ANY, "Show answers");
  grid->Add(showAnswers_, 0, wxALL, 5);
  main->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  main->AddStretchSpacer();
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  back_ = new wxButton(this, wxID_ANY, "< Back");
  buttons->Add(back_, 0, wxRIGHT, 5);
  next_ = new wxButton(this, wxID_ANY, "Next >");
  // Stays enabled, unlike the forward buttons of the other two pages, because the questions are
  // optional.
  next_->SetDefault();
  buttons->Add(next_);
  main->Add(buttons, 0, wxEXPAND | wxALL, 10);
  SetMainSizer(main);

  // Questions and both answer fields share one handler, since a change in any of them can affect
  // which answers are enabled and whether Next is.
  for (int n = 0; n < kQuestions; ++n) ConnectEvent(questions_[n], wxEVT_TEXT, &PersonalizePq::OnAnswerText);
  for (int n = 0; n < kQuestions; ++n) {
    ConnectEvent(answers_[n], wxEVT_TEXT, &PersonalizePq::OnAnswerText);
    ConnectEvent(shownAnswers_[n], wxEVT_TEXT, &PersonalizePq::OnAnswerText);
  }
  ConnectEvent(back_, wxEVT_BUTTON, &PersonalizePq::OnBackButton);
  ConnectEvent(next_, wxEVT_BUTTON, &PersonalizePq::OnNext);
  ConnectEvent(showAnswers_, wxEVT_CHECKBOX, &PersonalizePq::OnShowAnswers);
}

wxPersonalizePq::wxPersonalizePq(wxWindow* parent) : PersonalizePq(parent, "Personalize USB token (Step 2 of 3)") {
  FinishLogicLayout({intro_});
}

wxPersonalizePq::~wxPersonalizePq() {
  // Both fields hold a copy of the answer, so both are emptied.
  for (int n = 0; n < kQuestions; ++n) {
    answers_[n]->ChangeValue(wxEmptyString);
    shownAnswers_[n]->ChangeValue(wxEmptyString);
  }
}

wxTextCtrl* wxPersonalizePq::VisibleAnswer(int n) const {
  return showAnswers_->IsChecked() ? shownAnswers_[n] : answers_[n];
}

void wxPersonalizePq::LimitQuestionText(wxComboBox& question) {
  // A quick test that avoids queuing a call for texts within the limit. The queued call judges the
  // text again, because it may have changed by then.
  if (question.GetValue().length() <= kQuestionMaxCharacters) return;
  // GTK reports the change before it moves the insertion point past what
  // was typed or pasted, and moves it afterwards: cut once it has.
  question.CallAfter([&question] {
    const auto limited = LimitQuestion(question.GetValue(), question.GetInsertionPoint());
    if (!limited) return;
    // ChangeValue sends no text event, so the cut does not start OnAnswerText again. The insertion
    // point is set afterwards because replacing the text moves it.
    question.ChangeValue(limited->text);
    question.SetInsertionPoint(limited->insertionPoint);
  });
}

void wxPersonalizePq::OnAnswerText(wxCommandEvent& event) {
  // The twin that was typed into passes its text to the other.
  for (int n = 0; n < kQuestions; ++n) {
    // SetValue would send a text event from the other field and run this handler again;
    // ChangeValue does not. After this loop the pairs match, so the rest can read answers_ alone.
    if (event.GetEventObject() == answers_[n]) shownAnswers_[n]->ChangeValue(answers_[n]->GetValue());
    if (event.GetEventObject() == shownAnswers_[n]) answers_[n]->ChangeValue(shownAnswers_[n]->GetValue());
  }
  for (wxComboBox* question : questions_) LimitQuestionText(*question);

  std::array<bool, kQuestions> chosen{};
  std::array<size_t, kQuestions> answerLength{};
  for (int n = 0; n < kQuestions; ++n) {
    chosen[n] = QuestionChosen(*questions_[n]);
    answers_[n]->Enable(chosen[n]);
    shownAnswers_[n]->Enable(chosen[n]);
    answerLength[n] = answers_[n]->GetValue().length();
  }
  for (int n = 0; n < kQuestions; ++n) {
    // Taking a question back drops its answer, so no answer is left without a question. The
    // lengths noted above stay usable, as they are looked at only for chosen questions.
    if (!chosen[n] && !answers_[n]->IsEmpty()) {
      answers_[n]->ChangeValue(wxEmptyString);
      shownAnswers_[n]->ChangeValue(wxEmptyString);
    }
  }
  for (int n = 0; n < kQuestions; ++n) {
    // Leaves before Next is judged, so the button stays off until a later change finds the answers
    // free of such characters.
    if (HasNonAscii(answers_[n]->GetValue())) {
      (void)ShowMessageBox(this, "The answer cannot contain Unicode characters. Please try again.", "Invalid Answer",
                           BoxButtons::Ok, BoxIcon::Warning);
      next_->Disable();
      return;
    }
  }
  // If question 1 is answered and question 2 is chosen but blank, anyChosen is true and answered
  // false, so Next is off. With no question chosen the button reads Skip and is on.
  bool anyChosen = false, answered = true;
  for (int n = 0; n < kQuestions; ++n) {
    anyChosen = anyChosen || chosen[n];
    if (chosen[n] && answerLength[n] == 0) answered = false;
  }
  next_->SetLabel(anyChosen ? "Next >" : "Skip >");
  next_->Enable(!anyChosen || answered);
}

// The namespace has to be named, because inside the class OnBackButton alone finds this method and
// not the shared function.
void wxPersonalizePq::OnBackButton(wxCommandEvent&) { Norvane::OnBackButton(*this); }

void wxPersonalizePq::OnNext(wxCommandEvent&) {
  for (int n = 0; n < kQuestions; ++n) {
    const size_t length = answers_[n]->GetValue().length();
    // Checked on pressing Next because a short answer is normal while it is being typed. Three
    // characters are stopped and four pass. Length 0 passes too, as it belongs to a question that
    // was not chosen.
    if (length > 0 && length < kAnswerMinCharacters) {
      (void)ShowMessageBox(this, "Personal question answers must be at least four characters long.",
                           "Answer is Too Short", BoxButtons::Ok, BoxIcon::Warning);
      // Off until the next change, when OnAnswerText judges it again; the focus goes to the answer
      // that has to grow.
      next_->Disable();
      VisibleAnswer(n)->SetFocus();
      return;
    }
  }
  EndModal(kEndForward);
}

void wxPersonalizePq::OnShowAnswers(wxCommandEvent&) {
  const bool show = showAnswers_->IsChecked();
  for (int n = 0; n < kQuestions; ++n) {
    // Asked before the swap, because a control that gets hidden loses the focus. Handing it to the
    // other field lets the user go on typing.
    const bool hadFocus = FindFocus() == answers_[n] || FindFocus() == shownAnswers_[n];
    answers_[n]->Show(!show);
    shownAnswers_[n]->Show(show);
    if (hadFocus) VisibleAnswer(n)->SetFocus();
  }
  // The newly shown fields had no room while hidden, so the sizers must run again.
  Layout();
}

// --- Step 3 ---

PersonalizeDesc::PersonalizeDesc(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(kStepMinSize));
  main->AddStretchSpacer();
  intro_ = new wxStaticText(this, wxID_ANY,
                            "Please provide basic user information for this token.\n\nThis information should "
                            "describe the person who will be using the\ntoken. It will be used to help recover or "
                            "disable this token if it is\never lost or stolen.");
  main->Add(intro_, 0, wxTOP | wxLEFT | wxRIGHT, 10);
  main->AddStretchSpacer();
  auto* grid = FieldGrid(3);
  GridLabel(this, grid, "Full Name:");
  fullName_ = Field(this, kFieldWidth, kDescLength);
  grid->Add(fullName_, 0, wxEXPAND | wxALL, 5);
  GridLabel(this, grid, "Email Address:");
  email_ = Field(this, kFieldWidth, kContactLength);
  grid->Add(email_, 0, wxEXPAND | wxALL, 5);
  GridLabel(this, grid, "Phone Number:");
  phone_ = Field(this, kFieldWidth, kContactLength);
  grid->Add(phone_, 0, wxEXPAND | wxALL, 5);
  main->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  main->AddStretchSpacer();
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  back_ = new wxButton(this, wxID_ANY, "< Back");
  buttons->Add(back_, 0, wxRIGHT, 5);
  finish_ = new wxButton(this, wxID_ANY, "Finish");
  finish_->SetDefault();
  // An empty name is the starting state, and Finish needs a name.
  finish_->Disable();
  buttons->Add(finish_);
  main->Add(buttons, 0, wxEXPAND | wxALL, 10);
  SetMainSizer(main);

  // Only the name is watched. Email and phone may stay empty, so changes to them have no effect on
  // Finish.
  ConnectEvent(fullName_, wxEVT_TEXT, &PersonalizeDesc::OnDescText);
  ConnectEvent(back_, wxEVT_BUTTON, &PersonalizeDesc::OnBackButton);
  ConnectEvent(finish_, wxEVT_BUTTON, &PersonalizeDesc::OnNextButton);
}

wxPersonalizeDesc::wxPersonalizeDesc(wxWindow* parent)
    : PersonalizeDesc(parent, "Personalize USB token (Step 3 of 3)") {
  FinishLogicLayout({intro_});
}

void wxPersonalizeDesc::OnDescText(wxCommandEvent&) { finish_->Enable(!fullName_->IsEmpty()); }
void wxPersonalizeDesc::OnBackButton(wxCommandEvent&) { Norvane::OnBackButton(*this); }
// Finish makes no checks of its own, since it can be pressed only while the name is filled in, and
// leaves ending the page to the shared function.
void wxPersonalizeDesc::OnNextButton(wxCommandEvent&) { Norvane::OnNextButton(*this); }

}  // namespace Norvane
