// PC/SC inside the test process: readers whose cards are SimulatedTokens,
// with no pcscd between. It behaves as pcsc-lite does for what the token
// library uses: shared and exclusive connections, transactions (a second
// handle's BeginTransaction waits its turn; its other calls meanwhile get
// SCARD_E_SHARING_VIOLATION), resets another handle sees as
// SCARD_W_RESET_CARD until it reconnects, and removals as
// SCARD_W_REMOVED_CARD.
//
//   InprocPcsc pcsc({"Reader A", "Reader B"});
//   SimulatedToken token(TokenProfile{.role = 0x81});
//   pcsc.Insert("Reader A", token);   // powered, as pcscd does on insertion
//   TokenCard card(pcsc);
//   pcsc.FailCall(3, SCARD_E_NO_SERVICE);  // the third call from now fails
//
// Fault injection: every PC/SC call counts (Calls()); FailCall(n, result)
// makes call n answer `result` without doing anything. A fault sweep
// fails call N for N = 1, 2, ... until a run makes fewer than N calls.
#pragma once
#include <PCSC/winscard.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/token/transport/pcsc_api.h"
#include "testing/token-sim/simulated_token.h"

namespace Norvane::TokenSim {

class InprocPcsc final : public PcscApi {
 public:
  explicit InprocPcsc(std::vector<std::string> readerNames);
  InprocPcsc(const InprocPcsc&) = delete;
  InprocPcsc& operator=(const InprocPcsc&) = delete;

  // The test's side. The token must stay alive until it is removed (a
  // removal fault removes it too). False for an unknown reader or one that
  // holds another token.
  bool Insert(const std::string& reader, SimulatedToken& token);
  // Handles on the card then see SCARD_W_REMOVED_CARD. False when empty.
  bool Remove(const std::string& reader);
  // The token in the reader; null when it is empty or unknown.
  SimulatedToken* TokenIn(const std::string& reader) const;
  const std::vector<std::string>& ReaderNames() const { return names_; }

  // The PC/SC calls made since construction or ResetCalls().
  uint64_t Calls() const;
  // Call number n (1-based, counting from construction or ResetCalls())
  // returns `result` and does nothing else. One fault is armed at a time.
  void FailCall(uint64_t n, LONG result = SCARD_E_NO_SERVICE);
  void ResetCalls();
  // As a restart of pcscd: contexts made before it (and their handles)
  // answer SCARD_E_NO_SERVICE from then on, as pcsc-lite's do; transactions
  // end. A context established afterwards works.
  void RestartService();
  // Readers whose transaction some handle holds.
  size_t OpenTransactions() const;
  // Connections not yet disconnected (with their context or by themselves).
  size_t OpenHandles() const;
  // Whether this thread is inside a simulated card's command: memory the
  // card uses is the card's, not the host's (a test watching the host's
  // memory leaves it out).
  static bool InCard();

  // PcscApi
  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
  LONG ReleaseContext(SCARDCONTEXT context) override;
  LONG ListReaders(SCARDCONTEXT context, std::string& readers) override;
  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override;
  LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override;
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
  LONG BeginTransaction(SCARDHANDLE card) override;
  LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override;
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const uint8_t* command,
                DWORD commandLength, uint8_t* reply, DWORD* replyLength) override;
  LONG Status(SCARDHANDLE card) override;
  LONG GetAttrib(SCARDHANDLE card, DWORD attribute, uint8_t* buffer, DWORD* length) override;

 private:
  enum class Event { None, Reset, Removed };
  struct Reader {
    std::string name;
    SimulatedToken* token = nullptr;
    SCARDHANDLE transactionHolder = 0;
  };
  struct Handle {
    SCARDCONTEXT context = 0;
    size_t reader = 0;
    DWORD shareMode = SCARD_SHARE_SHARED;
    DWORD protocol = SCARD_PROTOCOL_T1;
    Event event = Event::None;
  };

  // Counts the call; the injected result when this call is to fail.
  std::optional<LONG> Count();
  std::optional<size_t> FindReader(const std::string& name) const;
  // The handle when it may talk to its card: known, no pending event, and
  // no other handle holding the card's transaction.
  LONG Usable(SCARDHANDLE card, Handle*& out);
  void DropHandle(SCARDHANDLE card);
  void Dispose(Handle& h, SCARDHANDLE card, DWORD disposition);
  // Marks every other handle on the reader.
  void Signal(size_t reader, SCARDHANDLE except, Event event);
  void RemoveLocked(size_t reader);

  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Reader> readers_;
  // Context → alive (false once the service restarted under it).
  std::map<SCARDCONTEXT, bool> contexts_;
  std::map<SCARDHANDLE, Handle> handles_;
  uintptr_t nextId_ = 0x1000;
  uint64_t calls_ = 0;
  uint64_t failAt_ = 0;
  LONG failResult_ = SCARD_S_SUCCESS;
};

}  // namespace Norvane::TokenSim
