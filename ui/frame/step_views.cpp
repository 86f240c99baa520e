/*
 * Lays out the views of a step dialog as a column and serves the text boxes and progress bar in
 * them. StepColumn remembers the control placed last and puts the next one under it, so the order
 * of the calls is the order on the screen. FocusWithLabel then shifts controls from where they
 * stand, so a second call on the same layout would shift them again.
 */
#include "ui/frame/step_views.h"

#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/frame/frame_dialog.h"
#include "ui/frame/headers.h"
#include "ui/frame/scaling.h"

namespace Norvane {

wxTextCtrl* CreateEditBox(wxWindow* dialog, int id, const wxString& cue, int limit, int width, int height,
                          long style) {
  auto* box = static_cast<wxTextCtrl*>(CreateScaledControl(dialog, id, kEdit, "", style, width, height));
  if (!cue.empty()) box->SetHint(cue);
  if (limit > 0) box->SetMaxLength(limit);
  return box;
}

void ClearBox(wxWindow* dialog, int id) {
  if (auto* box = dynamic_cast<wxTextEntry*>(FindChild(dialog, id))) box->ChangeValue(wxString());
}

void HideChildren(wxWindow* dialog, int firstId, int lastId) {
  for (int id = firstId; id <= lastId; ++id) {
    if (wxWindow* control = FindChild(dialog, id)) control->Hide();
  }
}

void AdvanceProgress(wxWindow* dialog, int gaugeId, int step, int range) {
  if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(dialog, gaugeId))) {
    const int next = gauge->GetValue() + step;
    // With step 30 and range 100 the bar shows 30, 60, 90 and then 0, since 120 is past the range;
    // a value equal to the range is still shown.
    gauge->SetValue(next > range ? 0 : next);
  }
}

namespace {
constexpr char kFocusLabelName[] = "focus-label";
constexpr int kFocusLabelGap = 2;
}  // namespace

wxWindow* FocusLabel(const wxWindow* dialog) {
  // The label has no fixed id, so its window name identifies it among the dialog's children.
  for (wxWindow* child : dialog->GetChildren()) {
    if (child->GetName() == kFocusLabelName) return child;
  }
  return nullptr;
}

int FocusWithLabel(wxWindow* dialog, int boxId) {
  wxWindow* label = FocusLabel(dialog);
  // Hidden before the early returns, so that a view without the box or a cue does not keep the
  // label of the view before.
  if (label) label->Hide();
  wxWindow* control = FindChild(dialog, boxId);
  if (!control) return 0;
  control->SetFocus();
  auto* box = dynamic_cast<wxTextEntry*>(control);
  const wxString cue = box ? box->GetHint() : wxString();
  if (cue.empty()) return 0;
  if (!label) {
    label = new wxStaticText(dialog, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, kFocusLabelName);
    label->SetFont(dialog->GetFont());
    label->Hide();
  }
  label->SetLabel(cue);
  const wxRect at = control->GetRect();
  label->SetSize(at.x, at.y, at.width, label->GetBestSize().y);
  // With a label 17 high at 96 dpi the shift is 19: a box at y = 100 moves to 119 and the label
  // takes its old place. Controls level with the box move too.
  const int shift = label->GetSize().y + ScaleY(dialog, kFocusLabelGap);
  for (wxWindow* child : dialog->GetChildren()) {
    if (child == label || !child->IsShown() || child->GetPosition().y < at.y) continue;
    if (dynamic_cast<wxStaticBitmap*>(child) || dynamic_cast<CGenericFooter*>(child) ||
        dynamic_cast<CGenericHeader*>(child) || dynamic_cast<CHalverinHeader*>(child))
      continue;
    child->Move(child->GetPosition().x, child->GetPosition().y + shift);
  }
  label->Show();
  return shift;
}

StepColumn::StepColumn(FrameDialog* dialog, wxWindow* heading, int left, int top, int rowGap)
    : dialog_(dialog), heading_(heading), left_(left), top_(top), rowGap_(rowGap) {
  if (heading_) heading_->Hide();
}

void StepColumn::SetHeading(const wxString& text) {
  if (heading_) heading_->SetLabel(text);
}

void StepColumn::Place(int id, int gap) {
  // 0 means nothing is placed yet, so no control may have the id 0. The first control ignores the
  // gap.
  if (last_ == 0) {
    ShowAt(dialog_, id, left_, top_);
  } else {
    const wxRect row = PlaceBelow(dialog_, last_, gap);
    ShowAt(dialog_, id, row.x, row.y);
  }
  last_ = id;
}

void StepColumn::PlaceAt(int id, int x, int y) {
  ShowAt(dialog_, id, x, y);
  last_ = id;
}

void StepColumn::PlaceAtLeft(int id, int above) {
  // Only y comes from the row above. Returning to left_ matters after PlaceBeside, whose control
  // stands further right.
  ShowAt(dialog_, id, left_, PlaceBelow(dialog_, above, rowGap_).y);
  last_ = id;
}

void StepColumn::PlaceBeside(int id, int neighbour, int offset) {
  // Without the neighbour the rectangle stays at 0, 0 and the control lands at the top of the
  // dialog.
  wxRect at;
  if (wxWindow* control = FindChild(dialog_, neighbour)) at = control->GetRect();
  ShowAt(dialog_, id, at.x + ScaleX(dialog_, offset), at.y);
  last_ = id;
}

void StepColumn::Finish(bool fit) {
  // The height follows the control placed last, not the lowest one, so the bottom control has to
  // be placed last.
  if (fit && last_ != 0) FitDialogHeight(dialog_, last_);
  if (heading_) heading_->Show();
}

}  // namespace Norvane
