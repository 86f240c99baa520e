#include "ui/controller/norvane_gui.h"

// The controller's flows (token and PIN prompt, personalisation, console
// dialogs) live beside it in their own files.
