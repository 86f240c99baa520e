// The session history dialog: the details of one vault session and the
// file actions of that session read from the server.
#pragma once
#include <vector>

#include "core/net/histories.h"
#include "ui/console_layouts/history_sort.h"
#include "ui/console_layouts/log_layouts.h"

namespace Norvane {

class NorvaneGui;

class wxRvSessHistory : public SessionHistory {
 public:
  // record and gui are read only here. A failed action log leaves the
  // details alone (5 and 50 unreported, other codes reported).
  wxRvSessHistory(wxWindow* parent, NorvaneGui& gui, const AccessRecord& record);

  // Whether the action log was read (its list is shown).
  bool HasActions() const { return actionList_->IsShown(); }

 protected:
  void OnColumnClick(wxListEvent& event) override;

  std::vector<SessionHistoryEntry> actions_;
  HistoryComparator current_ = CompareActionByTime;
};

// The privilege of an access record as the details show it.
std::string PrivilegeGivenText(char privilege);

}  // namespace Norvane
