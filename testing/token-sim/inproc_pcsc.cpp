/*
 * Plays the PC/SC service inside the process: contexts own card handles, handles point to readers
 * by index, and a reader may have a simulated token in it. A caller establishes a context,
 * connects, transmits, perhaps inside a transaction, and disconnects. One mutex guards all of this
 * state, and BeginTransaction sleeps on released_ until the card is free. A reset or removal is
 * recorded on the affected handles and reported when they are next used. The service calls are
 * also counted, so that a chosen one can be made to fail.
 */
#include "testing/token-sim/inproc_pcsc.h"

#include <PCSC/reader.h>

#include <algorithm>

namespace Norvane::TokenSim {

namespace {
// Set around the token's work in Transmit. Being per thread, it reads false on other threads while
// a command runs.
thread_local bool t_inCard = false;
}  // namespace

bool InprocPcsc::InCard() { return t_inCard; }

InprocPcsc::InprocPcsc(std::vector<std::string> readerNames) : names_(std::move(readerNames)) {
  for (const std::string& name : names_) readers_.push_back({name});
}

// The reader keeps a plain pointer, so the token must outlive its stay there. Inserting the token
// that is already in the reader succeeds without powering it on again; a reader occupied by
// another token refuses.
bool InprocPcsc::Insert(const std::string& reader, SimulatedToken& token) {
  std::lock_guard lock(mutex_);
  const std::optional<size_t> at = FindReader(reader);
  if (!at || readers_[*at].token == &token) return at.has_value();
  if (readers_[*at].token != nullptr) return false;
  readers_[*at].token = &token;
  token.PowerOn();
  return true;
}

bool InprocPcsc::Remove(const std::string& reader) {
  std::lock_guard lock(mutex_);
  const std::optional<size_t> at = FindReader(reader);
  if (!at || readers_[*at].token == nullptr) return false;
  RemoveLocked(*at);
  return true;
}

// Needs mutex_ held. Clearing the holder and waking the waiters lets a blocked BeginTransaction
// return SCARD_W_REMOVED_CARD instead of sleeping on. The 0 passed to Signal exempts no handle,
// which relies on 0 not being a handle id.
void InprocPcsc::RemoveLocked(size_t reader) {
  readers_[reader].token = nullptr;
  readers_[reader].transactionHolder = 0;
  Signal(reader, 0, Event::Removed);
  released_.notify_all();
}

SimulatedToken* InprocPcsc::TokenIn(const std::string& reader) const {
  std::lock_guard lock(mutex_);
  const std::optional<size_t> at = FindReader(reader);
  return at ? readers_[*at].token : nullptr;
}

uint64_t InprocPcsc::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// n is compared with the running count, so after ResetCalls, FailCall(3, e) lets two calls through
// and the third returns e. An n already passed does not fire, 0 disarms, and a new fault replaces
// the pending one.
void InprocPcsc::FailCall(uint64_t n, LONG result) {
  std::lock_guard lock(mutex_);
  failAt_ = n;
  failResult_ = result;
}

void InprocPcsc::ResetCalls() {
  std::lock_guard lock(mutex_);
  calls_ = 0;
  failAt_ = 0;
}

void InprocPcsc::RestartService() {
  std::lock_guard lock(mutex_);
  // Contexts are marked dead, not erased, so that later calls on them answer SCARD_E_NO_SERVICE
  // and not SCARD_E_INVALID_HANDLE. Their handles stay until closed.
  for (auto& [id, alive] : contexts_) alive = false;
  for (Reader& r : readers_) r.transactionHolder = 0;
  released_.notify_all();
}

size_t InprocPcsc::OpenTransactions() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(readers_.begin(), readers_.end(),
                                           [](const Reader& r) { return r.transactionHolder != 0; }));
}

size_t InprocPcsc::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

// Called with the lock held before a service call does its work, so a failed Disconnect, for
// example, leaves the handle open. The fault fires once; the next call runs normally.
std::optional<LONG> InprocPcsc::Count() {
  if (++calls_ != failAt_) return std::nullopt;
  failAt_ = 0;
  return failResult_;
}

