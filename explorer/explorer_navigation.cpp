// The explorer panel's navigation and views: a location opened as a
// management tree, a vault folder or a file, the list's columns and rows.
#include <gio/gio.h>
#include <wx/artprov.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <algorithm>
#include <string_view>

#include "core/vault/vault_url.h"
#include "explorer/explorer_panel.h"
#include "explorer/file_search.h"
#include "explorer/progress_record.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Reported for a location that cannot be read as a vault link, even after a scheme was put before
// it. It shows as "The system cannot find the path specified."
constexpr int32_t kBadLocation = 3;
constexpr char kTileImagesName[] = ".VaultTileImages";

// The theme's pictures in the places of the list's item pictures.
const wxArtID kItemArt[kItemPictures] = {
    wxART_NORMAL_FILE, wxART_FOLDER,      wxART_HARDDISK,    wxART_EXECUTABLE_FILE, wxART_DELETE,
    wxART_TIP,         wxART_EXECUTABLE_FILE, wxART_DELETE,  wxART_TIP,             wxART_FOLDER_OPEN,
    wxART_DELETE,      wxART_HARDDISK,    wxART_REPORT_VIEW, wxART_CDROM,           wxART_FOLDER_OPEN,
    wxART_EXECUTABLE_FILE, wxART_DELETE,  wxART_TIP,
};

// Asks the theme for the picture and falls back to the plain file picture when the theme has none
// of that name.
wxBitmap Art(const wxArtID& id, int size) {
  wxBitmap bitmap = wxArtProvider::GetBitmap(id, wxART_LIST, wxSize(size, size));
  if (!bitmap.IsOk()) bitmap = wxArtProvider::GetBitmap(wxART_NORMAL_FILE, wxART_LIST, wxSize(size, size));
  // A theme may answer with another size than the one asked for, while an image list holds
  // pictures of one size, so the odd ones are scaled to fit.
  if (bitmap.IsOk() && (bitmap.GetWidth() != size || bitmap.GetHeight() != size))
    bitmap = wxBitmap(bitmap.ConvertToImage().Rescale(size, size, wxIMAGE_QUALITY_HIGH));
  return bitmap;
}

wxString Wide(const std::string& text) { return wxString::FromUTF8(text); }

// The desktop's name and generic icon of a file name's type; empty when the
// type is unknown.
std::pair<std::string, std::string> DesktopType(const std::string& name) {
  // The type is guessed from the name alone, with no file data, so nothing has to be fetched from
  // the server for it.
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  std::pair<std::string, std::string> out;
  if (type != nullptr && !g_content_type_is_unknown(type)) {
    if (gchar* description = g_content_type_get_description(type)) {
      out.first = description;
      g_free(description);
    }
    if (gchar* icon = g_content_type_get_generic_icon_name(type)) {
      out.second = icon;
      g_free(icon);
    }
  }
  g_free(type);
  return out;
}

// "nrv://host[:port][/vault]path" with "/" for an empty path.
std::string CanonicalLocation(const VaultUrl& link) {
  std::string url = "nrv://" + link.host;
  if (link.port != 443) url += ":" + std::to_string(link.port);
  if (!link.vault.empty()) url += "/" + link.vault;
  url += link.path.empty() ? "/" : link.path;
  for (char& c : url)
    if (c == '\\') c = '/';
  return url;
}

// Folder locations are kept with a trailing slash. NavigateTo compares a file's parent with
// location_ as text, which works only while both end the same way.
std::string WithSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}


// Leaves the busy state when it goes.
struct BusyStep {
  // Tied to scope, so that each early return in NavigateTo lowers the count again. The count
  // nests, so the reload NavigateTo may start from within itself does not end the outer step.
  BusyStep() { (void)UpdateBusyCount(1, true); }
  ~BusyStep() { (void)UpdateBusyCount(0, true); }
};

}  // namespace

