// The text controls of the dialogs: a static text (kind 0) and a link text
// (kind 4, link markup as in link_markup.h). Both wrap their text within
// their own width, grow taller when the wrapped text needs it, and draw on
// their parent's background.
//
// A click, Enter or Space on a link sends a LinkEvent (a command event, so
// it travels up to the dialog) with the control's id.
#pragma once
#include <wx/control.h>
#include <wx/event.h>

#include <vector>

#include "ui/frame/link_markup.h"

namespace Norvane {

class LinkEvent : public wxCommandEvent {
 public:
  LinkEvent(wxEventType type, int id, const LinkTarget& link, int index, bool byKeyboard);
  wxEvent* Clone() const override { return new LinkEvent(*this); }

  const std::u16string& Href() const { return link_.href; }
  const std::u16string& LinkId() const { return link_.id; }
  int Index() const { return index_; }
  bool ByKeyboard() const { return byKeyboard_; }  // Enter or Space, not a click

 private:
  LinkTarget link_;
  int index_;
  bool byKeyboard_;
};

wxDECLARE_EVENT(EVT_NR_LINK, LinkEvent);

class TextControl : public wxControl {
 public:
  // `links`: read the text as link markup. `rightAligned`: lines end at the
  // right edge.
  TextControl(wxWindow* parent, int id, const wxString& text, bool links, bool rightAligned,
              const wxSize& size);

  void SetLabel(const wxString& text) override;
  wxString GetLabel() const override { return text_; }
  bool AcceptsFocus() const override { return !markup_.links.empty() && wxControl::AcceptsFocus(); }
  bool AcceptsFocusFromKeyboard() const override { return AcceptsFocus(); }

  const LinkMarkup& Markup() const { return markup_; }
  // The height of the text as wrapped within the control's width.
  int TextHeight() const;
  // A text that wraps onto more lines than the control shows makes it
  // taller (SetLabel does this; call it again after changing the font).
  void GrowToFit();
  // The link under a point of the control's client area, -1 for none.
  int LinkAt(const wxPoint& point) const;
  // Where link `index` is drawn (its first piece); empty when not shown.
  wxRect LinkRect(int index) const;
  // Sends the event of link `index`, as a click or a key would.
  void ActivateLink(int index, bool byKeyboard);

 protected:
  wxSize DoGetBestSize() const override { return GetSize(); }

 private:
  struct Piece {
    wxString text;
    wxRect rect;
    int link;
  };
  void Lay() const;
  void OnPaint(wxPaintEvent&);
  void OnSize(wxSizeEvent&);
  void OnMouse(wxMouseEvent&);
  void OnKey(wxKeyEvent&);
  void OnFocus(wxFocusEvent&);

  wxString text_;
  bool links_;
  bool rightAligned_;
  LinkMarkup markup_;
  int focusedLink_ = 0;
  int pressedLink_ = -1;
  mutable std::vector<Piece> pieces_;
  mutable bool laid_ = false;
};

}  // namespace Norvane
