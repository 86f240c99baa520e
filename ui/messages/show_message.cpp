/*
 * Shows a message as a plain box or, when it holds link markup, as a dialog with a clickable link.
 * ShowMessage moves to the window thread and picks the form. For the dialog, Initialise estimates
 * the link control's height from the character count, fills the control, then sizes the window
 * from whichever is larger, the estimate or the height the control took.
 */
#include "ui/messages/show_message.h"

#include <algorithm>

#include "core/token/codec/text.h"
#include "platform/web_link.h"
#include "ui/frame/frame.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr int kLinkWidth = 304;
constexpr int kLineHeight = 16;
constexpr int kCharsPerLine = 50;
constexpr int kMinLinkHeight = 48;
constexpr int kHeightBesidesLink = 137;
constexpr double kLinkFontFactor = 1.099;
constexpr int kLogo = 3221;
// The logo is shown at 48 x 48 so that it ends left of the text at x 90.
constexpr int kLogoSize = 48;

}  // namespace

// Only the part from "<a " up to the ">" is taken off; the ">" and the "</a>" still count. 116
// characters inside one link give 116 + 1 + 4 = 121, so 16 * (121 / 50 + 1) = 48.
int LinkControlHeight(std::u16string_view text) {
  size_t length = text.size();
  for (size_t at = text.find(u"<a "); at != std::u16string_view::npos; at = text.find(u"<a ", at + 3)) {
    size_t close = text.find(u'>', at);
    size_t markup = (close == std::u16string_view::npos ? text.size() : close) - at;
    // Unclosed tags each reach to the end of the text and can overlap, so the sum may exceed what
    // is left; the cap keeps the unsigned length from wrapping round.
    length -= std::min(length, markup);
  }
  int lineFeeds = static_cast<int>(std::count(text.begin(), text.end(), u'\n'));
  int height = kLineHeight * (static_cast<int>(length) / kCharsPerLine + 1) + kLineHeight * lineFeeds;
  return std::max(height, kMinLinkHeight);
}

void CCustomMessageDlg::Initialise() {
  SetTitle(ToWx(LoadText(kTextCaption)));
  const int linkHeight = LinkControlHeight(text_);
  auto* picture = static_cast<PictureControl*>(CreateScaledControl(this, kPictureId, kPicture, "", 0, 236, 21));
  auto* link = static_cast<TextControl*>(CreateScaledControl(this, kLinkId, kLink, "", 0, kLinkWidth, linkHeight));
  if (link) EnlargeFont(link, kLinkFontFactor);
  if (footer_.Create(this)) {
    wxWindow* ok = footer_.FindWindow(kFooterOk);
    wxWindow* cancel = footer_.FindWindow(kFooterCancel);
    cancel->Hide();
    ok->Move(cancel->GetPosition());
  }
  if (picture) picture->ShowPicture(kLogo, wxSize(kLogoSize, kLogoSize));
  ShowAt(this, kPictureId, ScaleX(this, 25), ScaleY(this, 25));
  if (link) link->SetLabel(ToWx(text_));
  ShowAt(this, kLinkId, ScaleX(this, 25 + 65), ScaleY(this, 25 + 5));
  // The estimate counts characters; a text that wraps onto more lines has
  // grown its control, and the window grows with it so the link shows.
  const int shownHeight = link ? std::max(ScaleY(this, linkHeight), link->GetSize().y) : ScaleY(this, linkHeight);
  SetWindowHeight(shownHeight + ScaleY(this, kHeightBesidesLink));
  footer_.Dock();
  Bind(EVT_NR_LINK, [this](LinkEvent& event) {
    if (event.Href().empty()) return;
    (void)OpenWebAddress(WideToUtf8(event.Href()));
    EndDialog(kResultCancel);
  }, kLinkId);
}

void ShowMessage(uintptr_t owner, std::string_view text, uint32_t code) {
  wxWindow* window = reinterpret_cast<wxWindow*>(owner);
  CNrDialogModule::RunOnWindowThread([&] {
    if (text.find("<a ") == std::string_view::npos) {
      ShowMessageBox(window, ToWx(Utf8ToWide(text)), ToWx(LoadText(kTextCaption)), BoxButtons::Ok,
                     code != 0 ? BoxIcon::Warning : BoxIcon::Information);
      return;
    }
    // The text is cut at its first NUL; without one, find gives npos and substr keeps it all.
    CCustomMessageDlg dialog(Utf8ToWide(text.substr(0, text.find('\0'))));
    dialog.RunModal(window);
  });
}

}  // namespace Norvane