std::optional<size_t> InprocPcsc::FindReader(const std::string& name) const {
  for (size_t i = 0; i < readers_.size(); ++i)
    if (readers_[i].name == name) return i;
  return std::nullopt;
}

// The mark stays on the handle until it is seen to. Reconnect clears a reset, but nothing clears a
// removal, so an old handle cannot reach a card inserted later in the same reader.
void InprocPcsc::Signal(size_t reader, SCARDHANDLE except, Event event) {
  for (auto& [id, h] : handles_) {
    if (h.reader != reader || id == except) continue;
    // A removal outweighs a reset not yet seen.
    if (event == Event::Removed || h.event == Event::None) h.event = event;
  }
}

// Needs mutex_ held; out is set on success only. The sharing test comes last, so
// SCARD_E_SHARING_VIOLATION means that nothing else is wrong. BeginTransaction, EndTransaction and
// Status each rely on this to give that result their own meaning.
LONG InprocPcsc::Usable(SCARDHANDLE card, Handle*& out) {
  auto it = handles_.find(card);
  if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
  Handle& h = it->second;
  // The lookup by [] adds no entry here, because ReleaseContext drops a context's handles along
  // with it.
  if (!contexts_[h.context]) return SCARD_E_NO_SERVICE;
  if (h.event == Event::Removed) return SCARD_W_REMOVED_CARD;
  if (h.event == Event::Reset) return SCARD_W_RESET_CARD;
  const Reader& r = readers_[h.reader];
  if (r.token == nullptr) return SCARD_W_REMOVED_CARD;
  if (r.transactionHolder != 0 && r.transactionHolder != card) return SCARD_E_SHARING_VIOLATION;
  out = &h;
  return SCARD_S_SUCCESS;
}

// Applies a disposition with mutex_ held. The handle that asked for a reset is not marked, the
// others on the reader are; an eject marks them all, the caller's included. A value other than
// leave, eject or unpower counts as a reset.
void InprocPcsc::Dispose(Handle& h, SCARDHANDLE card, DWORD disposition) {
  SimulatedToken* token = readers_[h.reader].token;
  if (token == nullptr || disposition == SCARD_LEAVE_CARD) return;
  if (disposition == SCARD_EJECT_CARD) {
    RemoveLocked(h.reader);
    return;
  }
  if (disposition == SCARD_UNPOWER_CARD) {
    token->PowerOff();
    token->PowerOn();
  } else {
    token->Reset();
  }
  Signal(h.reader, card, Event::Reset);
}

// A handle closed inside its transaction gives the card up, or the waiters would sleep on. An
// unknown handle is ignored.
void InprocPcsc::DropHandle(SCARDHANDLE card) {
  auto it = handles_.find(card);
  if (it == handles_.end()) return;
  Reader& r = readers_[it->second.reader];
  if (r.transactionHolder == card) {
    r.transactionHolder = 0;
    released_.notify_all();
  }
  handles_.erase(it);
}

LONG InprocPcsc::EstablishContext(DWORD /*scope*/, SCARDCONTEXT* context) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  // Contexts and handles draw from the same counter, so a context id passed as a handle is not
  // mistaken for one.
  const SCARDCONTEXT id = static_cast<SCARDCONTEXT>(nextId_++);
  contexts_[id] = true;
  *context = id;
  return SCARD_S_SUCCESS;
}

LONG InprocPcsc::ReleaseContext(SCARDCONTEXT context) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  const auto known = contexts_.find(context);
  if (known == contexts_.end()) return SCARD_E_INVALID_HANDLE;
  const bool alive = known->second;
  contexts_.erase(known);
  // pcsc-lite closes the context's connections with it.
  std::vector<SCARDHANDLE> owned;
  // The ids are collected first because DropHandle erases from handles_, which would invalidate
  // the iterator of this loop.
  for (const auto& [id, h] : handles_)
    if (h.context == context) owned.push_back(id);
  for (SCARDHANDLE id : owned) DropHandle(id);
  // The client frees its side; the daemon that knew the context is gone.
  return alive ? SCARD_S_SUCCESS : SCARD_E_NO_SERVICE;
}

