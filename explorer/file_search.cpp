/*
 * Walks a vault folder tree on a detached thread and hands each entry whose name fits the search
 * text to the owner's event queue. Start prepares the root and the pattern and launches the
 * thread; Entry runs the recursive Search, which calls PostHit for every match. The window thread
 * and the search alternate through one shared flag, so at most one hit is under way. The progress
 * record carries stop requests in, and holds the window open until Finish.
 */
#include "explorer/file_search.h"

#include <chrono>

#include "core/token/codec/text.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_messages.h"
#include "explorer/explorer_search.h"
#include "platform/win32_errors.h"

namespace Norvane {

// Starts as true so that the first hit need not wait for an earlier one to be taken.
std::atomic<bool>& SearchHitTaken() {
  static std::atomic<bool> taken{true};
  return taken;
}

CFileSearch::CFileSearch(wxEvtHandler* owner, NrvFileSystem& files, std::atomic<bool>& busy)
    : wxThread(wxTHREAD_DETACHED), progress_(u"File Search", u"", u""), owner_(owner), files_(files), busy_(busy) {
  busy_ = true;
}

CFileSearch::~CFileSearch() {
  busy_ = false;
  // Last: once the record leaves the shared state the window may go.
  progress_.Finish();
}

// Once Run succeeds the detached thread deletes the object itself when it ends, so a caller may
// not touch it after true.
bool CFileSearch::Start(const std::string& rootUrl, const std::string& searchText, int32_t generation) {
  root_ = rootUrl;
  // Search adds the slashes itself; a root kept as "/Docs/" would give "/Docs//a.txt".
  if (!root_.empty() && root_.back() == '/') root_.pop_back();
  pieces_ = SearchPieces(searchText);
  generation_ = generation;
  if (progress_.registered != 0 && Run() == wxTHREAD_NO_ERROR) return true;
  (void)ExplorerMessageBox(
      "The file search could not start because there were too many other operations already running. Please wait "
      "for the other operations to finish and try again.",
      "Not Enough Resource", wxOK | wxICON_EXCLAMATION, nullptr);
  return false;
}

wxThread::ExitCode CFileSearch::Entry() {
  {
    BusyLockGuard hold(*BackgroundOperations().lock);
    progress_.progress = kProgressWhole;
  }
  std::string name = PathLeafName(root_);
  // Cuts the extension for display: "a.b.txt" becomes "a.b", while ".txt" keeps its leading dot
  // and stays whole.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  ProgressMessage(&progress_,
                  ("Searching for files in '" + ShortenForDisplay(wxString::FromUTF8(name)).utf8_string() + "' ...")
                      .c_str());
  const uint32_t r = Search(root_, "", nullptr);
  // Reported while the record still holds the window open: a closing window
  // serves the report and goes only after Finish.
  if (r != 0) (void)ReportOperationFailure("complete file search", static_cast<int32_t>(r), nullptr);
  busy_ = false;
  progress_.Finish();
  return nullptr;
}

bool CFileSearch::PostHit(VaultFileInfo hit) {
  std::atomic<bool>& taken = SearchHitTaken();
  using std::chrono::milliseconds;
  // Waits 3 ms, then 10 ms, then 100 ms for each further try: quick when the window keeps up,
  // cheap when it does not.
  const milliseconds steps[] = {milliseconds(3), milliseconds(10)};
  size_t step = 0;
  // Gives up when told to stop: the window may be closing and never take it.
  while (!taken.exchange(false)) {
    if (progress_.keepGoing == 0) return false;
    wxMilliSleep(static_cast<unsigned long>(step < 2 ? steps[step++].count() : 100));
  }
  wxCommandEvent event(wxEVT_MENU, kCmdSearchResult);
  event.SetInt(generation_);
  // wxCommandEvent does not free its client object, so the handler of the hit has to.
  event.SetClientObject(new SearchHit(std::move(hit)));
  wxQueueEvent(owner_, event.Clone());
  return true;
}

uint32_t CFileSearch::Search(const std::string& url, const std::string& relative, const VaultFileInfo* given) {
  if (progress_.keepGoing == 0) {
    ProgressMessage(&progress_, "Aborting search operation ...");
    return kCancelledReportNothing;
  }
  VaultFileInfo entry;
  // Children come with the data of their parent's listing, which saves a Stat for each; only the
  // root is looked up.
  if (given != nullptr) {
    entry = *given;
  } else if (const uint32_t r = files_.Stat(url, &entry); r != 0) {
    return r;
  }
  const bool isRoot = given == nullptr;
  const bool hit = !isRoot && SearchMatches(entry.name, pieces_);
  // Done after matching, which looks at the bare name. From here the name is the path below the
  // root, such as "Sub/a.txt".
  entry.name = relative + entry.name;
  if (hit && !PostHit(entry)) return kCancelledReportNothing;
  if (entry.isFolder == 0) return 0;
  const std::string childRelative = isRoot ? std::string() : entry.name + "/";
  std::vector<VaultFileInfo> children;
  const uint32_t listed = files_.ListDirectory(url + "/", children, false);
  uint32_t kept = 0;
  for (const VaultFileInfo& child : children) {
    const uint32_t r = Search(url + "/" + child.name, childRelative, &child);
    if (r == kCancelledReportNothing) return r;
    // One unreadable branch does not end the search; its error is kept and returned after the
    // siblings.
    if (r != 0) kept = r;
  }
  if (listed != 0 && listed != ERROR_NO_MORE_FILES) return listed;
  return kept;
}

}  // namespace Norvane
