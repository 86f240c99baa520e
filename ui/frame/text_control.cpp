/*
 * Shows wrapped text whose links can be clicked or chosen by keyboard. SetLabel turns the text
 * into runs, Lay breaks these into placed pieces, and painting, measuring and hit testing read the
 * pieces. Lay runs on demand and keeps its result until SetLabel or OnSize clears laid_. Mouse and
 * keys both end in ActivateLink, which sends EVT_NR_LINK.
 */
#include "ui/frame/text_control.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/settings.h>

#include <algorithm>

#include "ui/frame/wx_text.h"

namespace Norvane {

wxDEFINE_EVENT(EVT_NR_LINK, LinkEvent);

namespace {
const wxColour kLinkColour(0, 102, 204);
}

LinkEvent::LinkEvent(wxEventType type, int id, const LinkTarget& link, int index, bool byKeyboard)
    : wxCommandEvent(type, id), link_(link), index_(index), byKeyboard_(byKeyboard) {}

TextControl::TextControl(wxWindow* parent, int id, const wxString& text, bool links,
                         bool rightAligned, const wxSize& size)
    : wxControl(parent, id, wxPoint(0, 0), size, wxBORDER_NONE | wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE),
      links_(links),
      rightAligned_(rightAligned) {
  // wxAutoBufferedPaintDC requires this style; OnPaint then fills the whole background itself.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetLabel(text);
  Bind(wxEVT_PAINT, &TextControl::OnPaint, this);
  Bind(wxEVT_SIZE, &TextControl::OnSize, this);
  Bind(wxEVT_LEFT_DOWN, &TextControl::OnMouse, this);
  Bind(wxEVT_LEFT_UP, &TextControl::OnMouse, this);
  Bind(wxEVT_MOTION, &TextControl::OnMouse, this);
  Bind(wxEVT_KEY_DOWN, &TextControl::OnKey, this);
  Bind(wxEVT_SET_FOCUS, &TextControl::OnFocus, this);
  Bind(wxEVT_KILL_FOCUS, &TextControl::OnFocus, this);
}

void TextControl::SetLabel(const wxString& text) {
  text_ = text;
  if (links_) {
    markup_ = ParseLinkMarkup(FromWx(text));
  } else {
    markup_ = {};
    // Without links the whole text is one plain run, so a "<a" in it is shown as typed, and the
    // empty list of links leaves the keys nothing to activate.
    markup_.runs.push_back({FromWx(text), -1});
  }
  focusedLink_ = 0;
  laid_ = false;
  GrowToFit();
  Refresh();
}

int TextControl::TextHeight() const {
  Lay();
  int bottom = 0;
  for (const Piece& p : pieces_) bottom = std::max(bottom, p.rect.GetBottom() + 1);
  return bottom;
}

void TextControl::GrowToFit() {
  const wxSize size = GetSize();
  // A control this narrow has no real width yet; wrapping to it would put every character on its
  // own line and ask for a huge height.
  if (size.x <= 1) return;
  Lay();
  // Only a text that wraps: a single line keeps the height it was given.
  const bool wraps = !pieces_.empty() && pieces_.back().rect.y > 0;
  const int needed = TextHeight();
  // The height only grows: a shorter text set later leaves the control as tall as it was.
  if (wraps && needed > size.y) SetSize(wxSize(size.x, needed));
}

// Breaks the runs into words and places them line by line within the
// control's width; '\n' starts a new line, a word wider than the line is
// cut by characters.
void TextControl::Lay() const {
  if (laid_) return;
  pieces_.clear();
  // wxClientDC takes a non-const window, while Lay is const so that the const readers can call it.
  wxClientDC dc(const_cast<TextControl*>(this));
  wxFont font = GetFont();
  dc.SetFont(font);
  const int width = std::max(1, GetClientSize().x);
  const int lineHeight = dc.GetCharHeight();
  // One line exists from the start, so lines.back() is valid for the first word.
  std::vector<std::vector<Piece>> lines(1);
  int x = 0;
  auto newLine = [&] {
    lines.emplace_back();
    x = 0;
  };
  auto place = [&](const wxString& word, int link) {
    int w = dc.GetTextExtent(word).x;
    // A blank does not wrap, even past the edge. In a width of 100, a blank from 98 to 102 stays
    // on its line and is dropped later, and the next word starts a new line.
    if (x > 0 && x + w > width && !word.IsEmpty() && word[0] != ' ') newLine();
    if (x == 0 && word == " ") return;  // no blank at a line start
    if (w > width && x == 0) {
      wxString part;
      for (wxUniChar c : word) {
        // Each line takes at least one character, even one wider than the line. With a width of 50
        // and characters 8 wide, a word of 20 is cut into 6, 6, 6 and 2, and the text goes on at x
        // = 16.
        if (!part.IsEmpty() && dc.GetTextExtent(part + c).x > width) {
          lines.back().push_back({part, wxRect(0, 0, dc.GetTextExtent(part).x, lineHeight), link});
          newLine();
          part.clear();
        }
        part += c;
      }
      w = dc.GetTextExtent(part).x;
      lines.back().push_back({part, wxRect(0, 0, w, lineHeight), link});
      x = w;
      return;
    }
    lines.back().push_back({word, wxRect(x, 0, w, lineHeight), link});
    x += w;
  };
  for (const LinkRun& run : markup_.runs) {
    wxString text = ToWx(run.text);
    wxString word;
    for (wxUniChar c : text) {
      // Dropped so that "\r\n" counts as one line break.
      if (c == '\r') continue;
      if (c == '\n' || c == ' ' || c == '\t') {
        if (!word.IsEmpty()) place(word, run.link);
        word.clear();
        if (c == '\n') newLine();
        else place(" ", run.link);
        continue;
      }
      word += c;
    }
    // The end of a run also ends the word, since a piece belongs to one link at most: "page</a>."
    // gives the pieces "page" and ".".
    if (!word.IsEmpty()) place(word, run.link);
  }
  int y = 0;
  for (auto& line : lines) {
    while (!line.empty() && line.back().text == " ") line.pop_back();
    int x0 = 0;
    if (!line.empty()) {
      // Position again: words were placed at running offsets from 0.
      int run = 0;
      for (auto& p : line) {
        p.rect.x = run;
        run += p.rect.width;
      }
      // Measured after the blanks at the line's end are gone, so the visible text meets the right
      // edge: 150 of 200 pixels used moves the line by 50. A line wider than the control starts at
      // 0.
      if (rightAligned_) x0 = std::max(0, width - run);
    }
    for (auto& p : line) {
      p.rect.x += x0;
      p.rect.y = y;
      pieces_.push_back(p);
    }
    // Empty lines advance y too, which keeps the space between paragraphs.
    y += lineHeight;
  }
  laid_ = true;
}

// Blanks inside a link carry its index, so the gaps between its words on a line can be clicked as
// well.
int TextControl::LinkAt(const wxPoint& point) const {
  Lay();
  for (const Piece& p : pieces_) {
    if (p.link >= 0 && p.rect.Contains(point)) return p.link;
  }
  return -1;
}

wxRect TextControl::LinkRect(int index) const {
  Lay();
  for (const Piece& p : pieces_) {
    // Gives the first word only, not the whole link, which may run over several lines; empty when
    // no piece matches.
    if (p.link == index && p.text != " ") return p.rect;
  }
  return {};
}

void TextControl::ActivateLink(int index, bool byKeyboard) {
  // Turns away the -1 of plain text and any index the current text does not have.
  if (index < 0 || index >= static_cast<int>(markup_.links.size())) return;
  LinkEvent event(EVT_NR_LINK, GetId(), markup_.links[index], index, byKeyboard);
  event.SetEventObject(this);
  // A command event travels up to the parent windows, so a dialog can handle the links of its
  // texts. Handlers have run when this returns.
  ProcessWindowEvent(event);
}

void TextControl::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  wxWindow* parent = GetParent();
  // The parent's colour makes the control look transparent.
  dc.SetBackground(wxBrush(parent ? parent->GetBackgroundColour() : GetBackgroundColour()));
  dc.Clear();
  Lay();
  wxFont plain = GetFont();
  wxFont underlined = plain;
  underlined.SetUnderlined(true);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const wxColour text = IsEnabled() ? GetForegroundColour()
                                    : wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
  for (const Piece& p : pieces_) {
    bool link = p.link >= 0;
    dc.SetFont(link ? underlined : plain);
    // A disabled control keeps its links underlined but grey.
    dc.SetTextForeground(link && IsEnabled() ? kLinkColour : text);
    dc.DrawText(p.text, p.rect.GetTopLeft());
  }
  if (HasFocus() && !markup_.links.empty()) {
    // One dotted frame per line of the focused link.
    dc.SetPen(wxPen(kLinkColour, 1, wxPENSTYLE_DOT));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    wxRect line;
    for (const Piece& p : pieces_) {
      if (p.link != focusedLink_) continue;
      // Pieces are stored line by line, so a new y means the frame of the line before is complete;
      // the last frame is drawn after the loop.
      if (!line.IsEmpty() && p.rect.y != line.y) {
        dc.DrawRectangle(line.Inflate(1, 0));
        line = wxRect();
      }
      line = line.IsEmpty() ? p.rect : line.Union(p.rect);
    }
    if (!line.IsEmpty()) dc.DrawRectangle(line.Inflate(1, 0));
  }
}

