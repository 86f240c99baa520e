/*
 * Converts 96 dpi pixels and dialog units to screen pixels, and enlarges fonts. Scaling and font
 * sizes take the resolution from ScreenDpi, where a non-zero testDpi overrides the window, even a
 * null one.
 */
#include "ui/frame/scaling.h"

#include <wx/dcclient.h>
#include <wx/font.h>
#include <wx/window.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace Norvane {
namespace {

constexpr int kBaseDpi = 96;
constexpr int kBaseUnitX = 6;   // dialog base units of the 8-point dialog font at 96 dpi
constexpr int kBaseUnitY = 13;

std::atomic<int> testDpi{0};

wxSize ScreenDpi(const wxWindow* window) {
  if (int dpi = testDpi.load()) return {dpi, dpi};
  if (!window) return {0, 0};
  return window->GetDPI();
}

}  // namespace

int MulDivRound(int n, int numerator, int denominator) {
  if (denominator == 0) return n;
  long long product = static_cast<long long>(n) * numerator;
  // Half the divisor is added to the magnitude and the sign put back last, so -5 * 1 / 2 becomes
  // (5 + 1) / 2 = 3, then -3.
  long long half = std::llabs(denominator) / 2;
  bool negative = (product < 0) != (denominator < 0);
  long long q = (std::llabs(product) + half) / std::llabs(denominator);
  return static_cast<int>(negative ? -q : q);
}

int ScaleX(const wxWindow* window, int n) {
  int dpi = ScreenDpi(window).x;
  return dpi > 0 ? MulDivRound(n, dpi, kBaseDpi) : n;
}

int ScaleY(const wxWindow* window, int n) {
  int dpi = ScreenDpi(window).y;
  return dpi > 0 ? MulDivRound(n, dpi, kBaseDpi) : n;
}

// Rounds twice: 7 units are 10.5, so 11 pixels, and at 144 dpi 16.5, so 17.
int DluX(const wxWindow* window, int n) { return ScaleX(window, MulDivRound(n, kBaseUnitX, 4)); }
int DluY(const wxWindow* window, int n) { return ScaleY(window, MulDivRound(n, kBaseUnitY, 8)); }

void SetDpiForTesting(std::optional<int> dpi) { testDpi.store(dpi.value_or(0)); }

void EnlargeFont(wxWindow* window, double factor) {
  if (!window) return;
  wxFont font = window->GetFont();
  if (!font.IsOk()) return;
  int dpi = ScreenDpi(window).y;
  if (dpi <= 0) dpi = kBaseDpi;
  double pixels = std::floor(font.GetFractionalPointSize() * dpi / 72.0 + 0.5);
  // 9 points at 96 dpi are 12 pixels; a factor of 1.3 gives 15.6, cut to 15, or 11.25 points. A
  // second call enlarges the enlarged font again.
  double enlarged = std::trunc(pixels * factor);
  font.SetFractionalPointSize(enlarged * 72.0 / dpi);
  window->SetFont(font);
}

}  // namespace Norvane
