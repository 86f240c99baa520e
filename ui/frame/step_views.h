// What the dialogs made of steps share: one column of controls shown
// under each other beside the step picture, the banner text heading each
// view, the text boxes, and the progress bar a worker's ticks move.
#pragma once
#include <wx/string.h>

class wxTextCtrl;
class wxWindow;

namespace Norvane {

class FrameDialog;

// A text box of width x height (unscaled) with a cue and, when limit > 0,
// a length limit. Hidden, like every control CreateScaledControl makes.
wxTextCtrl* CreateEditBox(wxWindow* dialog, int id, const wxString& cue, int limit, int width, int height,
                          long style = 0);
// Empties text box `id` without a change event.
void ClearBox(wxWindow* dialog, int id);
// Hides every child firstId..lastId that exists.
void HideChildren(wxWindow* dialog, int firstId, int lastId);
// One worker tick: the bar moves a step, past its range from the start.
void AdvanceProgress(wxWindow* dialog, int gaugeId, int step, int range);

// GTK hides a box's cue while the box has the focus, so the box a view
// focuses first would show nothing of its meaning: the box takes the focus
// and its cue is shown as a label above it, in the box's place; the box and
// every control shown below it (but pictures, headers and footer) move down
// by the label's height. Without a cue on `boxId` the label is hidden.
// Returns how far (pixels) the controls moved. Call it once per view, after
// the view's controls are placed.
int FocusWithLabel(wxWindow* dialog, int boxId);
// The label FocusWithLabel shows, or nullptr before it has been made.
wxWindow* FocusLabel(const wxWindow* dialog);

// The controls of one view: the first at the column's top, each next under
// the one before. The heading (the banner's text) stays hidden until
// Finish, so that a view is never seen half laid out under it.
class StepColumn {
 public:
  // left and top are scaled already; gaps are unscaled. `heading` may be null.
  StepColumn(FrameDialog* dialog, wxWindow* heading, int left, int top, int rowGap);
  StepColumn(const StepColumn&) = delete;
  StepColumn& operator=(const StepColumn&) = delete;

  void SetHeading(const wxString& text);
  void Place(int id) { Place(id, rowGap_); }
  void Place(int id, int gap);
  // At (x, y) (scaled); the next goes under it.
  void PlaceAt(int id, int x, int y);
  // The row under `above`, at the column's left edge.
  void PlaceAtLeft(int id, int above);
  // On the row of `neighbour`, offset (unscaled) right of its left edge.
  void PlaceBeside(int id, int neighbour, int offset);
  // The window fitted to the last control when `fit`, then the heading shown.
  void Finish(bool fit);

  int left() const { return left_; }
  int top() const { return top_; }
  int last() const { return last_; }

 private:
  FrameDialog* dialog_;
  wxWindow* heading_;
  int left_;
  int top_;
  int rowGap_;
  int last_ = 0;
};

}  // namespace Norvane
