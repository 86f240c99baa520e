// The three steps of the personalisation wizard: the new PIN, up to three
// security questions with their answers, and the holder's name and
// contact texts. Each step is a modal dialog of its own; the flow chains
// them by their end codes (kEndForward, kEndBackward, kEndCancel), keeps
// them for the whole wizard and reads the controls after "Finish". The
// steps never touch the token. PINs and answers are emptied when a step
// goes.
#pragma once
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <array>

#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

// Step 1.
class PersonalizePin : public AdminLayout {
 public:
  PersonalizePin(wxWindow* parent, const wxString& title);

  wxStaticText* intro_;
  wxStaticText* pinStatus_;
  wxTextCtrl* enterPin_;
  wxTextCtrl* verifyPin_;
  wxButton* cancel_;
  wxButton* next_;

  virtual void OnPinText(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnPinMaxLen(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnNext(wxCommandEvent& event) { SkipEvent(event); }
};

class wxPersonalizePin : public PersonalizePin {
 public:
  explicit wxPersonalizePin(wxWindow* parent);
  ~wxPersonalizePin() override;

  void OnPinText(wxCommandEvent& event) override;
  // The fields' refusal beyond 64 characters shows nothing.
  void OnPinMaxLen(wxCommandEvent&) override {}
  void OnNext(wxCommandEvent& event) override;
};

// Step 2. Each answer is typed into a password field; "Show answers" puts
// a plain twin with the same text in its place. The password fields always
// hold the answers (the flow reads them); the twins follow them.
class PersonalizePq : public AdminLayout {
 public:
  static constexpr int kQuestions = 3;
  PersonalizePq(wxWindow* parent, const wxString& title);

  wxStaticText* intro_;
  std::array<wxComboBox*, kQuestions> questions_;
  std::array<wxTextCtrl*, kQuestions> answers_;
  std::array<wxTextCtrl*, kQuestions> shownAnswers_;
  wxCheckBox* showAnswers_;
  wxButton* back_;
  wxButton* next_;

  virtual void OnAnswerText(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnBackButton(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnNext(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnShowAnswers(wxCommandEvent& event) { SkipEvent(event); }
};

// The list entry that chooses no question.
inline constexpr char kNoQuestion[] = "Please select a question (optional)";
// The eight questions offered in each of the three boxes.
const std::array<const char*, 8>& QuestionSet(int question);

class wxPersonalizePq : public PersonalizePq {
 public:
  explicit wxPersonalizePq(wxWindow* parent);
  ~wxPersonalizePq() override;

  void OnAnswerText(wxCommandEvent& event) override;
  void OnBackButton(wxCommandEvent& event) override;
  void OnNext(wxCommandEvent& event) override;
  void OnShowAnswers(wxCommandEvent& event) override;

  // Cuts a question of one's own back to 128 characters, without a
  // second text event, keeping the insertion point; done as soon as the
  // change has settled.
  static void LimitQuestionText(wxComboBox& question);

 private:
  // The field of answer n the holder sees now.
  wxTextCtrl* VisibleAnswer(int n) const;
};

// Step 3.
class PersonalizeDesc : public AdminLayout {
 public:
  PersonalizeDesc(wxWindow* parent, const wxString& title);

  wxStaticText* intro_;
  wxTextCtrl* fullName_;
  wxTextCtrl* email_;
  wxTextCtrl* phone_;
  wxButton* back_;
  wxButton* finish_;

  virtual void OnDescText(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnBackButton(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnNextButton(wxCommandEvent& event) { SkipEvent(event); }
};

class wxPersonalizeDesc : public PersonalizeDesc {
 public:
  explicit wxPersonalizeDesc(wxWindow* parent);

  void OnDescText(wxCommandEvent& event) override;
  void OnBackButton(wxCommandEvent& event) override;
  void OnNextButton(wxCommandEvent& event) override;
};

}  // namespace Norvane
