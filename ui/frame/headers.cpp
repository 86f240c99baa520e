/*
 * Builds the panels a dialog embeds: two headers and a footer. Each Create first makes its own
 * window through CreatePanel, then adds its children at template positions turned into pixels, and
 * shows the panel last. The headers stay as built, while the footer can change later: a relabelled
 * button makes it lay out its row again, and Dock moves it when the parent's height has changed.
 */
#include "ui/frame/headers.h"

#include <wx/button.h>

#include <algorithm>

#include "ui/frame/frame_dialog.h"
#include "ui/frame/scaling.h"
#include "ui/frame/text_control.h"

namespace Norvane {
namespace {

const wxColour kTitleBlue(0, 51, 153);
const wxColour kBannerGrey(80, 80, 80);
const wxColour kFooterGrey(240, 240, 240);

// Template positions and sizes are dialog units.
struct DluRect {
  int x, y, w, h;
};

wxRect Pixels(const wxWindow* w, DluRect r) {
  return wxRect(DluX(w, r.x), DluY(w, r.y), DluX(w, r.w), DluY(w, r.h));
}

// False for a missing parent or a window that could not be made; the callers then return before
// adding any child.
bool CreatePanel(wxPanel* panel, wxWindow* parent, int widthDlu, int heightDlu) {
  if (!parent) return false;
  // The qualified name calls the base class's Create, which makes the window, and not the
  // one-argument Create of the panels that use this helper.
  if (!panel->wxPanel::Create(parent, wxID_ANY, wxPoint(0, 0),
                              wxSize(DluX(parent, widthDlu), DluY(parent, heightDlu)),
                              wxTAB_TRAVERSAL | wxBORDER_NONE)) {
    return false;
  }
  panel->SetFont(parent->GetFont());
  return true;
}

// The panel owns the control, as wx parents own their children, so the returned pointer is only
// for further setup.
TextControl* AddText(wxWindow* panel, int id, const wxString& text, DluRect r) {
  wxRect px = Pixels(panel, r);
  auto* control = new TextControl(panel, id, text, false, false, px.GetSize());
  control->Move(px.GetPosition());
  return control;
}

void AddPicture(wxWindow* panel, int id, int picture, DluRect r) {
  wxRect px = Pixels(panel, r);
  auto* control = new PictureControl(panel, id, px.GetSize());
  // The size is in pixels already; ShowPicture would scale it a second time.
  control->ShowPicturePixels(picture, px.GetSize());
  control->Move(px.GetPosition());
}

// A footer button whose label may change: the footer lays its buttons out
// again so a longer label keeps a margin to the button's edges.
class FooterButton : public wxButton {
 public:
  FooterButton(CGenericFooter* footer, int id, const wxString& label, const wxRect& px)
      : wxButton(footer, id, label, px.GetPosition(), px.GetSize()), footer_(footer) {}
  void SetLabel(const wxString& label) override {
    // The base call comes first because Arrange measures the label the button has now.
    wxButton::SetLabel(label);
    footer_->Arrange();
  }

 private:
  CGenericFooter* footer_;
};

}  // namespace

bool CHalverinHeader::Create(wxWindow* parent) {
  if (!CreatePanel(this, parent, 283, 53)) return false;
  SetBackgroundColour(*wxWHITE);
  AddPicture(this, kBannerPicture, kBannerPicture, {11, 4, 143, 35});
  TextControl* label = AddText(this, kHeaderText, text, {12, 30, 210, 16});
  label->SetForegroundColour(kBannerGrey);
  EnlargeFont(label, 1.5);
  AddPicture(this, kHeaderRule, kHeaderRule, {0, 51, 282, 2});
  Show();
  return true;
}

bool CGenericHeader::Create(wxWindow* parent) {
  if (!CreatePanel(this, parent, 283, 39)) return false;
  SetBackgroundColour(*wxWHITE);
  TextControl* titleText = AddText(this, kHeaderTitle, title, {10, 6, 259, 13});
  titleText->SetForegroundColour(kTitleBlue);
  EnlargeFont(titleText, 1.6);
  TextControl* subtitleText = AddText(this, kHeaderText, subtitle, {10, 19, 259, 11});
  EnlargeFont(subtitleText, 1.15);
  AddPicture(this, kHeaderRule, kHeaderRule, {0, 36, 282, 2});
  Show();
  return true;
}

bool CGenericFooter::Create(wxWindow* parent) {
  if (!CreatePanel(this, parent, 283, 31)) return false;
  // Set, not left to the theme, so the link text draws on the same colour.
  SetBackgroundColour(kFooterGrey);
  AddPicture(this, kFooterRule, kFooterRule, {0, 0, 282, 1});
  auto button = [this](int id, const wxString& label, DluRect r, bool shown) {
    auto* b = new FooterButton(this, id, label, Pixels(this, r));
    b->Show(shown);
    return b;
  };
  button(kFooterOk, "OK", {166, 8, 50, 14}, true)->SetDefault();
  button(kFooterCancel, "Cancel", {223, 8, 50, 14}, true);
  button(kFooterButton1, "Button1", {10, 8, 50, 14}, false);
  button(kFooterButton2, "Button2", {67, 8, 50, 14}, false);
  wxRect px = Pixels(this, {11, 11, 147, 11});
  auto* link = new TextControl(this, kFooterLink, "<a>SysLink1</a>", true, false, px.GetSize());
  link->Move(px.GetPosition());
  EnlargeFont(link, 1.1);
  link->Hide();
  // Uses the parent's height at this moment, so a later change of height needs another Dock.
  Dock();
  Show();
  return true;
}

int CGenericFooter::ButtonWidth(const wxWindow* button) const {
  const int least = DluX(this, kButtonWidthDlu);
  const int margins = 2 * DluX(this, kButtonMarginDlu);
  // The margins take 12 of the 50 units, so a label wider than about 38 units makes the button
  // grow.
  return std::max(least, button->GetTextExtent(button->GetLabel()).x + margins);
}

// OK and Cancel end at the right edge, buttons 3212 and 3213 start at the
// left; each is at least the template's width and wide enough for its label.
void CGenericFooter::Arrange() {
  const int gap = DluX(this, kButtonGapDlu);
  const int y = DluY(this, 8);
  const int height = DluY(this, 14);
  // With short labels this gives the template's places: Cancel runs from 223 to 273, the edge
  // moves to 216, and OK runs from 166 to 216. On the left, button 1 starts at 10 and button 2 at
  // 10 + 50 + 7 = 67.
  int right = DluX(this, 273);
  // Cancel goes first because it holds the right edge; a wider Cancel pushes OK to the left.
  for (int id : {kFooterCancel, kFooterOk}) {
    wxWindow* b = FindWindow(id);
    // A button that does not exist is passed over and takes no room; a hidden one is still found
    // and keeps its place.
    if (!b) continue;
    const int width = ButtonWidth(b);
    b->SetSize(right - width, y, width, height);
    right -= width + gap;
  }
  int left = DluX(this, 10);
  for (int id : {kFooterButton1, kFooterButton2}) {
    wxWindow* b = FindWindow(id);
    if (!b) continue;
    const int width = ButtonWidth(b);
    b->SetSize(left, y, width, height);
    left += width + gap;
  }
}

void CGenericFooter::Dock() {
  wxWindow* parent = GetParent();
  if (!parent) return;
  // With a parent 178 pixels high inside and a footer of 50, the top goes to 128.
  Move(0, parent->GetClientSize().y - GetClientSize().y);
}

}  // namespace Norvane
