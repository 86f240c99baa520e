// CFileSearch: a background search of a vault folder tree for names that
// fit a pattern; each hit goes to the panel as a posted event, one at a
// time, stamped with the list generation it was started for.
#pragma once
#include <wx/event.h>
#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/vault/vault_file_info.h"
#include "explorer/progress_record.h"

namespace Norvane {

class NrvFileSystem;

// A hit as the event's client object.
struct SearchHit : wxClientData {
  explicit SearchHit(VaultFileInfo i) : info(std::move(i)) {}
  VaultFileInfo info;
};

// Set by the window thread when it has taken a hit; the search posts the
// next one only after that.
std::atomic<bool>& SearchHitTaken();

class CFileSearch : public wxThread {
 public:
  // owner: where hits go; busy: set while the search exists.
  CFileSearch(wxEvtHandler* owner, NrvFileSystem& files, std::atomic<bool>& busy);
  ~CFileSearch() override;
  // False (after "Not Enough Resource") when another operation is current.
  bool Start(const std::string& rootUrl, const std::string& searchText, int32_t generation);

 protected:
  ExitCode Entry() override;

 private:
  uint32_t Search(const std::string& url, const std::string& relative, const VaultFileInfo* entry);
  // Hands one hit over; false when the search is told to stop meanwhile.
  bool PostHit(VaultFileInfo hit);

  fsProgress progress_;
  wxEvtHandler* owner_;
  NrvFileSystem& files_;
  std::atomic<bool>& busy_;
  std::string root_;
  std::vector<std::string> pieces_;
  int32_t generation_ = 0;
};

}  // namespace Norvane
