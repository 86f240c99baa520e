/*
 * Builds the panel with its address line, tool bar and list, and keeps the status line and posted
 * messages going. The constructor connects the session object to the panel, binds the commands and
 * prepares the list, but opens no location: it only writes the default one into the address line.
 * Pressing Enter there starts NavigateTo, which fills rows_ or items_ depending on listMode.
 * UpdateStatusBar reads the same two lists through the index stored with each line. Messages from
 * workers arrive as command events and are shown on the window thread.
 */
#include "explorer/explorer_panel.h"

#include <wx/clipbrd.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/toplevel.h>

#include "core/token/codec/text.h"
#include "explorer/list_clipboard.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr uint32_t kDefaultVaultServerEntry = 3191;

}  // namespace

NrvExplorerPanel::NrvExplorerPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(678, 510), wxTAB_TRAVERSAL),
      gui_(std::make_unique<NorvaneGui>()) {
  gui_->SetParentWindow(this);
  // The server's texts come through the explorer's sink, from any thread.
  gui_->messageSink = &sink_;
  address_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  address_->SetName("text");
  list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_EDIT_LABELS,
                         wxDefaultValidator, "listCtrl");
  BuildToolBar();
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(tools_, 0, wxEXPAND);
  sizer->Add(address_, 0, wxEXPAND | wxALL, 4);
  sizer->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 4);
  SetSizer(sizer);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnPostedMessage, this, kExplorerMessageCommand);
  address_->Bind(wxEVT_TEXT_ENTER, &NrvExplorerPanel::OnAddressEnter, this);
  BindCommands();
  BindTransferCommands();
  BindManagementCommands();
  list_->SetDropTarget(new ListDropTarget(*this));
  // The list control does not take over image lists given by SetImageList, so the panel owns them
  // and must keep them as long as the control uses them.
  smallImages_ = std::make_unique<wxImageList>(16, 16, true);
  largeImages_ = std::make_unique<wxImageList>(32, 32, true);
  LoadItemPictures(*smallImages_, *largeImages_);
  list_->SetImageList(smallImages_.get(), wxIMAGE_LIST_SMALL);
  list_->SetImageList(largeImages_.get(), wxIMAGE_LIST_NORMAL);
  // No mode has this number, so the first SetListMode cannot take its shortcut for an unchanged
  // mode and does create columns.
  listMode = -1;
  SetListMode(1);
  SetListMode(0);
  location_ = "nrv://" + WideToUtf8(LoadText(kDefaultVaultServerEntry));
  SetAddress(wxString::FromUTF8(location_));
}

void NrvExplorerPanel::OnAddressEnter(wxCommandEvent&) {
  (void)NavigateTo(address_->GetValue(), kAnyVaultKind);
  history_.RememberLocation("");
}

// The session object is told to forget the window before the panel's own parts are taken down.
NrvExplorerPanel::~NrvExplorerPanel() { gui_->SetParentWindow(static_cast<wxWindow*>(nullptr)); }

// ChangeValue sends no text event, unlike SetValue, so setting the address from code does not look
// like typing.
void NrvExplorerPanel::SetAddress(const wxString& location) { address_->ChangeValue(location); }

bool NrvExplorerPanel::ClipboardPastable() const { return ClipboardHasFiles(*this); }

// Selected lines are turned into indices of items_ or rows_ by their item data, since sorting
// changes their positions. Indices past the end are skipped.
void NrvExplorerPanel::UpdateStatusBar(wxStatusBar* bar) const {
  if (bar == nullptr) return;
  std::vector<long> selected;
  for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    selected.push_back(static_cast<long>(list_->GetItemData(i)));
  const int count = static_cast<int>(selected.size());
  wxString fields[3];
  const char* plural = count == 1 ? "" : "s";
  if (count == 0) {
    const int rows = list_->GetItemCount();
    fields[0].Printf("%d item%s", rows, rows == 1 ? "" : "s");
  } else if (listMode == 0) {
    fields[0].Printf("%d item%s selected", count, plural);
    if (count == 1 && static_cast<size_t>(selected[0]) < items_.size()) {
      const VaultItem& item = items_[static_cast<size_t>(selected[0])];
      fields[1] = wxString::FromUTF8(item.typeName);
      fields[2] = item.kind == kItemVault ? "Size: " + wxString::FromUTF8(FormatFileSize(item.value))
                                          : "ID: " + wxString::FromUTF8(item.id);
    }
  } else {
    fields[0].Printf("%d item%s selected", count, plural);
    bool folder = false;
    uint64_t size = 0;
    for (long index : selected) {
      if (static_cast<size_t>(index) >= rows_.size()) continue;
      folder = folder || rows_[static_cast<size_t>(index)].isFolder != 0;
      size += static_cast<uint64_t>(rows_[static_cast<size_t>(index)].size);
    }
    // A folder in the selection leaves size and date empty. Otherwise the sizes are added up, and
    // the date appears for a single file only.
    if (!folder) {
      fields[1] = "Size: " + wxString::FromUTF8(FormatFileSize(size));
      if (count == 1 && static_cast<size_t>(selected[0]) < rows_.size())
        fields[2] = "Modified: " + wxString::FromUTF8(rows_[static_cast<size_t>(selected[0])].modifiedText);
    }
  }
  // The count is set only when it differs, as this runs again and again with the update events.
  if (bar->GetFieldsCount() != 3) bar->SetFieldsCount(3);
  for (int i = 0; i < 3; ++i) bar->SetStatusText(fields[i], i);
}

void NrvExplorerPanel::OnPostedMessage(wxCommandEvent& event) {
  // Shown before the check below, so that the window is still there while the message is read.
  posted_.Show(event, this);
  // A run that only carries out a link ends once its message was read.
  if (!shown) wxGetTopLevelParent(this)->Destroy();
}

}  // namespace Norvane
