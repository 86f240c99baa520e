// norvane: the client program.
#include <wx/app.h>

#include "client/program/client_host.h"
#include "client/program/file_argument.h"
#include "client/program/norvane_app.h"
#include "client/program/process_objects.h"
#include "platform/core_dumps.h"
#include "ui/admin_flows/admin_flows.h"
#include "ui/frame/dialog_module.h"
#include "ui/links/links.h"

namespace {

Norvane::CNorvaneAdminApp& TheApp() {
  static Norvane::ClientHost host;
  static Norvane::CNorvaneAdminApp app(host, [](std::string_view text) {
    return Norvane::ResolveFileArgument(text);
  });
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  // PINs and answers typed here must never reach a core file.
  (void)Norvane::DisableCoreDumps();
  Norvane::InstallAdminFlows();
  Norvane::InstallLinkFlows();
  Norvane::MakeProcessObjects();
  Norvane::CNorvaneAdminApp& app = TheApp();
  int code = app.ExitCode();
  if (app.InitInstance(argc, argv)) {
    // The event loop runs until the main window is destroyed.
    wxTheApp->OnRun();
  }
  code = app.ExitCode();
  Norvane::CNrDialogModule::Stop();
  return code;
}