// Both lists get the pictures in the same order, so one index names the same picture in either
// size. This has to run on empty lists, before FileImageIndex appends to them, because fixed
// numbers such as kPictureFolder are positions in kItemArt.
void LoadItemPictures(wxImageList& small, wxImageList& large) {
  for (const wxArtID& art : kItemArt) {
    (void)small.Add(Art(art, 16));
    (void)large.Add(Art(art, 32));
  }
}

// Hands back the answer of ReportError. NavigateTo goes on after connecting only when that answer
// is 0.
int32_t NrvExplorerPanel::ReportFailure(std::string_view operation, int32_t code) {
  return gui_->ReportError(operation, code);
}

void NrvExplorerPanel::PushHistory(const std::string& location) { history_.Push(location); }

void NrvExplorerPanel::ClearHistory() { history_.Clear(); }

void NrvExplorerPanel::RefreshList() {
  if (!location_.empty()) (void)NavigateTo(Wide(location_ + querySuffix_), kAnyVaultKind);
}

// Empties the list and its data and sets up the columns for the mode. The new generation number
// sets this filling of the list apart from earlier ones; ShowSearch passes it to the search it
// starts.
void NrvExplorerPanel::SetListMode(int mode) {
  rows_.clear();
  items_.clear();
  ++listGeneration_;
  // In the same mode only the lines go, so the columns and the current sort order survive a
  // reload. ClearAll below removes the columns as well.
  if (mode == listMode) {
    list_->DeleteAllItems();
    return;
  }
  listMode = mode;
  comparator_ = DefaultComparator(mode);
  list_->ClearAll();
  // The widths are for the font the layout was drawn for: a date column
  // grows to hold a whole date in this one.
  const int dateWidth = list_->GetTextExtent("12/31/2026 12:59 PM").x + 24;
  int column = 0;
  for (const ListColumn& c : ListColumns(mode)) {
    const int width = std::string_view(c.title) == "Date modified" ? std::max(c.width, dateWidth) : c.width;
    list_->InsertColumn(column++, c.title, c.rightAligned ? wxLIST_FORMAT_RIGHT : wxLIST_FORMAT_LEFT, width);
  }
}

// Gives the picture for a row, asking the desktop once per extension and keeping the answer in
// extensionImages_. It also fills typeNames_ on the way, which AddFileRow relies on.
int NrvExplorerPanel::FileImageIndex(const FileEntry& row) {
  if (row.isFolder != 0) return kPictureFolder;
  const std::string ext = UpperExtension(row.name);
  if (const auto found = extensionImages_.find(ext); found != extensionImages_.end()) return found->second;
  const auto [typeName, icon] = DesktopType(row.name);
  if (!typeName.empty()) typeNames_[ext] = typeName;
  const wxArtID art = icon.empty() ? wxART_NORMAL_FILE : wxArtID(icon);
  (void)largeImages_->Add(Art(art, 32));
  // The index from the small list serves for the large one too, so each picture added to one must
  // also be added to the other.
  const int index = smallImages_->Add(Art(art, 16));
  extensionImages_[ext] = index;
  return index;
}

void NrvExplorerPanel::AddFileRow(const VaultFileInfo& entry) {
  rows_.push_back(MakeFileEntry(entry));
  const FileEntry& row = rows_.back();
  // Has to come before the lookup in typeNames_, since the first file of an extension puts the
  // type's name there.
  const int image = FileImageIndex(row);
  const auto type = typeNames_.find(UpperExtension(row.name));
  const std::vector<std::string> texts =
      FileRowTexts(row, listMode, type == typeNames_.end() ? std::string() : type->second);
  const long at = list_->InsertItem(list_->GetItemCount(), Wide(texts[0]), image);
  for (int column = 1; column < 4; ++column) list_->SetItem(at, column, Wide(texts[column]));
  // The item data holds the row's index in rows_. It stays with the line when SortRows moves it,
  // so the line's position must not be used to find the entry.
  list_->SetItemData(at, static_cast<long>(rows_.size() - 1));
}

