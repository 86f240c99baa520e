// The children the dialogs embed: the banner header (template 3216), the
// title header (3141) and the footer with its buttons (3142). Each is a
// panel created by the embedding dialog in its Initialise and shown at once;
// when one cannot be created the dialog goes on without it.
#pragma once
#include <wx/panel.h>

namespace Norvane {

// Control ids inside the children.
inline constexpr int kHeaderTitle = 3238;
inline constexpr int kHeaderText = 3239;
inline constexpr int kHeaderRule = 3209;
inline constexpr int kFooterRule = 3210;
inline constexpr int kFooterOk = wxID_OK;          // the Windows button 1
inline constexpr int kFooterCancel = wxID_CANCEL;  // the Windows button 2
inline constexpr int kFooterButton1 = 3212;
inline constexpr int kFooterButton2 = 3213;
inline constexpr int kFooterLink = 3229;
inline constexpr int kBannerPicture = 3218;

// The banner header: white, banner picture, one grey text.
class CHalverinHeader : public wxPanel {
 public:
  wxString text;  // set before Create
  bool Create(wxWindow* parent);
};

// The title header: white, a blue title and a subtitle.
class CGenericHeader : public wxPanel {
 public:
  wxString title, subtitle;  // set before Create
  bool Create(wxWindow* parent);
};

// The button strip docked to the bottom of its parent: OK (default) and
// Cancel, the hidden buttons 3212 and 3213 and the hidden link 3229. The
// parent shows, hides, relabels and enables them by id. Their commands and
// link events reach the parent as its own (they travel up from here).
class CGenericFooter : public wxPanel {
 public:
  bool Create(wxWindow* parent);
  // Puts the footer at the bottom of the parent's client area, size kept.
  void Dock();
  // Lays the buttons out for their labels (a relabelled button calls it).
  void Arrange();
  // A button's width: the template's, or its label's with margins.
  int ButtonWidth(const wxWindow* button) const;

  static constexpr int kButtonWidthDlu = 50;
  static constexpr int kButtonMarginDlu = 6;
  static constexpr int kButtonGapDlu = 7;
};

}  // namespace Norvane
