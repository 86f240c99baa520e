#include "testing/dialog-script/shots.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <cstdlib>
#include <filesystem>

namespace Norvane::testing {
namespace {

// wxGTK's dialog runs its initialisation on every Show(true), shown or not:
// a second one would refill its lists just before the picture is taken.
void ShowOnce(wxWindow* window) {
  if (!window->IsShown()) window->Show();
}

}  // namespace

bool TakeShot(wxWindow* window, const std::string& dialog, const std::string& step) {
  const char* dir = std::getenv("NORVANE_SHOTS_DIR");
  if (!dir || !*dir || !window) return false;
  std::filesystem::create_directories(dir);
  window->Layout();
  ShowOnce(window);
  window->Raise();
  window->Update();
  window->Update();
  wxRect rect = window->GetScreenRect();
  wxBitmap bitmap(rect.width, rect.height, 24);
  wxMemoryDC memory(bitmap);
  wxScreenDC screen;
  memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
  memory.SelectObject(wxNullBitmap);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  std::string path = std::string(dir) + "/" + dialog + "-" + step + ".png";
  return bitmap.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

void ShootLater(wxWindow* window, const std::string& dialog, const std::string& step,
                std::function<void()> then) {
  ShowOnce(window);
  window->Raise();
  auto* timer = new wxTimer;
  timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
    TakeShot(window, dialog, step);
    if (then) then();
  });
  // The timer goes with the window (children's destroy events pass by too).
  window->Bind(wxEVT_DESTROY, [window, timer](wxWindowDestroyEvent& event) {
    if (event.GetEventObject() == window) delete timer;
    event.Skip();
  });
  timer->StartOnce(400);
}

}  // namespace Norvane::testing
