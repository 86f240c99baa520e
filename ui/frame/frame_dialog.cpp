/*
 * Runs the modal dialogs and gives them helpers to create, find and place controls at scaled
 * sizes. RunModal creates the window, binds the button and close handlers, calls Initialise,
 * centres the result and enters the modal loop; EndDialog leaves that loop with the result.
 * Controls from CreateScaledControl start hidden at the origin. PlaceBelow works out positions
 * from controls already placed, ShowAt moves and reveals them, and FitDialogHeight sizes the
 * dialog to the last one.
 */
#include "ui/frame/frame_dialog.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "ui/frame/headers.h"
#include "ui/frame/pictures.h"
#include "ui/frame/scaling.h"
#include "ui/frame/text_control.h"

namespace Norvane {
namespace {

// The template's client size in dialog units.
constexpr int kTemplateWidth = 283;
constexpr int kTemplateHeight = 70;
// The dialog font: 8 points, as the Windows dialogs were laid out for.
constexpr int kDialogFontPoints = 8;
// Height of the row PlaceBelow returns, before scaling.
constexpr int kRowHeight = 21;
// Added under that row by FitDialogHeight: 21 + 87 = 108 units below the last control, from which
// SetWindowHeight takes the caption and borders.
constexpr int kFitMargin = 87;

// Translates the wx ids for OK and Cancel; other values, including results given to EndDialog,
// pass through unchanged.
int MapResult(int id) {
  if (id == wxID_OK) return kResultOk;
  if (id == wxID_CANCEL) return kResultCancel;
  return id;
}

}  // namespace

int FrameDialog::RunModal(wxWindow* owner) {
  long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;
  // Without this flag wx may pick a parent of its own for an ownerless dialog.
  if (!owner) style |= wxDIALOG_NO_PARENT;
  if (!Create(owner, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, style)) {
    return kResultFailed;
  }
  // Set before the size below, since dialog units depend on the font.
  SetFont(wxFont(wxFontInfo(kDialogFontPoints).Family(wxFONTFAMILY_SWISS)));
  SetBackgroundColour(*wxWHITE);
  SetClientSize(DluX(this, kTemplateWidth), DluY(this, kTemplateHeight));
  Bind(wxEVT_BUTTON, &FrameDialog::OnButton, this);
  Bind(wxEVT_CLOSE_WINDOW, &FrameDialog::OnClose, this);
  // Runs before centring, so that a size changed here is the one centred.
  Initialise();
  CentreOverOwner();
  Raise();
  return MapResult(ShowModal());
}

// Does nothing outside a modal loop, where EndModal would be an error.
void FrameDialog::EndDialog(int result) {
  if (IsModal()) EndModal(result);
}

// Buttons that reach the dialog unhandled end it as the Windows dialogs'
// default did for OK and Cancel.
void FrameDialog::OnButton(wxCommandEvent& event) {
  if (event.GetId() == wxID_OK) EndDialog(kResultOk);
  else if (event.GetId() == wxID_CANCEL) EndDialog(kResultCancel);
  else event.Skip();
}

void FrameDialog::OnClose(wxCloseEvent& event) {
  // The close box acts as Cancel: through the Cancel button's handlers
  // when one is there and enabled, else the dialog ends with Cancel.
  wxWindow* cancel = FindWindow(wxID_CANCEL);
  if (cancel && cancel->IsEnabled()) {
    wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
    click.SetEventObject(cancel);
    // The click goes to the button first and, if unhandled, propagates up to OnButton, which ends
    // the dialog with Cancel.
    cancel->ProcessWindowEvent(click);
    return;
  }
  // A disabled Cancel button also blocks the close box; a close that cannot be vetoed still ends
  // the dialog.
  if (cancel && !cancel->IsEnabled() && event.CanVeto()) {
    event.Veto();
    return;
  }
  EndDialog(kResultCancel);
}

// Takes the height of the whole window in pixels, while wx is given the client height; the width
// stays as it is.
void FrameDialog::SetWindowHeight(int height) {
  SetClientSize(GetClientSize().x, std::max(0, height - ScaleY(this, kCaptionAndBorders)));
}

void FrameDialog::CentreOverOwner() {
  wxWindow* owner = GetParent();
  wxTopLevelWindow* ownerTop = owner ? wxDynamicCast(wxGetTopLevelParent(owner), wxTopLevelWindow) : nullptr;
  // A hidden or minimised owner gives no useful position, so the dialog is then centred on the
  // display.
  bool useOwner = owner && owner->IsShownOnScreen() && !(ownerTop && ownerTop->IsIconized());
  int display = wxDisplay::GetFromWindow(useOwner ? owner : this);
  if (display == wxNOT_FOUND) display = 0;
  wxRect area = wxDisplay(static_cast<unsigned>(display)).GetClientArea();
  wxRect over = useOwner ? owner->GetScreenRect() : area;
  wxSize size = GetSize();
  int x = over.x + (over.width - size.x) / 2;
  int y = over.y + (over.height - size.y) / 2;
  // GetRight is the last pixel inside, hence the + 1. On an area from 0 to 1919, a dialog 400 wide
  // centred at 1650 moves back to 1520. The outer max comes last, so a dialog larger than the area
  // keeps its top left corner visible.
  x = std::max(area.x, std::min(x, area.GetRight() + 1 - size.x));
  y = std::max(area.y, std::min(y, area.GetBottom() + 1 - size.y));
  Move(x, y);
}

PictureControl::PictureControl(wxWindow* parent, int id, const wxSize& size)
    : wxStaticBitmap(parent, id, wxNullBitmap, wxPoint(0, 0), size) {}

void PictureControl::ShowPicture(int pictureId, wxSize size) {
  ShowPicturePixels(pictureId, wxSize(ScaleX(this, size.x), ScaleY(this, size.y)));
}

void PictureControl::ShowPicturePixels(int pictureId, wxSize pixels) {
  picture_ = pictureId;
  SetBitmap(DrawPicture(pictureId, pixels));
  SetSize(pixels);
}

// Looks at direct children only, unlike wx's FindWindow, which also searches deeper.
wxWindow* FindChild(const wxWindow* dialog, int id) {
  if (!dialog) return nullptr;
  for (wxWindow* child : dialog->GetChildren()) {
    if (child->GetId() == id) return child;
  }
  return nullptr;
}

wxWindow* CreateScaledControl(wxWindow* dialog, int id, int kind, const wxString& text,
                              long extraStyle, int width, int height) {
  // An id already in use is refused, since FindChild would only ever find the first control with
  // it.
  if (!dialog || FindChild(dialog, id)) return nullptr;
  const wxSize size(ScaleX(dialog, width), ScaleY(dialog, height));
  const wxPoint origin(0, 0);
  wxWindow* control = nullptr;
  switch (kind) {
    case kStaticText:
      control = new TextControl(dialog, id, text, false, false, size);
      break;
    case kEdit:
      control = new wxTextCtrl(dialog, id, text, origin, size,
                               (extraStyle & kPasswordStyle) ? wxTE_PASSWORD : 0);
      break;
    case kComboBox:
      control = new wxComboBox(dialog, id, wxString(), origin, size, 0, nullptr, wxCB_DROPDOWN);
      break;
    case kDropDownList:
      control = new wxComboBox(dialog, id, wxString(), origin, size, 0, nullptr, wxCB_READONLY);
      break;
    case kLink:
      control = new TextControl(dialog, id, text, true, (extraStyle & kRightAlignStyle) != 0, size);
      break;
    case kPicture:
      control = new PictureControl(dialog, id, size);
      break;
    case kProgress:
      control = new wxGauge(dialog, id, 100, origin, size);
      break;
    case kButton:
      control = new wxButton(dialog, id, text, origin, size);
      break;
    default:
      return nullptr;
  }
  control->SetFont(dialog->GetFont());
  // Applied again so that the control ends at the requested size even if the font change altered
  // it.
  control->SetSize(size);
  control->Hide();
  return control;
}

// A control at y 10 and 20 high has its bottom at 29, so the row starts at 30 plus the scaled gap.
// If the id is not found the empty rectangle puts the row at the gap from the top, with no width.
wxRect PlaceBelow(const wxWindow* dialog, int id, int gap) {
  wxRect control;
  if (wxWindow* child = FindChild(dialog, id)) control = child->GetRect();
  int top = control.GetBottom() + 1 + ScaleY(dialog, gap);
  return wxRect(control.x, top, control.width, ScaleY(dialog, kRowHeight));
}

void ShowAt(wxWindow* dialog, int id, int x, int y) {
  if (wxWindow* child = FindChild(dialog, id)) {
    child->Move(x, y);
    child->Show();
  }
}

// Footers dock after the resize, so that they work from the new height.
void FitDialogHeight(FrameDialog* dialog, int lastId) {
  wxRect row = PlaceBelow(dialog, lastId, 0);
  dialog->SetWindowHeight(row.GetBottom() + 1 + ScaleY(dialog, kFitMargin));
  for (wxWindow* child : dialog->GetChildren()) {
    if (auto* footer = dynamic_cast<CGenericFooter*>(child)) footer->Dock();
  }
}

}  // namespace Norvane