LONG InprocPcsc::ListReaders(SCARDCONTEXT context, std::string& readers) {
  std::lock_guard lock(mutex_);
  readers.clear();
  if (auto fault = Count()) return *fault;
  if (!contexts_.contains(context)) return SCARD_E_INVALID_HANDLE;
  if (!contexts_[context]) return SCARD_E_NO_SERVICE;
  if (names_.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  // Builds the PC/SC multi-string: readers A and B give A\0B\0\0. Readers without a card are
  // listed too.
  for (const std::string& name : names_) readers.append(name).push_back('\0');
  readers.push_back('\0');
  return SCARD_S_SUCCESS;
}

LONG InprocPcsc::Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                         DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  if (!contexts_.contains(context)) return SCARD_E_INVALID_HANDLE;
  if (!contexts_[context]) return SCARD_E_NO_SERVICE;
  const std::optional<size_t> at = FindReader(reader == nullptr ? "" : reader);
  if (!at) return SCARD_E_UNKNOWN_READER;
  if (readers_[*at].token == nullptr) return SCARD_E_NO_SMARTCARD;
  if ((preferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) return SCARD_E_PROTO_MISMATCH;
  // Exclusive use is refused in both directions: a new exclusive handle beside an existing one,
  // and a new handle beside an exclusive one. Handles that lost their card no longer count.
  for (const auto& [id, h] : handles_) {
    if (h.reader != *at || h.event == Event::Removed) continue;
    if (shareMode == SCARD_SHARE_EXCLUSIVE || h.shareMode == SCARD_SHARE_EXCLUSIVE)
      return SCARD_E_SHARING_VIOLATION;
  }
  const SCARDHANDLE id = static_cast<SCARDHANDLE>(nextId_++);
  // T=1 wins when the caller accepts both protocols.
  const DWORD protocol = (preferredProtocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
  handles_[id] = Handle{context, *at, shareMode, protocol, Event::None};
  *card = id;
  if (activeProtocol != nullptr) *activeProtocol = protocol;
  return SCARD_S_SUCCESS;
}

LONG InprocPcsc::Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                           DWORD initialization, DWORD* activeProtocol) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  auto it = handles_.find(card);
  if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
  Handle& h = it->second;
  if (!contexts_[h.context]) return SCARD_E_NO_SERVICE;
  // A removed card cannot be recovered through this handle, even if a token is in the reader
  // again; the caller has to connect anew.
  if (h.event == Event::Removed || readers_[h.reader].token == nullptr) return SCARD_W_REMOVED_CARD;
  const SCARDHANDLE holder = readers_[h.reader].transactionHolder;
  if (holder != 0 && holder != card) return SCARD_E_SHARING_VIOLATION;
  if ((preferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) return SCARD_E_PROTO_MISMATCH;
  for (const auto& [id, other] : handles_) {
    // The handle's own entry is skipped, so a sole user can switch itself to exclusive.
    if (id == card || other.reader != h.reader || other.event == Event::Removed) continue;
    if (shareMode == SCARD_SHARE_EXCLUSIVE || other.shareMode == SCARD_SHARE_EXCLUSIVE)
      return SCARD_E_SHARING_VIOLATION;
  }
  // The pending reset is cleared before Dispose, since an eject there marks this very handle as
  // removed; clearing afterwards would lose that.
  h.event = Event::None;
  h.shareMode = shareMode;
  h.protocol = (preferredProtocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
  Dispose(h, card, initialization);
  if (activeProtocol != nullptr) *activeProtocol = h.protocol;
  return SCARD_S_SUCCESS;
}

LONG InprocPcsc::Disconnect(SCARDHANDLE card, DWORD disposition) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  auto it = handles_.find(card);
  if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
  // With the service gone the handle is still freed, but the card is left as it is.
  if (!contexts_[it->second.context]) {
    DropHandle(card);
    return SCARD_E_NO_SERVICE;
  }
  // A handle whose card was removed must not reset a different token that has since taken its
  // place.
  if (it->second.event != Event::Removed) Dispose(it->second, card, disposition);
  DropHandle(card);
  return SCARD_S_SUCCESS;
}

LONG InprocPcsc::BeginTransaction(SCARDHANDLE card) {
  std::unique_lock lock(mutex_);
  if (auto fault = Count()) return *fault;
  // The wait releases the lock, so the handle may be closed, reset or cut off meanwhile; each
  // round therefore looks it up again. The call is counted once however long it waits.
  // Transactions do not nest: a holder that begins again succeeds, and one end releases the card.
  for (;;) {
    Handle* h = nullptr;
    const LONG r = Usable(card, h);
    if (r == SCARD_S_SUCCESS) {
      readers_[h->reader].transactionHolder = card;
      return SCARD_S_SUCCESS;
    }
    // pcsc-lite's client waits while another handle holds the card.
    if (r != SCARD_E_SHARING_VIOLATION) return r;
    released_.wait(lock);
  }
}

LONG InprocPcsc::EndTransaction(SCARDHANDLE card, DWORD disposition) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  Handle* h = nullptr;
  const LONG r = Usable(card, h);
  // Another handle holds the card, so this one has no transaction to end.
  if (r == SCARD_E_SHARING_VIOLATION) return SCARD_E_NOT_TRANSACTED;
  if (r != SCARD_S_SUCCESS) return r;
  Reader& reader = readers_[h->reader];
  Dispose(*h, card, disposition);
  // After an eject, RemoveLocked has already cleared the holder and woken the waiters.
  if (reader.transactionHolder == card) {
    reader.transactionHolder = 0;
    released_.notify_all();
  }
  return SCARD_S_SUCCESS;
}

