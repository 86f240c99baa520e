// Creating the primary secure drive: the question, the token, the dialog,
// the drive, the chosen user folders secured into it in order and the
// desktop entry, then the result box.
#pragma once
#include <functional>
#include <string>

class wxWindow;

namespace Norvane {

// Moves a folder into the primary drive: 0 secured, anything else failed.
using SecureFolderStep = std::function<int(wxWindow* owner, const std::string& folder)>;

// The main window's flow (always 1). Nothing happens while a page
// operation is under way or the flow is already running further up.
int CreatePrimaryDrive(wxWindow* owner, const SecureFolderStep& secureFolder,
                       const std::function<void()>& refreshFolderPage);

}  // namespace Norvane
