// norvane-vault-explorer: the vault explorer, and the program that receives
// nrv:// links from browsers and mail.
#include <wx/app.h>

#include <cstdio>

#include "explorer/command_line.h"
#include "platform/core_dumps.h"
#include "explorer/start_up.h"
#include "explorer/transfer.h"
#include "ui/frame/dialog_module.h"
#include "ui/links/links.h"

namespace {

wxAppConsole* CreateExplorerApp() {
  if (!wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "norvane-vault-explorer")) return nullptr;
  return new Norvane::MyApp;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Norvane;
  (void)DisableCoreDumps();
  // First of all, so that the PIN leaves the command line at once; wx
  // never sees the arguments.
  ExplorerOptions options = ParseExplorerCommandLine(argc, argv);
  InstallLinkFlows();
  SetTransferEngine(VaultTransferEngine());
  wxApp::SetInitializerFunction(&CreateExplorerApp);
  if (!CNrDialogModule::Start()) {
    std::fprintf(stderr, "norvane-vault-explorer: cannot open the display\n");
    return 1;
  }
  auto* app = static_cast<MyApp*>(wxTheApp);
  app->TakeOptions(std::move(options));
  int code = 0;
  if (app->CallOnInit()) {
    // Until the window is closed.
    code = app->OnRun();
  } else {
    code = app->ExitCode();
  }
  CNrDialogModule::Stop();
  return code;
}
