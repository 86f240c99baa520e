/*
 * Shows the flash chooser and keeps the sizes in its texts in step with the target's flash. The
 * layout class creates the controls and binds their events to virtual handlers, which the logic
 * class overrides. The presence poll runs RefreshTokenState, which looks for a target and reads
 * its flash size; choice and slider events skip that step. Both paths end in UpdateLayoutControls,
 * which computes layout_ from the controls and target_ and writes the sizes back into the item
 * texts.
 */
#include "ui/master_dialogs/custom_mass_storage.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <array>

#include "ui/controller/value_formats.h"
#include "ui/frame/wx_text.h"
#include "ui/master_dialogs/dialog_support.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "Customize Built-in Flash Disk";
constexpr uint64_t kBytesPerMb = 1048576;

// The factor is widened to 64 bits before multiplying: 4096 MB gives 4294967296 bytes, one more
// than a uint32_t can hold.
wxString SizeText(uint32_t mb) { return ToWx(FormatByteSize(uint64_t{mb} * kBytesPerMb)); }

}  // namespace

CustomMassStorage::CustomMassStorage(wxWindow* parent) : AdminLayout(parent, "") {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(390, 160));
  auto* grid = new wxFlexGridSizer(2, 5, 5);
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "Startup Disk:"), 0, wxALIGN_CENTER_VERTICAL);
  startupChoice_ = new wxChoice(this, wxID_ANY);
  // The position of an item is its meaning: the selection index goes to ComputeFlashLayout as it
  // is, and UpdateLayoutControls rewrites items 1 and 2 by index. Item 0 keeps this text for good.
  startupChoice_->Append("Use default read-only startup disk (64.0 MB)");
  startupChoice_->Append("Create custom read-only startup disk (64.0 MB)");
  startupChoice_->Append("Create custom writable startup disk (64.0 MB)");
  startupChoice_->SetSelection(0);
  grid->Add(startupChoice_, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "Encrypted Flash:"), 0, wxALIGN_CENTER_VERTICAL);
  encryptedChoice_ = new wxChoice(this, wxID_ANY);
  encryptedChoice_->Append("Create writable encrypted disk");
  encryptedChoice_->Append("Create read-only encrypted disk");
  encryptedChoice_->SetSelection(0);
  grid->Add(encryptedChoice_, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "Space Allocation:"), 0, wxALIGN_CENTER_VERTICAL);
  allocationSlider_ = new wxSlider(this, wxID_ANY, 0, 0, kMaxAllocation);
  grid->Add(allocationSlider_, 1, wxEXPAND);
  top->Add(grid, 1, wxEXPAND | wxALL, 10);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  okButton_ = new wxButton(this, wxID_ANY, "OK");
  okButton_->SetDefault();
  buttons->Add(okButton_, 0, wxRIGHT, 5);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetMainSizer(top);

  using Self = CustomMassStorage;
  ConnectEvent(this, wxEVT_INIT_DIALOG, &Self::OnInitDialog);
  // OnLayoutChanged is overloaded by event type, so the cast names the overload; the call through
  // the pointer still reaches the override.
  const auto onChoice = static_cast<void (Self::*)(wxCommandEvent&)>(&Self::OnLayoutChanged);
  ConnectEvent(startupChoice_, wxEVT_CHOICE, onChoice);
  ConnectEvent(encryptedChoice_, wxEVT_CHOICE, onChoice);
  const auto onScroll = static_cast<void (Self::*)(wxScrollEvent&)>(&Self::OnLayoutChanged);
  for (const auto& type : {wxEVT_SCROLL_TOP, wxEVT_SCROLL_BOTTOM, wxEVT_SCROLL_LINEUP, wxEVT_SCROLL_LINEDOWN,
                           wxEVT_SCROLL_PAGEUP, wxEVT_SCROLL_PAGEDOWN, wxEVT_SCROLL_THUMBTRACK,
                           wxEVT_SCROLL_THUMBRELEASE, wxEVT_SCROLL_CHANGED})
    ConnectEvent(allocationSlider_, type, onScroll);
  ConnectEvent(okButton_, wxEVT_BUTTON, &Self::OnOK);
}

