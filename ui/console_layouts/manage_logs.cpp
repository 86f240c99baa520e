/*
 * Fills the management log dialog and runs the sorting shared by the history lists. The exported
 * overloads for access records and session actions forward to templates, which choose the matching
 * record pointer and direction inside HistorySort(). That state is shared by the lists, so a sort
 * points it at its own records first. Rows carry the index of their record as item data, and this
 * must be set before a list is sorted.
 */
#include "ui/console_layouts/manage_logs.h"

#include <algorithm>
#include <cstdio>

#include "core/token/codec/text.h"
#include "ui/console_layouts/layout_parts.h"

namespace Norvane {
namespace {

// First byte of a policy id whose entry is shown by that id; entries with another first byte get a
// fixed text.
constexpr uint8_t kPolicyItemKind = 3;

// Maps a record type to its pointer in the shared sort state. It returns a reference so that Sort
// can assign through it; a further record type needs its own specialisation.
template <typename Record>
const std::vector<Record>*& Pointer();
template <>
const std::vector<AccessRecord>*& Pointer<AccessRecord>() {
  return HistorySort().accessRecords;
}
template <>
const std::vector<SessionHistoryEntry>*& Pointer<SessionHistoryEntry>() {
  return HistorySort().actions;
}
// Each record type has its own direction, so reversing one kind of list leaves the other alone.
template <typename Record>
int8_t& Direction();
template <>
int8_t& Direction<AccessRecord>() {
  return HistorySort().accessDirection;
}
template <>
int8_t& Direction<SessionHistoryEntry>() {
  return HistorySort().actionDirection;
}

template <typename Record>
void Sort(wxListCtrl& list, const std::vector<Record>& records, HistoryComparator comparator) {
  // The pointer is set before sorting because the comparator receives only item data. It stays set
  // afterwards, so the vector must outlive later use of the comparators.
  Pointer<Record>() = &records;
  list.SortItems(comparator, 0);
}

template <typename Record>
void Click(wxListCtrl& list, const std::vector<Record>& records, HistoryComparator clicked,
           HistoryComparator& current) {
  // With direction 1, a second click on the same column gives -1 and a third gives 1 again.
  // Negation yields an int, hence the cast.
  if (clicked == current) Direction<Record>() = static_cast<int8_t>(-Direction<Record>());
  current = clicked;
  Sort(list, records, clicked);
}

template <typename Record>
void Initial(wxListCtrl& list, const std::vector<Record>& records, HistoryComparator current) {
  // The direction is shared state and may still be -1 from an earlier list, so it is reset before
  // the first sort.
  Direction<Record>() = 1;
  Sort(list, records, current);
}

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

void SortHistoryList(wxListCtrl& list, const std::vector<AccessRecord>& records, HistoryComparator comparator) {
  Sort(list, records, comparator);
}
void SortHistoryList(wxListCtrl& list, const std::vector<SessionHistoryEntry>& actions,
                     HistoryComparator comparator) {
  Sort(list, actions, comparator);
}
void ClickHistoryColumn(wxListCtrl& list, const std::vector<AccessRecord>& records, HistoryComparator clicked,
                        HistoryComparator& current) {
  Click(list, records, clicked, current);
}
void ClickHistoryColumn(wxListCtrl& list, const std::vector<SessionHistoryEntry>& actions,
                        HistoryComparator clicked, HistoryComparator& current) {
  Click(list, actions, clicked, current);
}
void InitialHistorySort(wxListCtrl& list, const std::vector<AccessRecord>& records, HistoryComparator current) {
  Initial(list, records, current);
}
void InitialHistorySort(wxListCtrl& list, const std::vector<SessionHistoryEntry>& actions,
                        HistoryComparator current) {
  Initial(list, actions, current);
}

wxViewManageLogs::wxViewManageLogs(wxWindow* parent, const std::vector<ManagementLogEntry>& entries)
    : ManageLogs(parent, "Remote Management History") {
  logList_->InsertColumn(0, "Policy ID", wxLIST_FORMAT_LEFT, FromDIP(125));
  logList_->InsertColumn(1, "Name", wxLIST_FORMAT_LEFT, FromDIP(120));
  logList_->InsertColumn(2, Utf8(ApplyTokenWording("USB token ID")), wxLIST_FORMAT_LEFT, FromDIP(96));
  logList_->InsertColumn(3, "Access time", wxLIST_FORMAT_LEFT, FromDIP(124));
  logList_->InsertColumn(4, "Connecting IP", wxLIST_FORMAT_LEFT, FromDIP(96));
  for (size_t i = 0; i < entries.size(); ++i) {
    const ManagementLogEntry& entry = entries[i];
    wxString first = "MANAGEMENT CHANGE";
    if (entry.policyId[0] == kPolicyItemKind) {
      const auto& id = entry.policyId;
      // Six bytes in hex, for example 03-00-00-00-01-2A.
      first = wxString::Format("%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
    }
    // The other columns use the row returned by the insertion, not the index asked for.
    const long row = logList_->InsertItem(static_cast<long>(i), first);
    logList_->SetItem(row, 1, Utf8(entry.name));
    logList_->SetItem(row, 2, Utf8(FormatTokenId(entry.tokenId)));
    logList_->SetItem(row, 3, Utf8(FormatConsoleTime(entry.accessTime)));
    logList_->SetItem(row, 4, Utf8(entry.connectingIp));
    logList_->SetItemData(row, static_cast<long>(i));
  }
  // Widths are adjusted after filling, when the texts are known.
  WidenColumnsToTheirTexts(*logList_);
  FinishLogicLayout();
}

}  // namespace Norvane
