// Sizes in the dialogs are given as pixels at 96 dots per inch (or, for the
// fixed parts, in dialog units of the 8-point dialog font) and scaled to the
// screen before use.
#pragma once
#include <optional>

class wxWindow;
class wxSize;

namespace Norvane {

// n * numerator / denominator rounded to the nearest integer, halves away
// from zero (MulDiv); n unchanged when denominator is 0.
int MulDivRound(int n, int numerator, int denominator);

// n scaled by the window's horizontal or vertical dots per inch over 96;
// n unchanged without a window or a resolution.
int ScaleX(const wxWindow* window, int n);
int ScaleY(const wxWindow* window, int n);

// Dialog units of the 8-point dialog font (4 horizontal and 8 vertical
// units per base unit of 6 x 13 pixels at 96 dots per inch), scaled.
int DluX(const wxWindow* window, int n);
int DluY(const wxWindow* window, int n);

// Tests set the resolution the scaling sees; nothing puts the screen's back.
void SetDpiForTesting(std::optional<int> dpi);

// Multiplies the height of the window's font (in pixels) by factor,
// truncated, and gives the window that font.
void EnlargeFont(wxWindow* window, double factor);

}  // namespace Norvane