void TextControl::OnSize(wxSizeEvent& event) {
  // The line breaks depend on the width, so the pieces are placed anew at the next use.
  laid_ = false;
  Refresh();
  event.Skip();
}

void TextControl::OnMouse(wxMouseEvent& event) {
  int link = LinkAt(event.GetPosition());
  if (event.GetEventType() == wxEVT_MOTION) {
    SetCursor(link >= 0 ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
  } else if (event.LeftDown()) {
    pressedLink_ = link;
    if (link >= 0) {
      focusedLink_ = link;
      if (AcceptsFocus()) SetFocus();
    }
  } else if (event.LeftUp()) {
    // A click counts only when the button is released on the link it was pressed on; dragging away
    // cancels it. The pressed link is cleared first, so handlers of the link event find no press
    // pending.
    int pressed = pressedLink_;
    pressedLink_ = -1;
    if (link >= 0 && link == pressed) ActivateLink(link, false);
  }
  event.Skip();
}

void TextControl::OnKey(wxKeyEvent& event) {
  const int count = static_cast<int>(markup_.links.size());
  switch (event.GetKeyCode()) {
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
    case WXK_SPACE:
      // The key is not skipped, so it ends here even in a text without links.
      if (count > 0) ActivateLink(focusedLink_, true);
      return;
    case WXK_TAB:
      // With three links Tab goes from 0 to 1 to 2, and the next Tab leaves the control.
      // focusedLink_ stays where it was for the next visit.
      if (count > 1 && !event.ShiftDown() && focusedLink_ + 1 < count) {
        ++focusedLink_;
        Refresh();
        return;
      }
      if (count > 1 && event.ShiftDown() && focusedLink_ > 0) {
        --focusedLink_;
        Refresh();
        return;
      }
      // wxWANTS_CHARS brings Tab here instead of to the dialog's navigation, so moving on has to
      // be asked for; without this the focus would be stuck.
      Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
      return;
    default:
      event.Skip();
  }
}

void TextControl::OnFocus(wxFocusEvent& event) {
  // The dotted frame is drawn only while the control has the focus, so both gaining and losing it
  // need a repaint.
  Refresh();
  event.Skip();
}

}  // namespace Norvane
