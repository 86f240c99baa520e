// The dialog frame: a modal dialog on the empty template (3123) whose
// controls are created in code at scaled sizes and stacked with PlaceBelow,
// the picture control, and the helpers every dialog's layout code uses.
#pragma once
#include <wx/dialog.h>
#include <wx/statbmp.h>

#include <string>

namespace Norvane {

// The end values a launcher receives, as the Windows dialogs gave them.
inline constexpr int kResultFailed = -1;  // the dialog could not be created
inline constexpr int kResultOk = 1;
inline constexpr int kResultCancel = 2;

// Kinds of CreateScaledControl.
enum ControlKind : int {
  kStaticText = 0,
  kEdit = 1,
  kComboBox = 2,        // editable text with a drop-down list
  kDropDownList = 3,    // choice from a drop-down list
  kLink = 4,
  kPicture = 5,
  kProgress = 6,
  kButton = 7,
};

// extraStyle values.
inline constexpr long kPasswordStyle = 0x20;   // an edit that hides its text
inline constexpr long kRightAlignStyle = 0x02;  // a link whose lines end at the right

class FrameDialog : public wxDialog {
 public:
  FrameDialog() = default;

  // Creates the window on the empty template (283 x 70 dialog units, white,
  // caption and close box), calls Initialise, centres it over the owner and
  // runs it modally. Returns the value EndDialog gave (Escape and the close
  // box give kResultCancel), or kResultFailed.
  int RunModal(wxWindow* owner);

  // Ends the modal run with `result` (kResultOk, kResultCancel or a
  // dialog's own value).
  void EndDialog(int result);

  // Sets the window height as the Windows dialogs measured it: with their
  // caption and borders (kCaptionAndBorders pixels at 96 dpi).
  void SetWindowHeight(int height);

  // Centres the dialog over its owner, kept inside the owner's work area;
  // over the nearest work area when the owner is absent, hidden or
  // minimised.
  void CentreOverOwner();

  static constexpr int kCaptionAndBorders = 31;

 protected:
  // Creates the dialog's controls, children and first step.
  virtual void Initialise() = 0;

 private:
  void OnButton(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
};

// The picture control (kind 5): shows a picture scaled to the control.
class PictureControl : public wxStaticBitmap {
 public:
  PictureControl(wxWindow* parent, int id, const wxSize& size);
  // Shows picture `pictureId` (pictures.h) at `size` (96-dpi pixels,
  // scaled); the control takes that size.
  void ShowPicture(int pictureId, wxSize size);
  // The same at a size in screen pixels.
  void ShowPicturePixels(int pictureId, wxSize pixels);
  int Picture() const { return picture_; }

 private:
  int picture_ = 0;
};

// Creates one hidden child of `dialog` at its origin, sized ScaleX(width) x
// ScaleY(height), with id `id` and the dialog's font. Nothing (nullptr) when
// a child with that id exists already or the kind is unknown.
wxWindow* CreateScaledControl(wxWindow* dialog, int id, int kind, const wxString& text,
                              long extraStyle, int width, int height);

// The direct child of `dialog` with id `id`, or nullptr.
wxWindow* FindChild(const wxWindow* dialog, int id);

// The row under control `id`: its left and right, top = its bottom +
// ScaleY(gap), height ScaleY(21). In the dialog's client coordinates.
wxRect PlaceBelow(const wxWindow* dialog, int id, int gap);

// Moves control `id` to (x, y) (pixels, already scaled) and shows it.
void ShowAt(wxWindow* dialog, int id, int x, int y);

// Window height = bottom of PlaceBelow(lastId, 0) + ScaleY(87), then the
// footer docked again.
void FitDialogHeight(FrameDialog* dialog, int lastId);

}  // namespace Norvane
