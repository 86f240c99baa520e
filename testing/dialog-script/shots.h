// Pictures of windows for people to look at (./build.sh shots): the window
// is laid out, shown and its screen rectangle saved as
// <dir>/<dialog>-<step>.png, <dir> from NORVANE_SHOTS_DIR.
#pragma once
#include <functional>
#include <string>

class wxWindow;

namespace Norvane::testing {

// False (and nothing written) when NORVANE_SHOTS_DIR is not set.
bool TakeShot(wxWindow* window, const std::string& dialog, const std::string& step);

// For a dialog step: lets the modal loop lay out and paint the window for
// a while, then takes the shot and runs `then` (which usually ends the
// dialog), all inside the dialog's loop.
void ShootLater(wxWindow* window, const std::string& dialog, const std::string& step,
                std::function<void()> then);

}  // namespace Norvane::testing
