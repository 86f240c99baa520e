// The pictures of the dialogs, our own artwork drawn in code at any size.
//   3208  64 x 64   shield (a step picture)
//   3209 423 x 3    horizontal rule under a header
//   3210 423 x 1    horizontal rule over the footer
//   3218 459 x 132  banner
//   3219  96 x 96   Norvane ID (soft token) logo; 3220 the same at 64 x 64
//   3221  96 x 96   USB token logo;               3222 the same at 64 x 64
#pragma once
#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>

namespace Norvane {

// The picture's own size in pixels; 0 x 0 for an unknown id.
wxSize PictureSize(int id);
// The picture drawn at `size` (its own size when omitted) on `background`
// (the colour of the window it is shown on); an invalid bitmap for an
// unknown id.
wxBitmap DrawPicture(int id, wxSize size = wxDefaultSize, const wxColour& background = *wxWHITE);

}  // namespace Norvane