void NrvExplorerPanel::ShowItems(const std::string& url) {
  wxBusyCursor wait;
  std::vector<VaultItem> items;
  const uint32_t r = gui_->ListFolderItems(ParseVaultUrl(url), items);
  // A server that finds nothing is shown as an empty list, not as a failure.
  if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) {
    ShowItemList(url, std::move(items));
    return;
  }
  // After a cancelled request the list stays as it was; other failures empty it.
  if (r != kCancelledReportNothing) SetListMode(0);
  (void)ReportFailure("communicate with server", static_cast<int32_t>(r));
  // A refused location brings back the current one, whose rows were just cleared. The comparison
  // with url keeps a refusal of the current location itself from reloading it over and over.
  if (r == ERROR_ACCESS_DENIED && url != location_ && !location_.empty() && location_.back() == '/') RefreshList();
}

void NrvExplorerPanel::ShowItemList(const std::string& url, std::vector<VaultItem> items) {
  PushHistory(url);
  location_ = url;
  querySuffix_.clear();
  SetAddress(Wide(url));
  SetListMode(0);
  // Must follow SetListMode, which clears items_. The indices stored as item data below refer to
  // this order.
  items_ = std::move(items);
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::vector<std::string> texts = ItemRowTexts(items_[i]);
    const long at = list_->InsertItem(list_->GetItemCount(), Wide(texts[0]), ItemImageIndex(items_[i]));
    for (int column = 1; column < 4; ++column) list_->SetItem(at, column, Wide(texts[column]));
    list_->SetItemData(at, static_cast<long>(i));
  }
  SortRows();
  if (list_->GetItemCount() > 0) list_->EnsureVisible(0);
}

// The location and history change before the folder is read, so a failed listing leaves an empty
// list under the new address.
void NrvExplorerPanel::OpenFolder(const std::string& url) {
  wxBusyCursor wait;
  PushHistory(url);
  location_ = url;
  querySuffix_.clear();
  SetAddress(Wide(url));
  std::vector<VaultFileInfo> entries;
  const uint32_t r = gui_->ListDirectory(url, entries, false);
  // Called after the request, so the old rows stay until the answer is there, and before
  // AddFileRow, because it clears rows_.
  SetListMode(1);
  if (r != ERROR_SUCCESS) {
    (void)ReportFailure("open folder path in vault", static_cast<int32_t>(r));
    return;
  }
  // The tile pictures' own file is not one of the user's.
  for (const VaultFileInfo& entry : entries)
    if (entry.name != kTileImagesName) AddFileRow(entry);
  SortRows();
  if (list_->GetItemCount() > 0) list_->EnsureVisible(0);
}

void NrvExplorerPanel::ShowSearch(const std::string& folderUrl, const std::string& term) {
  wxBusyCursor wait;
  querySuffix_ = "?search=" + term;
  PushHistory(folderUrl + querySuffix_);
  SetAddress(Wide(folderUrl + querySuffix_));
  location_ = folderUrl;
  // Raises listGeneration_, so it has to come before Start is given that number.
  SetListMode(2);
  auto* search = new CFileSearch(this, *gui_, controllerBusy);
  // The search object is deleted here only if it did not start; after a successful start this
  // function no longer touches it.
  if (!search->Start(folderUrl, term, listGeneration_)) delete search;
}

