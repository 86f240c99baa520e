// Pictures of the message box as the system shows it: the icon of its kind
// beside the text, a long text wrapped, the buttons below.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <string>

#include "testing/dialog-script/shots.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

// Lets the box show, takes its picture and closes it.
class ShootingHook : public wxModalDialogHook {
 public:
  explicit ShootingHook(std::string step) : step_(std::move(step)) { Register(); }
  ~ShootingHook() override { Unregister(); }

 protected:
  int Enter(wxDialog* dialog) override {
    // The box's own ShowModal and the dialog's below it both enter here.
    if (dialog == shot_) return wxID_NONE;
    shot_ = dialog;
    wxTheApp->CallAfter([dialog, step = step_] {
      testing::ShootLater(dialog, "message-box", step, [dialog] { dialog->EndModal(wxID_CANCEL); });
    });
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {}

 private:
  std::string step_;
  wxDialog* shot_ = nullptr;
};

TEST(MessageBoxShots, Question) {
  ShootingHook hook("question");
  (void)ShowMessageBox(nullptr,
                       "One or more Secure Drives will not lock because of open files, or open file manager "
                       "windows.\n\nWould you like to force these drives to lock?",
                       "Drive Not Locking", BoxButtons::YesNo, BoxIcon::Question);
}

TEST(MessageBoxShots, Error) {
  ShootingHook hook("error");
  (void)ShowMessageBox(nullptr, "The Norvane Online website could not be opened.", "Norvane Security",
                       BoxButtons::Ok, BoxIcon::Error);
}

TEST(MessageBoxShots, LongText) {
  ShootingHook hook("long-text");
  (void)ShowMessageBox(nullptr,
                       "The Secure Drive has been created successfully.\r\n\r\nImportant Notice:\r\nYour Norvane "
                       "Token will be required to access any files within this Secure Drive. If your Norvane Token "
                       "is ever lost or stolen the data within this Secure Drive may become unrecoverable. As with "
                       "all electronic storage, you should keep backups of all important documents on at least one "
                       "other media such as a CD or DVD.",
                       "Secure Drive Created", BoxButtons::Ok, BoxIcon::Information);
}

}  // namespace
}  // namespace Norvane
