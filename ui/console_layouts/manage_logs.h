// The management log dialog, and the list side of the history sorting
// (history_sort.h): the column-click rule and the initial sort.
#pragma once
#include <vector>

#include "core/net/histories.h"
#include "ui/console_layouts/history_sort.h"
#include "ui/console_layouts/log_layouts.h"

namespace Norvane {

// Sorts the list (rows carry record indexes) with `comparator` over the
// records, pointing the process-wide state at them first.
void SortHistoryList(wxListCtrl& list, const std::vector<AccessRecord>& records, HistoryComparator comparator);
void SortHistoryList(wxListCtrl& list, const std::vector<SessionHistoryEntry>& actions,
                     HistoryComparator comparator);

// A header click: the same comparator again reverses the family's
// direction, another one keeps it; then `current` becomes it and the list
// is sorted.
void ClickHistoryColumn(wxListCtrl& list, const std::vector<AccessRecord>& records, HistoryComparator clicked,
                        HistoryComparator& current);
void ClickHistoryColumn(wxListCtrl& list, const std::vector<SessionHistoryEntry>& actions,
                        HistoryComparator clicked, HistoryComparator& current);

// A freshly filled list: the family's direction back to +1, then sorted.
void InitialHistorySort(wxListCtrl& list, const std::vector<AccessRecord>& records, HistoryComparator current);
void InitialHistorySort(wxListCtrl& list, const std::vector<SessionHistoryEntry>& actions,
                        HistoryComparator current);

class wxViewManageLogs : public ManageLogs {
 public:
  // The entries stay the caller's; the list shows them in log order.
  wxViewManageLogs(wxWindow* parent, const std::vector<ManagementLogEntry>& entries);

 protected:
  // Consumed: the log is never sorted.
  void OnColumnClick(wxListEvent&) override {}
};

}  // namespace Norvane
