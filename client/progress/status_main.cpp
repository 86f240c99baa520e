// norvane-progress: shows the client's "Please Wait..." display. Started by
// the client with the channel on standard input (status_channel.h); shows
// nothing when the client gives the display up within the grace period,
// and ends when the client closes the channel or ends itself.
#include <unistd.h>
#include <wx/app.h>

#include <memory>
#include <thread>

#include "client/progress/status_dialog.h"
#include "ui/frame/dialog_module.h"

int main() {
  Norvane::StatusInput input(STDIN_FILENO);
  if (!Norvane::WaitOutGrace(input, [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); }))
    return 0;
  Norvane::StatusTexts texts;
  if (auto latest = input.Take()) texts = std::move(*latest);
  if (texts.caption.empty() || texts.text.empty()) return 0;

  if (!Norvane::CNrDialogModule::Start()) return 1;
  auto* dialog = new Norvane::CStatusDlg(texts, &input, std::make_unique<Norvane::WxTicker>(),
                                         [] { wxTheApp->ExitMainLoop(); });
  dialog->Show();
  wxTheApp->OnRun();
  dialog->Destroy();
  Norvane::CNrDialogModule::Stop();
  return 0;
}
