/*
 * Paints the Master menu's pictures with vector calls, so no image files are needed.
 * DrawMenuPicture looks up a drawing function by action number and runs it on a white bitmap
 * through a graphics context. The functions place their shapes as fractions of the side length, so
 * the art follows the size. They share the context's pen and brush, which makes the order of calls
 * matter: the keys are drawn while the pen is transparent, and a badge leaves behind the white pen
 * for the strokes on it.
 */
#include "ui/token_dialogs/token_pictures.h"

#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace Norvane {
namespace {

const wxColour kBlue(0, 51, 153);
const wxColour kLightBlue(58, 110, 200);
const wxColour kGreen(30, 140, 70);
const wxColour kRed(190, 40, 40);
const wxColour kWhite(255, 255, 255);

using Draw = void (*)(wxGraphicsContext& gc, double s);

// A USB key lying on its side at (x, y), `s` wide.
void Key(wxGraphicsContext& gc, double x, double y, double s, const wxColour& body) {
  // Body and plug together take up 0.84 of `s`: 0.62 and 0.22. A key of full size placed at 0.06
  // therefore ends at 0.90 and stays inside the picture.
  gc.SetBrush(wxBrush(body));
  gc.DrawRoundedRectangle(x, y, s * 0.62, s * 0.34, s * 0.06);
  gc.SetBrush(wxBrush(wxColour(170, 170, 180)));
  gc.DrawRectangle(x + s * 0.62, y + s * 0.07, s * 0.22, s * 0.20);
  gc.SetBrush(wxBrush(kWhite));
  gc.DrawEllipse(x + s * 0.12, y + s * 0.10, s * 0.14, s * 0.14);
}

// A round badge with a symbol drawn in white by `symbol`.
void Badge(wxGraphicsContext& gc, double x, double y, double d, const wxColour& colour) {
  gc.SetBrush(wxBrush(colour));
  gc.DrawEllipse(x, y, d, d);
  // Set after the disc, so the disc has no outline, and left in place for the Line calls that
  // follow. At a side of 64 the badge is 26.88 wide and the pen 3.84; tiny badges still get a
  // width of 1.
  gc.SetPen(wxPen(kWhite, std::max(1.0, d / 7)));
}

void Line(wxGraphicsContext& gc, double x1, double y1, double x2, double y2) { gc.StrokeLine(x1, y1, x2, y2); }

void Register(wxGraphicsContext& gc, double s) {
  Key(gc, s * 0.06, s * 0.18, s, kBlue);
  Badge(gc, s * 0.52, s * 0.52, s * 0.42, kGreen);
  Line(gc, s * 0.62, s * 0.73, s * 0.70, s * 0.82);
  Line(gc, s * 0.70, s * 0.82, s * 0.85, s * 0.63);
}

void Duplicate(wxGraphicsContext& gc, double s) {
  Key(gc, s * 0.04, s * 0.14, s * 0.9, kLightBlue);
  Key(gc, s * 0.14, s * 0.46, s * 0.9, kBlue);
}

void Modify(wxGraphicsContext& gc, double s) {
  Key(gc, s * 0.06, s * 0.14, s, kBlue);
  // A pencil across the lower right.
  gc.SetPen(*wxTRANSPARENT_PEN);
  wxGraphicsPath pencil = gc.CreatePath();
  pencil.MoveToPoint(s * 0.40, s * 0.90);
  pencil.AddLineToPoint(s * 0.44, s * 0.76);
  pencil.AddLineToPoint(s * 0.82, s * 0.44);
  pencil.AddLineToPoint(s * 0.92, s * 0.56);
  pencil.AddLineToPoint(s * 0.54, s * 0.88);
  pencil.CloseSubpath();
  gc.SetBrush(wxBrush(wxColour(230, 160, 30)));
  gc.FillPath(pencil);
}

void Clear(wxGraphicsContext& gc, double s) {
  Key(gc, s * 0.06, s * 0.18, s, kBlue);
  Badge(gc, s * 0.52, s * 0.52, s * 0.42, kRed);
  Line(gc, s * 0.64, s * 0.64, s * 0.82, s * 0.82);
  Line(gc, s * 0.82, s * 0.64, s * 0.64, s * 0.82);
}

void Groups(wxGraphicsContext& gc, double s) {
  // The order is back to front: the third figure spans 0.34 to 0.68 and covers the inner edges of
  // the others, which end at 0.44 and start at 0.58.
  const struct {
    double x, y;
    wxColour colour;
  } people[] = {{0.10, 0.30, kLightBlue}, {0.58, 0.30, kLightBlue}, {0.34, 0.42, kBlue}};
  for (const auto& p : people) {
    gc.SetBrush(wxBrush(p.colour));
    gc.DrawEllipse(s * (p.x + 0.08), s * p.y - s * 0.22, s * 0.18, s * 0.18);
    wxGraphicsPath body = gc.CreatePath();
    body.MoveToPoint(s * p.x, s * (p.y + 0.40));
    // With both control points 0.38 above the ends, the curve rises three quarters of that, 0.285,
    // so the shoulders peak at p.y + 0.115, below the head.
    body.AddCurveToPoint(s * p.x, s * (p.y + 0.02), s * (p.x + 0.34), s * (p.y + 0.02), s * (p.x + 0.34),
                         s * (p.y + 0.40));
    body.CloseSubpath();
    gc.FillPath(body);
  }
}

void SmartCards(wxGraphicsContext& gc, double s) {
  gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, s, s, kLightBlue, kBlue));
  gc.DrawRoundedRectangle(s * 0.06, s * 0.20, s * 0.88, s * 0.58, s * 0.06);
  // The chip.
  gc.SetBrush(wxBrush(wxColour(225, 190, 80)));
  gc.DrawRoundedRectangle(s * 0.16, s * 0.34, s * 0.20, s * 0.16, s * 0.03);
  gc.SetBrush(wxBrush(kWhite));
  gc.DrawRectangle(s * 0.16, s * 0.62, s * 0.60, s * 0.05);
  gc.DrawRectangle(s * 0.48, s * 0.36, s * 0.36, s * 0.05);
}

// Indexed by action number, so the order must match the numbers given in the header.
constexpr Draw kActions[] = {Register, Duplicate, Modify, Clear, Groups, SmartCards};

}  // namespace

wxBitmap DrawMenuPicture(int action) {
  if (action < 0 || action >= static_cast<int>(std::size(kActions))) return wxBitmap();
  wxBitmap bitmap(kMenuPictureSize, kMenuPictureSize, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  // Without a context the caller still gets a valid bitmap, plain white.
  if (gc) {
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    gc->SetPen(*wxTRANSPARENT_PEN);
    kActions[action](*gc, kMenuPictureSize);
  }
  // The context draws through the DC, so it is destroyed first; then the bitmap is released from
  // the DC before it is handed out.
  gc.reset();
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

}  // namespace Norvane
