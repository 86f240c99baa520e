// The dialog script: runs windows in tests without a person.
//
// While a DialogScript lives it hooks every modal dialog. Expectations are
// met in order:
//   AnswerBox(answer)        the next modal window is a message box: it is
//                            not shown, its caption, text and icon are
//                            recorded, and ShowModal returns `answer`;
//   Step(fn)                 the next one is one of our dialogs: it shows,
//                            and fn runs inside its modal loop (type, press
//                            buttons, end it);
//   AnswerFolder(path)       the next one is the folder picker
//                            (ui/frame/folder_picker.h): it is not shown, its
//                            title is recorded, and it ends as if `path` had
//                            been chosen (an empty path: cancelled);
//   AnswerFile(path)         the same for the file picker
//                            (ui/frame/file_picker.h).
// A modal window that no expectation meets fails the test and is not shown;
// a modal loop that outlives the watchdog fails the test and is ended with
// Cancel. Expectations left over fail the test when the script ends.
// (GTK's native pickers take no path from outside: the pickers of the
// user-interface layer take the script's answer.)
#pragma once
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace Norvane::testing {

struct ShownBox {
  std::string caption;
  std::string text;
  long icon = 0;  // wxICON_INFORMATION, wxICON_WARNING, ...
};

class DialogScript : public wxModalDialogHook {
 public:
  explicit DialogScript(std::chrono::milliseconds watchdog = std::chrono::seconds(20));
  ~DialogScript() override;

  DialogScript& AnswerBox(int answer = wxID_OK);
  DialogScript& Step(std::function<void(wxDialog&)> step);
  DialogScript& AnswerFolder(std::string path);
  DialogScript& AnswerFile(std::string path);

  const std::vector<ShownBox>& Boxes() const { return boxes_; }
  // Titles of the folder and file pickers met.
  const std::vector<std::string>& FolderPickers() const { return pickers_; }
  const std::vector<std::string>& FilePickers() const { return filePickers_; }
  bool Done() const { return expected_.empty(); }

  // Serves the window thread's events until `done` holds or `limit` passes
  // (then the test fails). For code that shows windows from a worker.
  static bool PumpUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Presses a button the way a click does: its command event through the
  // button's own handlers.
  static void Press(wxWindow* dialog, int id);

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog* dialog) override;

 private:
  enum class Kind { Box, Dialog, Folder, File };
  struct Expectation {
    Kind kind;
    int answer = wxID_OK;
    std::function<void(wxDialog&)> step;
    std::string folder;
  };
  class Watchdog : public wxTimer {
   public:
    wxDialog* dialog = nullptr;
    void Notify() override;
  };

  std::chrono::milliseconds watchdogTime_;
  std::deque<Expectation> expected_;
  std::vector<ShownBox> boxes_;
  std::vector<std::string> pickers_;
  std::vector<std::string> filePickers_;
  std::vector<Watchdog*> watchdogs_;
};

}  // namespace Norvane::testing