// Deleting the selected item loses the selection, so it is read first and restored last. Inserting
// at the same index leaves the other positions alone, and SetSelection sends no event, so
// UpdateLayoutControls is not entered again from here.
void SetChoiceItemText(wxChoice& choice, unsigned int item, const wxString& text) {
  if (choice.GetString(item) == text) return;
  const int selection = choice.GetSelection();
  choice.Delete(item);
  choice.Insert(text, item);
  choice.SetSelection(selection);
}

// The callback uses target_ and layout_, which are declared after poll_ and constructed later, so
// polling must not start here; OnInitDialog starts it.
wxCustomMassStorage::wxCustomMassStorage(wxWindow* parent, NrUsbToken* masterSession)
    : CustomMassStorage(parent), MasterDlg(masterSession), poll_(masterSession, [this] { RefreshTokenState(); }) {
  SetTitle(kTitle);
  FinishLogicLayout();
}

// Setting values from code sends no events, so the sizes stay as they are until the next
// UpdateLayoutControls. With the default startup disk that call also sets the allocation back to
// 0.
void wxCustomMassStorage::SetChoices(int startupChoice, int encryptedChoice, int allocation) {
  startupChoice_->SetSelection(startupChoice);
  encryptedChoice_->SetSelection(encryptedChoice);
  allocationSlider_->SetValue(allocation);
}

void wxCustomMassStorage::OnInitDialog(wxInitDialogEvent&) { poll_.Begin(); }

void wxCustomMassStorage::RefreshTokenState() {
  BusyCursorScope busy;
  TokenInfo info;
  // Without the operator's token the poll stops first, so that no further refresh runs while the
  // posted end is still waiting.
  if (!MasterSession()->GetTokenInfo(info, 1).valid) {
    poll_.Stop();
    EndModalFromRefresh(*this, kEndOk);
    return;
  }
  NrUsbToken& target = Target().Token();
  // A target that still answers keeps the sizes already shown; the search and the flash read below
  // run when there is none.
  if (target.GetTokenInfo(info, 1).valid) return;
  (void)target.Connect(IsGrandMaster() ? kTokenTypeMaster : kTokenTypeUser);  // none found: sizes of 0
  // Kept in the member so that later control changes compute from this reading without going to
  // the token.
  target.GetTokenInfo(target_, kInfoFlash);
  UpdateLayoutControls();
}

void wxCustomMassStorage::UpdateLayoutControls() {
  const bool custom = startupChoice_->GetSelection() != kDefaultStartupDisk;
  // Must come before the slider is read below, or an allocation left over from a custom disk would
  // count for the default one.
  if (!custom) allocationSlider_->SetValue(0);
  allocationSlider_->Enable(custom);
  const uint32_t encrypted =
      ComputeFlashLayout(startupChoice_->GetSelection(), encryptedChoice_->GetSelection(), 1,
                         allocationSlider_->GetValue(), FlashSizeMb(target_), layout_);
  const wxString startup = SizeText(layout_.startupSizeMb), flash = SizeText(encrypted);
  SetChoiceItemText(*startupChoice_, 1, wxString::Format("Create custom read-only startup disk (%s)", startup));
  SetChoiceItemText(*startupChoice_, 2, wxString::Format("Create custom writable startup disk (%s)", startup));
  SetChoiceItemText(*encryptedChoice_, 0, wxString::Format("Create writable encrypted disk (%s)", flash));
  SetChoiceItemText(*encryptedChoice_, 1, wxString::Format("Create read-only encrypted disk (%s)", flash));
  // Longer sizes must not be clipped; shorter ones leave the dialog as it is.
  const wxSize best = GetBestSize(), now = GetSize();
  if (best.x > now.x || best.y > now.y) Fit();
  Layout();
}

void wxCustomMassStorage::OnLayoutChanged(wxCommandEvent&) { UpdateLayoutControls(); }
void wxCustomMassStorage::OnLayoutChanged(wxScrollEvent&) { UpdateLayoutControls(); }
void wxCustomMassStorage::OnOK(wxCommandEvent&) { EndModal(kEndOk); }

}  // namespace Norvane
