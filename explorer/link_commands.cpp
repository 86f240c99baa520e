// The panel's links: a desktop entry that opens a vault location, and one
// that synchronises a vault folder with a local folder. Desktop links are
// link entries (Type=Link): they hold the nrv:// address, never a command.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/listctrl.h>

#include <cerrno>
#include <string>

#include "core/vault/vault_url.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_messages.h"
#include "explorer/explorer_panel.h"
#include "explorer/purchase_page.h"
#include "explorer/sync/transfer_engine.h"
#include "platform/settings.h"
#include "platform/shared_file.h"
#include "platform/unique_fd.h"
#include "platform/web_link.h"
#include "platform/url_protocol.h"
#include "platform/win32_errors.h"
#include "ui/frame/folder_picker.h"
#include "ui/links/policy_link.h"

namespace Norvane {
namespace {

// These name the failed operation to ReportFailure, shared by the several ways each command can
// fail.
constexpr char kDesktopLinkOperation[] = "create link file on desktop";
constexpr char kSyncLinkOperation[] = "create a synchronization link on the desktop";
constexpr char kEmailNotice[] =
    "The NorvaneVault Explorer software must be installed to view the link above. Make sure the link is unbroken "
    "and complete. Copy and Paste the entire link into NorvaneVault Explorer if necessary.";

// The folder `xdg-user-dir DESKTOP` names (run directly, no shell); empty
// when it cannot tell.
std::string DesktopFolder() {
  gchar* out = nullptr;
  gint status = 0;
  char program[] = "xdg-user-dir";
  char which[] = "DESKTOP";
  char* argv[] = {program, which, nullptr};
  // The call waits for the program to end, so the output and the exit status are complete when
  // they are read below.
  if (!g_spawn_sync(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr))
    return {};
  std::string folder = out != nullptr ? out : "";
  g_free(out);
  // A failed exit discards whatever was printed. The output is already copied and freed, so this
  // return leaks nothing.
  if (!g_spawn_check_wait_status(status, nullptr)) return {};
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
  // A relative path is refused because it would be resolved against the explorer's working
  // directory.
  return folder.empty() || folder.front() != '/' ? std::string() : folder;
}

// A value of a desktop entry: the escapes the format knows.
std::string EntryValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      // A raw line break in a name would end its line early, and the rest would be read as another
      // key of the entry.
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A file name made of a display name: no folder separators, no leading dot.
std::string FileNameOf(const std::string& name) {
  std::string out;
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, count as
  // below 0x20 and become underscores.
  for (const char c : name) out += (c == '/' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  if (!out.empty() && out.front() == '.') out.front() = '_';
  return out;
}

// An empty path stays empty instead of turning into the root folder "/".
std::string WithSeparator(std::string path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

}  // namespace

// Answers the address and display name of the one selected row or, with none or several selected,
// of the location shown. An empty pair means there is no target, and the callers must test for it.
std::pair<std::string, std::string> NrvExplorerPanel::SelectedLinkTarget() const {
  if (list_->GetSelectedItemCount() == 1) {
    const long first = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    // The item data is an index into items_ or rows_, not the row's position on screen. It is
    // compared with the vector's size before use; a negative value becomes a huge index and fails
    // the same test.
    const auto index = static_cast<size_t>(list_->GetItemData(first));
    if (listMode == 0) {
      if (index < items_.size()) return {location_ + items_[index].id, items_[index].id};
    } else if (index < rows_.size()) {
      const FileEntry& row = rows_[index];
      std::string name = LastComponent(row.name);
      const size_t dot = name.rfind('.');
      // Only files lose their extension: "report.txt" gives "report" and "a.tar.gz" gives "a.tar",
      // while ".profile" stays whole because its only dot is at 0.
      if (row.isFolder == 0 && dot != std::string::npos && dot > 0) name.erase(dot);
      return {RowUrl(row), name};
    }
    return {};
  }
  if (location_.empty()) return {};
  // Drops the closing separator, which location_ has to carry because item ids are appended to it
  // directly above.
  const std::string url = location_.substr(0, location_.size() - 1);
  return {url, SourceLeafName(url)};
}

// Answers 0 only once the whole entry is written. Failures are put to the user or to ReportFailure
// in here, so callers add no message of their own.
int32_t NrvExplorerPanel::CreateDesktopShortcut(const std::string& target, const std::string& name,
                                                const std::string& description) {
  if (!NrvProtocolInstalled()) {
    (void)ExplorerMessageBox("Creating a desktop link requires the installed version of NorvaneVault Explorer.",
                             "Software Not Installed", wxOK | wxICON_EXCLAMATION, nullptr);
    return static_cast<int32_t>(ERROR_NOT_SUPPORTED);
  }
  if (target.empty() || name.empty()) return ReportFailure(kDesktopLinkOperation, ERROR_PATH_NOT_FOUND);
  const std::string desktop = DesktopFolder();
  if (desktop.empty()) return ReportFailure(kDesktopLinkOperation, ERROR_GEN_FAILURE);
  const std::string file = desktop + "/" + FileNameOf(name) + ".desktop";
  // Catches the usual case early. The exclusive open below still decides, since a file can appear
  // between the two calls.
  if (gui_->Stat(file, nullptr) == ERROR_SUCCESS) return ReportFailure(kDesktopLinkOperation, ERROR_ALREADY_EXISTS);
  const std::string entry = "[Desktop Entry]\nVersion=1.0\nType=Link\nName=" + EntryValue(name) +
                            "\nComment=" + EntryValue(description) + "\nURL=" + EntryValue(target) +
                            "\nIcon=norvane-vault-explorer\n";
  // Never over an existing file, never through a link.
  UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    // A file that appeared after the Stat gives the same code as one found by it.
    const uint32_t code = errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno);
    return ReportFailure(kDesktopLinkOperation, static_cast<int32_t>(code));
  }
  size_t done = 0;
  // write may take only part of the text, so each round continues at the first byte not yet
  // written; an interrupted call is simply repeated.
  while (done < entry.size()) {
    const ssize_t n = write(fd.get(), entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Half an entry would be a broken link, and leaving it would make the next try fail with
      // ERROR_ALREADY_EXISTS.
      unlink(file.c_str());
      return ReportFailure(kDesktopLinkOperation, ERROR_GEN_FAILURE);
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void NrvExplorerPanel::OnCreateDesktopLink(wxCommandEvent&) {
  // An empty name is passed on without the prefix, as "Shortcut to " alone would get past the
  // empty-name test in CreateDesktopShortcut.
  const auto [url, name] = SelectedLinkTarget();
  (void)CreateDesktopShortcut(url, name.empty() ? std::string() : "Shortcut to " + name, "Open an encrypted vault");
}

void NrvExplorerPanel::OnEmailLink(wxCommandEvent&) {
  const auto [url, name] = SelectedLinkTarget();
  if (url.empty() || name.empty()) {
    (void)ReportFailure("create link for email", ERROR_PATH_NOT_FOUND);
    return;
  }
  (void)ReportFailure("open email draft with link", EmailPolicyLink("Link to " + name, "", ParseVaultUrl(url), kEmailNotice));
}

void NrvExplorerPanel::OnCopyLink(wxCommandEvent&) {
  const auto [url, name] = SelectedLinkTarget();
  if (url.empty() || name.empty()) {
    (void)ReportFailure("add link to clipboard", ERROR_PATH_NOT_FOUND);
    return;
  }
  (void)ReportFailure("add link to clipboard", CopyPolicyLink(ParseVaultUrl(url)));
}

void NrvExplorerPanel::OnBuyVault(wxCommandEvent&) {
  std::string page;
  (void)settings::ReadPublicText(kPurchasePageSetting, page);
  const TokenId signedIn = gui_->LoginSnapshot().tokenId;
  // An empty page setting ends in the same message as a failed opening, and no address is built
  // from it.
  if (page.empty() || OpenWebAddress(PurchasePageAddress(page, signedIn)) != 0)
    (void)ExplorerMessageBox("The encrypted cloud storage online store could not be opened.", "Error Opening Website",
                             wxOK | wxICON_ERROR, nullptr);
}

void NrvExplorerPanel::OnCreateSyncLink(wxCommandEvent&) {
  std::string url, name;
  // In a folder or in search results the link covers the whole of location_, whatever rows are
  // selected; only the management items go by the selection.
  if (listMode == 1 || listMode == 2) {
    url = location_;
    name = location_.empty() ? std::string() : SourceLeafName(location_.substr(0, location_.size() - 1));
  } else {
    std::tie(url, name) = SelectedLinkTarget();
  }
  if (url.empty() || name.empty()) {
    (void)ReportFailure(kSyncLinkOperation, ERROR_PATH_NOT_FOUND);
    return;
  }
  std::string local;
  if (!PickFolder(this, "Choose a local folder to synchronize with. A shortcut will be created on the Desktop.",
                  local) ||
      local.empty())
    return;
  // Both parts end in a separator: choosing "/home/me/Work" gives a link ending in
  // "/?sync=/home/me/Work/".
  std::string link = WithSeparator(url) + "?sync=" + WithSeparator(local);
  for (char& c : link)
    if (c == '\\') c = '/';
  // The link is opened at once, but only after its desktop entry exists; a failed entry leaves the
  // panel where it is.
  if (CreateDesktopShortcut(link, "Synchronize with " + name, "Synchronize with encrypted vault") != 0) return;
  (void)NavigateTo(wxString::FromUTF8(link), kAnyVaultKind);
}

}  // namespace Norvane
