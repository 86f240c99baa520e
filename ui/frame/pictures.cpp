/*
 * Draws the dialogs' pictures from vector shapes. DrawPicture looks the id up in kPictures, fills
 * a bitmap with the background and passes a graphics context to that row's draw function, which
 * places its shapes as fractions of the width and height it gets. The context arrives with a
 * transparent pen, so shapes are filled without an outline; a draw function that sets a pen puts
 * the transparent one back.
 */
#include "ui/frame/pictures.h"

#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <memory>

namespace Norvane {
namespace {

const wxColour kBlue(0, 51, 153);
const wxColour kLightBlue(58, 110, 200);
const wxColour kWhite(255, 255, 255);

using Draw = void (*)(wxGraphicsContext& gc, double w, double h);

void Rule(wxGraphicsContext& gc, double w, double h) {
  gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, w, 0, wxColour(230, 230, 230), wxColour(160, 160, 170)));
  gc.DrawRectangle(0, 0, w, h);
}

void LightRule(wxGraphicsContext& gc, double w, double h) {
  gc.SetBrush(wxBrush(wxColour(200, 200, 205)));
  gc.DrawRectangle(0, 0, w, h);
}

void Tile(wxGraphicsContext& gc, double w, double h, const wxColour& top, const wxColour& bottom) {
  // The shorter side sets the corner radius, so corners stay round on an oblong tile; 96 x 96
  // gives 17.28.
  double r = std::min(w, h) * 0.18;
  gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, h, top, bottom));
  gc.DrawRoundedRectangle(w * 0.04, h * 0.04, w * 0.92, h * 0.92, r);
}

// A USB key: body, plug and a key hole.
void UsbLogo(wxGraphicsContext& gc, double w, double h) {
  Tile(gc, w, h, kLightBlue, kBlue);
  gc.SetBrush(wxBrush(kWhite));
  gc.DrawRoundedRectangle(w * 0.30, h * 0.34, w * 0.40, h * 0.50, w * 0.06);
  gc.DrawRectangle(w * 0.38, h * 0.16, w * 0.24, h * 0.20);
  gc.SetBrush(wxBrush(kBlue));
  gc.DrawRectangle(w * 0.42, h * 0.21, w * 0.05, h * 0.06);
  gc.DrawRectangle(w * 0.53, h * 0.21, w * 0.05, h * 0.06);
  gc.DrawEllipse(w * 0.44, h * 0.48, w * 0.12, h * 0.12);
  gc.DrawRectangle(w * 0.475, h * 0.56, w * 0.05, h * 0.14);
}

// An identity badge: head and shoulders.
void IdLogo(wxGraphicsContext& gc, double w, double h) {
  Tile(gc, w, h, wxColour(40, 160, 150), wxColour(0, 102, 110));
  gc.SetBrush(wxBrush(kWhite));
  gc.DrawEllipse(w * 0.36, h * 0.20, w * 0.28, h * 0.28);
  wxGraphicsPath body = gc.CreatePath();
  body.MoveToPoint(w * 0.20, h * 0.82);
  // The control points at 0.50 h only pull the curve up: it peaks at 0.58 h, which leaves a gap
  // below the head, whose lower edge is at 0.48 h.
  body.AddCurveToPoint(w * 0.22, h * 0.50, w * 0.78, h * 0.50, w * 0.80, h * 0.82);
  body.CloseSubpath();
  gc.FillPath(body);
}

void ShieldPath(wxGraphicsContext& gc, wxGraphicsPath& p, double x, double y, double w, double h) {
  p.MoveToPoint(x + w * 0.5, y);
  p.AddLineToPoint(x + w, y + h * 0.16);
  p.AddCurveToPoint(x + w, y + h * 0.62, x + w * 0.75, y + h * 0.86, x + w * 0.5, y + h);
  p.AddCurveToPoint(x + w * 0.25, y + h * 0.86, x, y + h * 0.62, x, y + h * 0.16);
  // Closing draws the last edge, from the upper left corner back to the top point.
  p.CloseSubpath();
  (void)gc;
}

void Shield(wxGraphicsContext& gc, double w, double h) {
  wxGraphicsPath p = gc.CreatePath();
  ShieldPath(gc, p, w * 0.14, h * 0.06, w * 0.72, h * 0.88);
  gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, h, kLightBlue, kBlue));
  gc.FillPath(p);
  // The tick is 4 pixels thick at 64 wide; the minimum of 1 keeps it visible at small sizes.
  gc.SetPen(wxPen(kWhite, std::max(1.0, w / 16)));
  wxGraphicsPath tick = gc.CreatePath();
  tick.MoveToPoint(w * 0.34, h * 0.50);
  tick.AddLineToPoint(w * 0.46, h * 0.63);
  tick.AddLineToPoint(w * 0.68, h * 0.38);
  gc.StrokePath(tick);
  gc.SetPen(*wxTRANSPARENT_PEN);
}

// The banner: shield and the product name in the upper part; the lower part
// stays white for the header's text.
void Banner(wxGraphicsContext& gc, double w, double h) {
  wxGraphicsPath p = gc.CreatePath();
  // Both sides of the shield come from h, so a wider banner does not stretch it. It ends 0.46 h
  // from its left edge and the name starts at 0.56 h.
  ShieldPath(gc, p, w * 0.02, h * 0.08, h * 0.46, h * 0.54);
  gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, h * 0.6, kLightBlue, kBlue));
  gc.FillPath(p);
  wxFont font(wxFontInfo(10).Family(wxFONTFAMILY_SWISS).Bold());
  // Width 0 lets the font choose its own proportions; a height of 132 gives letters 47 pixels
  // high.
  font.SetPixelSize(wxSize(0, std::max(6, static_cast<int>(h * 0.36))));
  gc.SetFont(font, kBlue);
  gc.DrawText("Norvane", w * 0.02 + h * 0.56, h * 0.12);
}

struct Picture {
  int id;
  int width, height;
  Draw draw;
};

// The sizes here are the defaults for a caller that gives none. Ids must be unique, since Find
// returns the first match.
constexpr Picture kPictures[] = {
    {3208, 64, 64, Shield},   {3209, 423, 3, Rule},      {3210, 423, 1, LightRule},
    {3218, 459, 132, Banner}, {3219, 96, 96, IdLogo},    {3220, 64, 64, IdLogo},
    {3221, 96, 96, UsbLogo},  {3222, 64, 64, UsbLogo},
};

const Picture* Find(int id) {
  for (const auto& p : kPictures) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

wxSize PictureSize(int id) {
  const Picture* p = Find(id);
  return p ? wxSize(p->width, p->height) : wxSize(0, 0);
}

wxBitmap DrawPicture(int id, wxSize size, const wxColour& background) {
  const Picture* p = Find(id);
  if (!p) return wxBitmap();
  // wxDefaultSize is -1 x -1 and ends here. One side of zero or less replaces both sides.
  if (size.x <= 0 || size.y <= 0) size = wxSize(p->width, p->height);
  // 24 bits carry no alpha, so what the shapes leave uncovered, and the soft edges, must be
  // blended with the background filled in below.
  wxBitmap bitmap(size.x, size.y, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(background));
  dc.Clear();
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (gc) {
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    gc->SetPen(*wxTRANSPARENT_PEN);
    p->draw(*gc, size.x, size.y);
  }
  // The context draws through dc and may still hold unfinished drawing, so it is destroyed before
  // the bitmap is taken out of dc.
  gc.reset();
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

}  // namespace Norvane
