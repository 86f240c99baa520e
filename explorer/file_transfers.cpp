// The panel's transfers: what is copied or moved where, the questions
// about existing targets, opening a vault file through the private cache,
// and the start of a folder synchronisation.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/statusbr.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <memory>

#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"
#include "explorer/explorer_panel.h"
#include "explorer/file_cache.h"
#include "explorer/operation_dialogs.h"
#include "explorer/sync/transfer_engine.h"
#include "explorer/transfer.h"
#include "ui/controller/configured_servers.h"

namespace Norvane {
namespace {

constexpr char kSyncOperation[] = "synchronize folders";

// The absolute path with links and dot segments resolved, or empty when the path does not exist.
// realpath allocates the result with malloc, hence free as the deleter.
std::string Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real != nullptr ? std::string(real.get()) : std::string();
}

// The user's home folder, links resolved; empty when unknown.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  // A HOME that is unset or relative is not used; the account entry of the effective user takes
  // its place.
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = getpwuid(geteuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  return home != nullptr ? Resolved(home) : std::string();
}

// An existing folder inside the home folder (not the home folder itself).
bool InsideHome(const std::string& folder) {
  const std::string home = HomeFolder();
  // Both sides are resolved before they are compared, so a link or ".." inside the home folder
  // that leads out of it is judged by where it ends.
  const std::string real = Resolved(folder);
  struct stat st {};
  if (home.empty() || real.empty() || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The prefix must end at a separator. With the home folder /home/u, seven characters long,
  // /home/u/d has a slash at index 7 and passes, while /home/u2 has a 2 there and fails. A home of
  // "/" already ends with the separator, so it is let through without that test.
  return real.size() > home.size() && real.compare(0, home.size(), home) == 0 &&
         (home == "/" || real[home.size()] == '/');
}

// The last folder name of a path that ends with a separator.
std::string LastFolderName(const std::string& path) {
  // "/Docs/Sub/" gives "Sub"; a path of separators only gives an empty string, by which
  // StartFolderSync recognises the root.
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const size_t slash = trimmed.find_last_of("/\\");
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

void NrvExplorerPanel::StartTransfer(const std::vector<std::string>& sources, const std::string& destination,
                                     const std::string& title, bool move) {
  // The targets are all looked up before anything starts, so the user gets one question for the
  // whole set, and an error in the lookup leaves every file where it was.
  if (sources.empty()) return;
  int existing = 0;
  {
    // The block takes the busy cursor away before a question appears.
    wxBusyCursor wait;
    for (const std::string& source : sources) {
      const std::string target = JoinName(destination, SourceLeafName(source));
      // An item onto itself or into itself: nothing to do.
      if (target == source || target.find(source + "/") != std::string::npos) return;
      const uint32_t r = gui_->Stat(target, nullptr);
      // Not found is the normal case of a free name. Any other error ends the whole transfer,
      // because it would be unknown whether something is about to be replaced.
      if (r == ERROR_SUCCESS) ++existing;
      else if (r != ERROR_FILE_NOT_FOUND && r != ERROR_PATH_NOT_FOUND) {
        (void)ReportFailure("start file transfer", static_cast<int32_t>(r));
        return;
      }
    }
  }
  const std::string name = SourceLeafName(sources.front());
  const bool one = sources.size() == 1;
  bool merge = false;
  if (existing > 0) {
    // A move can only replace or stop, so yes or no is enough and merge stays false. A copy has a
    // third way, merging, and gets its own dialog.
    if (move) {
      const wxString question =
          one ? wxString::FromUTF8("The destination folder already contains a file named '" + name +
                                   "'. Would you like to replace the existing file?")
              : wxString::Format("The destination folder already contains %d of the specified files. Would you like "
                                 "to continue and replace the existing file(s)?",
                                 existing);
      if (ExplorerMessageBox(question, "File or Folder Already Exists", wxYES_NO | wxICON_EXCLAMATION, nullptr) !=
          wxYES)
        return;
    } else {
      const wxString message = one ? wxString::FromUTF8("The destination folder already contains a file named '" +
                                                        name + "'")
                                   : wxString::Format("The destination folder already contains %d of the specified "
                                                      "files.",
                                                      existing);
      (void)UpdateBusyCount(1, false);
      DlgAskOverwite ask(this, message);
      const int answer = ask.ShowModal();
      (void)UpdateBusyCount(0, false);
      // The busy count raised for the dialog has been lowered by now, so leaving here keeps it
      // balanced.
      if (answer == wxID_CANCEL) return;
      // Yes merges; the remaining answer overwrites and leaves merge false.
      merge = answer == wxID_YES;
    }
  }
  const std::string verb = move ? "move" : "copy";
  const std::string operation = one ? verb + " file '" + name + "'" : verb + " all selected files";
  auto* transfer = new CTransfer(Utf8ToWide(title + "..."), u"", "", this, *gui_, controllerBusy);
  // Start returning false leaves the object with this method, which deletes it. After true it must
  // not be touched here.
  if (!transfer->Start(TransferRequest{sources, destination, existing > 0, !move, merge}, operation)) delete transfer;
}

void NrvExplorerPanel::OnFileOperation(const std::vector<std::string>& sources, const std::string& destination,
                                       const wxPoint& dropPoint, bool move) {
  if (listMode != 1 && listMode != 2) return;
  std::string to = destination;
  // An empty destination stands for a drop on the list: the target is the folder row under the
  // point, or the shown folder if there is none.
  if (to.empty()) {
    to = location_;
    // The row whose rectangle holds the point: the same coordinates the
    // drop target marks rows in.
    for (long i = 0; i < list_->GetItemCount(); ++i) {
      wxRect bounds;
      if (!list_->GetItemRect(i, bounds) || !bounds.Contains(dropPoint)) continue;
      // The item's data is the index into rows_, which need not be the row's position in the list.
      const auto index = static_cast<size_t>(list_->GetItemData(i));
      // The trailing slash makes the row a folder path like location_. A file row leaves the
      // target at the shown folder.
      if (index < rows_.size() && rows_[index].isFolder != 0) to = JoinName(location_, rows_[index].name) + "/";
      break;
    }
  }
  StartTransfer(sources, to, move ? "Moving" : "Copying", move);
}

// Checks the name, prepares the cache folder and starts a copy into it; the method returns while
// the download is still running.
void NrvExplorerPanel::OpenFile(const std::string& url) {
  const std::string name = SourceLeafName(url);
  const std::string operation = "download file '" + name + "'";
  // The name is taken from the URL and becomes part of a local path, so it is checked before the
  // two are joined.
  if (const uint32_t r = CheckRelativeName(name, true); r != 0) {
    (void)ReportFailure(operation, static_cast<int32_t>(r));
    return;
  }
  std::string folder;
  if (const uint32_t r = PrepareFileCache(folder); r != 0) {
    (void)ReportFailure(operation, static_cast<int32_t>(r));
    return;
  }
  // Joined without a separator, so the folder from PrepareFileCache has to end with one.
  const std::string localCopy = folder + name;
  // An earlier copy is brought up to date: its owner may write it again.
  struct stat st {};
  // lstat does not follow links, so only a regular file of this name is unsealed, not something a
  // link points to.
  if (lstat(localCopy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)SealCachedCopy(localCopy, false);
  // Only for streamed media is the path passed on as a file to open; other types get an empty
  // string there.
  const std::string fileToOpen = IsStreamedMediaName(localCopy) ? localCopy : std::string();
  auto* transfer =
      new CTransfer(u"Downloading Read-Only Copy", Utf8ToWide(fileToOpen), localCopy, this, *gui_, controllerBusy);
  if (!transfer->Start(TransferRequest{{url}, folder, true, true, true}, operation)) delete transfer;
}

// A choice of -1 asks for the direction, wxID_YES downloads and wxID_NO uploads. The paths, the
// server and the local folder are checked in that order before the question, so a refused link
// never gets as far as asking. True means only that the transfer has started.
bool NrvExplorerPanel::StartFolderSync(const std::string& folderUrl, const std::string& syncValue, int choice) {
  // The local folder: a folder path, named by its last component.
  std::string local = syncValue;
  if (local.empty() || (local.back() != '/' && local.back() != '\\')) {
    (void)ReportFailure(kSyncOperation, ERROR_INVALID_PARAMETER);
    return false;
  }
  const VaultUrl link = ParseVaultUrl(folderUrl);
  // Accepts a vault folder below the root: the path must end with a slash and have a name before
  // it, so "/" alone is refused.
  if (link.type != VAULT_URL_PATH || link.path.empty() || link.path.back() != '/' ||
      LastFolderName(link.path).empty()) {
    (void)ReportFailure(kSyncOperation, ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string vaultName = LastFolderName(link.path);
  // A link may name any server and any folder: only a server of the list,
  // and only an existing folder of the user's own.
  TokenInfo info;
  (void)gui_->GetTokenInfo(info, kInfoOffline);
  // The server in the token information counts as well as the configured list.
  if (!IsConfiguredServer(link.host, link.port, info.vaultServer)) {
    (void)ExplorerMessageBox(wxString::FromUTF8("The synchronization link names the server " + link.host + ":" +
                                                std::to_string(link.port) +
                                                ", which is not one of the servers configured on this computer. "
                                                "The folders were not synchronized."),
                             "Synchronize Files in Folders", wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  if (!InsideHome(local)) {
    (void)ExplorerMessageBox(wxString::FromUTF8("The local folder '" + local +
                                                "' does not exist or is not inside your home folder. The folders "
                                                "were not synchronized."),
                             "Synchronize Files in Folders", wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  int mode = choice;
  if (mode == -1) {
    (void)UpdateBusyCount(1, false);
    // A link can arrive while the panel is not shown; the dialog then has no parent.
    DlgAskSynchronize ask(shown ? this : nullptr, "Synchronize Files in Folders",
                          wxString::FromUTF8("Synchronizing '" + vaultName + "' on the server " + link.host + ":" +
                                             std::to_string(link.port) + " with '" + local +
                                             "' on the local computer."));
    mode = ask.ShowModal();
    (void)UpdateBusyCount(0, false);
    if (mode == wxID_CANCEL) return false;
  }
  VaultFileInfo folder;
  // ReportFailure hands the code back, so one call both reports an error and ends the method. The
  // lookup follows the question, so cancelling costs no request to the server.
  if (ReportFailure(kSyncOperation, static_cast<int32_t>(gui_->Stat(folderUrl, &folder))) != 0) return false;
  // A choice handed in by the caller may be some other value; no direction is assumed for it.
  if (mode != wxID_YES && mode != wxID_NO) return false;
  const bool download = mode == wxID_YES;
  auto* transfer = new CTransfer(download ? u"Synchronizing Changes From Vault" : u"Synchronizing Changes To Vault",
                                 u"", "", this, *gui_, controllerBusy);
  // The source of an upload is named without its trailing separator: "/home/u/sync/" becomes
  // "/home/u/sync". The size test keeps "/" from becoming empty. The target keeps its separator in
  // both directions.
  std::string localFolder = local;
  while (localFolder.size() > 1 && (localFolder.back() == '/' || localFolder.back() == '\\')) localFolder.pop_back();
  const TransferRequest request = download ? TransferRequest{{folderUrl}, local, true, true, true}
                                           : TransferRequest{{localFolder}, folderUrl, true, true, true};
  // The same ownership as in StartTransfer: the object is deleted here only if it did not start.
  if (!transfer->Start(request, download ? "download changes from vault" : "upload changes to vault")) {
    delete transfer;
    return false;
  }
  return true;
}

void NrvExplorerPanel::ClearFileCache() {
  const std::string folder = FileCacheFolder();
  if (folder.empty()) return;
  wxBusyCursor wait;
  struct stat st {};
  // The separator is cut off because with it lstat would follow a link in the folder's place. When
  // nothing is there, the status bar is left alone.
  if (lstat(folder.substr(0, folder.size() - 1).c_str(), &st) != 0) return;
  auto* frame = dynamic_cast<wxFrame*>(wxGetTopLevelParent(this));
  if (wxStatusBar* bar = frame != nullptr ? frame->GetStatusBar() : nullptr) {
    // The texts below go to fields 0 to 2, which must exist before they are set.
    if (bar->GetFieldsCount() != 3) bar->SetFieldsCount(3);
    bar->SetStatusText("Clearing file cache...", 0);
    bar->SetStatusText("", 1);
    bar->SetStatusText("", 2);
  }
  (void)gui_->Delete(folder.substr(0, folder.size() - 1), true);
}

}  // namespace Norvane
