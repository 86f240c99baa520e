// The 64 by 64 pictures of the Master menu's six buttons, our own artwork
// drawn in code.
#pragma once
#include <wx/bitmap.h>

namespace Norvane {

inline constexpr int kMenuPictureSize = 64;

// Action 0 register, 1 duplicate, 2 modify, 3 clear, 4 groups, 5 smart
// cards; an invalid bitmap for any other.
wxBitmap DrawMenuPicture(int action);

}  // namespace Norvane
