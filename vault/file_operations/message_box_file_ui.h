// The file operations' user side for a window: questions and failures in
// the system's message box, progress in a progress dialog while the
// operation runs on the window thread.
#pragma once
#include <memory>

#include "vault/file_operations/file_operations.h"

class wxWindow;
class wxProgressDialog;

namespace Norvane {

class MessageBoxFileUi : public ShellFileUi {
 public:
  explicit MessageBoxFileUi(wxWindow* owner);
  ~MessageBoxFileUi() override;

  void BringForward() override;
  bool Progress(std::string_view title, uint64_t done, uint64_t total) override;
  Answer Ask(std::string_view title, std::string_view text) override;
  void ReportError(std::string_view title, std::string_view text) override;

 private:
  wxWindow* owner_;
  std::unique_ptr<wxProgressDialog> progress_;
};

}  // namespace Norvane
