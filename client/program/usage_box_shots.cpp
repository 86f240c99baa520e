// A picture of the usage box. The box is GTK's own message dialog: it is let
// show, its frame is copied from the screen and it is answered with OK
// through GTK (looked up in the running process; wx already loaded it).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/program/client_host.h"
#include "client/program/norvane_app.h"

namespace Norvane {
namespace {

struct Rect {
  int x, y, width, height;
};

template <typename F>
F Gtk(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

void ShootAndAnswer(wxDialog* dialog, const std::string& file) {
  void* widget = dialog->GetHandle();
  auto getWindow = Gtk<void* (*)(void*)>("gtk_widget_get_window");
  auto frame = Gtk<void (*)(void*, Rect*)>("gdk_window_get_frame_extents");
  auto respond = Gtk<void (*)(void*, int)>("gtk_dialog_response");
  ASSERT_TRUE(widget && getWindow && frame && respond);
  Rect r{};
  frame(getWindow(widget), &r);
  ASSERT_GT(r.width, 0);
  wxBitmap bitmap(r.width, r.height, 24);
  {
    wxMemoryDC memory(bitmap);
    wxScreenDC screen;
    memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
  }
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  EXPECT_TRUE(bitmap.SaveFile(wxString::FromUTF8(file), wxBITMAP_TYPE_PNG));
  respond(widget, -5 /* GTK_RESPONSE_OK */);
}

class ShowAndShoot : public wxModalDialogHook {
 public:
  explicit ShowAndShoot(std::string file) : file_(std::move(file)) { Register(); }
  ~ShowAndShoot() override { Unregister(); }
  bool shot = false;

 protected:
  int Enter(wxDialog* dialog) override {
    timer_.Bind(wxEVT_TIMER, [this, dialog](wxTimerEvent&) {
      ShootAndAnswer(dialog, file_);
      shot = true;
    });
    timer_.StartOnce(700);
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {}

 private:
  std::string file_;
  wxTimer timer_;
};

TEST(UsageBoxShots, Invalid) {
  const char* dir = std::getenv("NORVANE_SHOTS_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "pictures only under ./build.sh shots";
  std::filesystem::create_directories(dir);
  ShowAndShoot hook(std::string(dir) + "/usage-box-invalid.png");
  ClientHost host;
  CNorvaneAdminApp app(host, [](std::string_view t) { return std::string(t); });
  const char* argv[] = {"norvane", "/?"};
  EXPECT_FALSE(app.InitInstance(2, argv));
  EXPECT_TRUE(hook.shot);
}

}  // namespace
}  // namespace Norvane
