// Vault files on the display's clipboard and in drags: the data object the
// explorer offers (the private list of vault links, the file URIs of their
// drive paths and the copied-files text that file managers paste), and the
// files the clipboard offers the explorer.
#pragma once
#include <wx/dataobj.h>

#include <memory>
#include <string>
#include <vector>

#include "explorer/drop_data.h"

namespace Norvane {

class NrvExplorerPanel;

wxDataFormat VaultFilesFormat();   // "QuilloVaultFiles"
wxDataFormat UriListFormat();      // "text/uri-list"
wxDataFormat CopiedFilesFormat();  // "x-special/gnome-copied-files"

// The outgoing data: the three targets over one data object's blocks.
class VaultFilesData : public wxDataObject {
 public:
  explicit VaultFilesData(std::shared_ptr<CDropFileDataObject> data) : data_(std::move(data)) {}
  wxDataFormat GetPreferredFormat(Direction dir = Get) const override;
  size_t GetFormatCount(Direction dir = Get) const override;
  void GetAllFormats(wxDataFormat* formats, Direction dir = Get) const override;
  size_t GetDataSize(const wxDataFormat& format) const override;
  bool GetDataHere(const wxDataFormat& format, void* buffer) const override;
  bool SetData(const wxDataFormat&, size_t, const void*) override { return false; }

 private:
  std::vector<uint8_t> Bytes(const wxDataFormat& format) const;
  std::shared_ptr<CDropFileDataObject> data_;
};

// Puts the links on the clipboard (Cut: move). 0, or -1 when the clipboard
// refused; an empty list puts nothing and answers 0.
int PutFilesOnClipboard(const std::vector<std::string>& urls, NrvExplorerPanel& panel, bool move);

// What the clipboard offers a paste: vault links (only the accepted ones)
// or local paths, and whether they were cut.
struct OfferedFiles {
  bool offered = false;  // one of the three formats is there
  bool vaultSource = false;
  bool cut = false;
  std::vector<std::string> sources;
};
OfferedFiles ReadClipboardFiles();

// The clipboard holds a format a paste on the panel takes now.
bool ClipboardHasFiles(const NrvExplorerPanel& panel);

}  // namespace Norvane