LONG InprocPcsc::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const uint8_t* command,
                          DWORD commandLength, uint8_t* reply, DWORD* replyLength) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  Handle* h = nullptr;
  const LONG r = Usable(card, h);
  if (r != SCARD_S_SUCCESS) return r;
  if (sendPci == nullptr || sendPci->dwProtocol != h->protocol) return SCARD_E_PROTO_MISMATCH;
  if (commandLength < 4) return SCARD_E_INVALID_PARAMETER;
  // The lock stays held while the token works, so a Remove from another thread takes effect after
  // the command.
  const CardAnswer answer = [&] {
    t_inCard = true;
    CardAnswer a = readers_[h->reader].token->Transmit({command, commandLength});
    t_inCard = false;
    return a;
  }();
  // This call reports the broken exchange; later ones on the reader's handles get
  // SCARD_W_REMOVED_CARD.
  if (answer.removed) {
    // The card left mid-command, as a vpcd card whose connection drops.
    RemoveLocked(h->reader);
    return SCARD_E_NOT_TRANSACTED;
  }
  // The token has already run the command and the reply is not kept. The caller learns the size
  // needed, but sending again runs the command again.
  if (answer.reply.size() > *replyLength) {
    *replyLength = static_cast<DWORD>(answer.reply.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::copy(answer.reply.begin(), answer.reply.end(), reply);
  *replyLength = static_cast<DWORD>(answer.reply.size());
  return SCARD_S_SUCCESS;
}

LONG InprocPcsc::Status(SCARDHANDLE card) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  Handle* h = nullptr;
  const LONG r = Usable(card, h);
  // SCardStatus does not wait for the transaction of another handle.
  return r == SCARD_E_SHARING_VIOLATION ? SCARD_S_SUCCESS : r;
}

LONG InprocPcsc::GetAttrib(SCARDHANDLE card, DWORD attribute, uint8_t* buffer, DWORD* length) {
  std::lock_guard lock(mutex_);
  if (auto fault = Count()) return *fault;
  Handle* h = nullptr;
  // Unlike Status, this passes on a sharing violation while another handle holds the card.
  const LONG r = Usable(card, h);
  if (r != SCARD_S_SUCCESS) return r;
  if (attribute != SCARD_ATTR_ATR_STRING) return SCARD_E_UNSUPPORTED_FEATURE;
  const Bytes atr = readers_[h->reader].token->Atr();
  if (atr.size() > *length) {
    *length = static_cast<DWORD>(atr.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::copy(atr.begin(), atr.end(), buffer);
  *length = static_cast<DWORD>(atr.size());
  return SCARD_S_SUCCESS;
}

}  // namespace Norvane::TokenSim
