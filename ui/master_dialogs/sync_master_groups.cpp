/*
 * Copies group names from a second connected Master into the token record held by the group
 * creation dialog. Each poll reads the source into sourceInfo_ and shows how many of its groups
 * the target shares; OnOK then works from that last reading without asking the token again. Groups
 * are matched by ID alone, and the changes go to the record in memory, after which the dialog's
 * list is refreshed.
 */
#include "ui/master_dialogs/sync_master_groups.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include <algorithm>

#include "core/token/session/nr_usb_token.h"
#include "ui/master_dialogs/create_groups.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "Synchronize Master Group Names";
constexpr int kSourceWrapWidth = 285;

std::vector<GroupEntry>::iterator FindId(std::vector<GroupEntry>& groups, const TokenId& id) {
  return std::find_if(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.id == id; });
}

}  // namespace

SyncMasterGroups::SyncMasterGroups(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(FromDIP(wxSize(470, 160)));
  intro_ = new wxStaticText(
      this, wxID_ANY,
      "Group names can be copied from one Master to another wherever the group IDs are\nthe same. To do this, "
      "connect the Master or GrandMaster that you would like to\ncopy group names from. The new group names will "
      "be applied to the current Master.");
  top->Add(intro_, 0, wxEXPAND | wxALL, 10);
  auto* grid = new wxFlexGridSizer(2, 8, 8);
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "Copy Group Names From:"));
  source_ = new wxStaticText(this, wxID_ANY, "Please connect a Master now...");
  grid->Add(source_, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "Number of sync-able groups:"));
  count_ = new wxStaticText(this, wxID_ANY, "None");
  grid->Add(count_, 1, wxEXPAND);
  top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  top->AddStretchSpacer();
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  bottom->AddStretchSpacer();
  syncButton_ = new wxButton(this, wxID_ANY, "Synchronize");
  syncButton_->SetDefault();
  cancelButton_ = new wxButton(this, kEndCancel, "Cancel");
  bottom->Add(syncButton_, 0, wxRIGHT, 5);
  bottom->Add(cancelButton_);
  top->Add(bottom, 0, wxEXPAND | wxALL, 10);
  SetMainSizer(top);

  ConnectEvent(syncButton_, wxEVT_BUTTON, &SyncMasterGroups::OnOK);
}

// The base constructor has already created the labels and buttons the callback uses, and polling
// starts only once the layout is finished. groups_ is borrowed and has to outlive this dialog.
wxSyncMasterGroups::wxSyncMasterGroups(wxCreateGroups* groups)
    : SyncMasterGroups(groups, kTitle),
      groups_(groups),
      poll_(groups->MasterSession(), [this] { RefreshTokenState(); }) {
  FinishLogicLayout();
  poll_.Begin();
}

void wxSyncMasterGroups::RefreshTokenState() {
  NrUsbToken source;  // for this refresh only
  const TokenInfo& target = groups_->Master();
  for (const TokenListEntry& e : ListConnectedTokens(kTokenTypeMasterOrGrandMaster)) {
    // Skips the Master being edited, so it cannot be its own source; the first other one listed is
    // taken.
    if (e.tokenId == target.tokenId) continue;
    (void)source.SelectToken(e.tokenId);
    break;
  }
  // Starts from an empty record so that groups of a token read earlier do not linger.
  sourceInfo_ = TokenInfo{};
  source.GetTokenInfo(sourceInfo_, kInfoDescription | kInfoGroups);
  if (sourceInfo_.connected) {
    source_->SetLabel(wxString::FromUTF8(sourceInfo_.statusText));
    // Counts the source's groups found in either list of the target. With source IDs 1, 2 and 3, 1
    // named and 2 unnamed in the target, the count is 2.
    const auto syncable = std::count_if(sourceInfo_.groups.begin(), sourceInfo_.groups.end(), [&](const GroupEntry& g) {
      auto has = [&](const std::vector<GroupEntry>& list) {
        return std::any_of(list.begin(), list.end(), [&](const GroupEntry& t) { return t.id == g.id; });
      };
      return has(target.groups) || has(target.unnamedGroups);
    });
    count_->SetLabel(wxString::Format("%d", static_cast<int>(syncable)));
    if (syncable > 0) syncButton_->Enable();
  } else {
    source_->SetLabel("Please connect a different Master now...");
    count_->SetLabel("None");
    syncButton_->Disable();
  }
  // Wrap writes line breaks into the label itself, so it has to follow each new SetLabel.
  source_->Wrap(FromDIP(kSourceWrapWidth));
  Layout();
  Fit();
}

void wxSyncMasterGroups::OnOK(wxCommandEvent&) {
  TokenInfo& target = groups_->Master();
  for (const GroupEntry& g : sourceInfo_.groups) {
    if (FindId(target.groups, g.id) != target.groups.end()) {
      // A name that is only the id text leaves a named group as it is.
      (void)UpdateGroupEntry(g, target.groups);
    } else if (const auto free = FindId(target.unnamedGroups, g.id); free != target.unnamedGroups.end()) {
      // Gaining a name moves the group from the unnamed list to the named one, so it never stands
      // in both. Appending to one vector leaves the iterator into the other valid for the erase. A
      // source group in neither list is passed over: no group is added to the target.
      target.groups.push_back(g);
      target.unnamedGroups.erase(free);
    }
  }
  groups_->RefreshGroupList(false);
  EndModal(kEndOk);
}

}  // namespace Norvane
