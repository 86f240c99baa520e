// ShowMessage: every message of the server client and the dialogs reaches
// the user here. A plain text becomes a message box; a text with a link
// ("<a " markup) becomes CCustomMessageDlg, whose link opens its address in
// the browser (web addresses only, platform/web_link.h).
//
// Callable from any thread: off the window thread it is marshalled there
// and the caller waits until the message is closed (see ui/frame/frame.h
// for the rule this puts on window-thread code).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/frame/frame_dialog.h"
#include "ui/frame/headers.h"

namespace Norvane {

// The MessageSink callback form: `owner` is the owner window (a wxWindow*
// as the sink's user data, 0 for none), `text` UTF-8, `code` 0 for a plain
// notice (information icon), else a result code (warning icon).
void ShowMessage(uintptr_t owner, std::string_view text, uint32_t code);

// The height of the link control for a message text, in pixels at 96 dpi:
// 16 per started 50 characters (the markup of each "<a " tag up to its
// ">" not counted), plus 16 per line feed, at least 48.
int LinkControlHeight(std::u16string_view text);

class CCustomMessageDlg : public FrameDialog {
 public:
  static constexpr int kPictureId = 201;
  static constexpr int kLinkId = 202;

  explicit CCustomMessageDlg(std::u16string text) : text_(std::move(text)) {}

 protected:
  void Initialise() override;

 private:
  std::u16string text_;
  CGenericFooter footer_;
};

}  // namespace Norvane
