// CTransfer: a background copy, move, download or synchronisation of vault
// files. The transfer engine itself is reached through one function that
// the program fills in (tests put their own); with none a transfer ends
// with "not supported".
#pragma once
#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "explorer/progress_record.h"

class wxWindow;

namespace Norvane {

class NrvFileSystem;

struct TransferRequest {
  std::vector<std::string> sources;  // local paths or nrv:// URLs, UTF-8
  std::string destination;
  bool replace = false;
  bool copy = false;
  bool merge = false;
};
// The engine: carries a request out, reporting through the record's sink
// (message, cancel check, progress); a Win32 result.
using TransferEngine = std::function<uint32_t(NrvFileSystem& files, const TransferRequest& request, fsProgress& sink)>;
void SetTransferEngine(TransferEngine engine);
// The vault transfer engine, reporting to the record's sink.
TransferEngine VaultTransferEngine();

class CTransfer : public wxThread {
 public:
  CTransfer(const std::u16string& title, const std::u16string& fileToOpen, const std::string& localCopy,
            wxWindow* owner, NrvFileSystem& files, std::atomic<bool>& busy);
  ~CTransfer() override;
  // False (after "Not Enough Resource") when another operation is current;
  // the caller then deletes the object.
  bool Start(TransferRequest request, const std::string& operationText);

 protected:
  ExitCode Entry() override;

 private:
  fsProgress progress_;
  TransferRequest request_;
  std::string operation_;
  std::string localCopy_;
  wxWindow* owner_;
  NrvFileSystem& files_;
  std::atomic<bool>& busy_;
};

}  // namespace Norvane