// Reads the location, connects, then shows it by its kind. True means the location was accepted: a
// listing, a search or a file opening that fails after that point reports for itself and still
// gives true. For a sync link the answer is that of StartFolderSync.
bool NrvExplorerPanel::NavigateTo(const wxString& location, int expectedKind) {
  if (!shown) {
    // A run that only carries out a link ends here.
    wxGetTopLevelParent(this)->Destroy();
    return false;
  }
  std::string text = location.utf8_string();
  VaultUrl link = ParseVaultUrl(text);
  if (link.type == VAULT_URL_NONE && text.find("://") == std::string::npos) {
    text = "nrv://" + text;
    link = ParseVaultUrl(text);
  }
  if (link.type == VAULT_URL_NONE) {
    (void)ReportFailure("connect to server", kBadLocation);
    return false;
  }
  // Moving within the current vault is allowed while work runs. Another host, port or vault counts
  // as leaving, and so does a link that names no vault while one is open.
  const SessionLoginState session = gui_->LoginSnapshot();
  if (session.connected && (link.host != session.homeHost || link.port != session.homePort ||
                            link.vault != session.currentVault) &&
      BackgroundWorkRunning()) {
    (void)ExplorerMessageBox(
        "You cannot leave this vault because a file operation is currently in progress. Please let the operation "
        "finish and try again.",
        kExplorerCaption, wxOK | wxICON_WARNING, nullptr);
    return false;
  }
  BusyStep busy;
  controllerBusy = true;
  const uint32_t connected = gui_->ConnectForUrl(link, true, false);
  controllerBusy = false;
  if (ReportFailure("connect to server", static_cast<int32_t>(connected)) != 0) return false;

  // With token details already kept, only the basic ones are read, into a separate record, and the
  // identity is read again just when the token id differs.
  if (KeptTokenInfo().connected) {
    TokenInfo basic;
    (void)gui_->Token().GetTokenInfo(basic, 0);
    if (basic.tokenId != KeptTokenInfo().tokenId) (void)gui_->Token().GetTokenInfo(KeptTokenInfo(), kInfoIdentity);
  } else {
    (void)gui_->Token().GetTokenInfo(KeptTokenInfo(), kInfoIdentity);
  }

  std::string url = CanonicalLocation(link);
  // Links of the other types have no file or folder to look up and open as a management list.
  if (link.type != VAULT_URL_PATH && link.type != VAULT_URL_SYNC && link.type != VAULT_URL_SEARCH) {
    ShowItems(WithSlash(url));
    return true;
  }
  VaultFileInfo info;
  uint32_t r = 0;
  {
    wxBusyCursor wait;
    r = gui_->Stat(url, &info);
  }
  if (r != ERROR_SUCCESS) {
    (void)ReportFailure("open path to file or folder", static_cast<int32_t>(r));
    // A shown search stays as it is when one of its entries cannot be opened.
    if (!querySuffix_.empty()) return false;
    if (r == ERROR_FILE_NOT_FOUND && ParentVaultUrl(url) + "/" == location_) {
      (void)NavigateTo(Wide(location_), kAnyVaultKind);
    }
    SetAddress(Wide(location_));
    return false;
  }
  // Takes a fresh snapshot, because the one above was made before connecting. A mismatch only
  // warns, and the navigation goes on.
  if (expectedKind != kAnyVaultKind && static_cast<uint32_t>(expectedKind) != gui_->LoginSnapshot().vaultAccountKind) {
    (void)ExplorerMessageBox(
        "WARNING: This vault is not encrypted as expected. Any files saved to the vault may be accessible on the "
        "server.",
        "Unexpected Vault Encryption", wxOK | wxICON_WARNING, nullptr);
  }
  if (link.type == VAULT_URL_SYNC) return StartFolderSync(WithSlash(url), link.value, -1);
  if (link.type == VAULT_URL_SEARCH) {
    ShowSearch(WithSlash(url), link.value);
    return true;
  }
  if (info.isFolder != 0) {
    OpenFolder(WithSlash(url));
    return true;
  }
  // A file: its folder is shown, and the file opened from a read-only copy.
  const std::string parent = url.substr(0, url.rfind('/') + 1);
  if (parent != location_ && querySuffix_.empty()) OpenFolder(parent);
  else SetAddress(Wide(location_ + querySuffix_));
  OpenFile(url);
  return true;
}

}  // namespace Norvane
