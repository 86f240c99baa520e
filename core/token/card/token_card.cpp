/*
 * Carries a token's commands over PC/SC. A command enters at SendCommand, which holds a
 * transaction, splits the data into chained pieces and collects the reply; ExchangeApdu builds
 * each APDU and, with a secure channel open, packs it into an envelope; SendApdu hands it to a
 * relay hook or to Transmit, which recovers from some card resets. Connecting walks the readers by
 * index, and SelectApplet must succeed before the token id can be relied on. transactionDepth and
 * freshTransaction decide when PC/SC is called and whether a reset may be retried, and a
 * process-wide list names readers held in a transaction.
 */
#include "core/token/card/token_card.h"
#include "core/token/card/card_transaction.h"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <set>
#include <string>

#include "core/token/crypto/crypto.h"
#include "platform/settings.h"

namespace Norvane {
namespace {

constexpr DWORD kPreferredProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr size_t kSignatureFirstPart = 7;
constexpr size_t kSignatureSecondPart = 16;
// The last signature part starts at offset 19 and is 16 bytes long, so 35 bytes are the least that
// SelectApplet can read.
constexpr size_t kSelectReplyMinimum = 35;
constexpr uint32_t kMinimumFirmware = 0x60;
// A card that keeps answering with a reset right after a fresh transaction
// is given up after this many reconnects.
constexpr unsigned kResetRetries = 3;
constexpr size_t kPlainChunk = 255;
// Leaves room for the wrapping: header, IV and tags must still fit a record of at most 255 bytes,
// the check ExchangeApdu makes.
constexpr size_t kChannelChunk = 223;
// Longer command data is preceded by a GET RESPONSE that clears a reply the
// token may still hold.
constexpr size_t kStrayReplyThreshold = 64;
constexpr uint8_t kClaChained = 0x10;
constexpr int kChannelReplyOverhead = 16;

// 0xFF in the ids means no token is known. SelectApplet clears first, so a failed select cannot
// leave the previous token's id behind.
void ResetIdentity(TokenCard& c) {
  c.tokenId.fill(0xFF);
  c.masterId.fill(0xFF);
  c.model = 0;
  c.firmwareVersion = 0;
}

}  // namespace

TokenResult PcscResultToTokenResult(LONG pcscResult) {
  if (pcscResult == SCARD_S_SUCCESS) return kTokenOk;
  if (pcscResult == SCARD_E_SHARING_VIOLATION) return kTokenInUse;
  return kTokenPcscFailure;
}

bool TokenTypeMatches(TokenType a, TokenType b) {
  if (a == b || a == kTokenTypeAny || b == kTokenTypeAny) return true;
  auto isMasterKind = [](TokenType t) {
    return t == kTokenTypeGrandMaster || t == kTokenTypeMaster;
  };
  return (a == kTokenTypeMasterOrGrandMaster && isMasterKind(b)) ||
         (b == kTokenTypeMasterOrGrandMaster && isMasterKind(a));
}

// --- keep-alive -------------------------------------------------------------

void KeepAliveStop::Stop() {
  {
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the change.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool KeepAliveStop::WaitFor(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  // True means stopped, false that the interval ran out. The predicate absorbs spurious wake-ups
  // and returns at once when Stop came before the wait.
  return changed_.wait_for(lock, interval, [this] { return stopped_; });
}

uint32_t CardKeepAliveThread(SCARDHANDLE card, PcscApi& pcsc, KeepAliveStop& stop,
                             std::chrono::milliseconds interval, unsigned maxCalls) {
  for (unsigned calls = 0; calls < maxCalls; ++calls) {
    if (stop.WaitFor(interval)) break;
    if (pcsc.Status(card) != SCARD_S_SUCCESS) break;
  }
  return 0;
}

// The thread uses stop_ as soon as it runs, so stop_ has to be constructed before thread_. pcsc is
// kept by pointer and must outlive the thread.
CardKeepAlive::CardKeepAlive(SCARDHANDLE card, PcscApi& pcsc, std::chrono::milliseconds interval,
                             unsigned maxCalls)
    : thread_([this, card, &pcsc, interval, maxCalls] {
        CardKeepAliveThread(card, pcsc, stop_, interval, maxCalls);
      }) {}

CardKeepAlive::~CardKeepAlive() {
  stop_.Stop();
  thread_.join();
}

// --- TokenCard ----------------------------------------------------------------

TokenCard::TokenCard() : TokenCard(SystemPcsc()) {}

TokenCard::TokenCard(PcscApi& pcsc) : pcsc_(pcsc) { InitCryptoLibrary(); }

TokenCard::~TokenCard() {
  keepAlive_.reset();
  ClearDataObjectCache();
  (void)Disconnect();
}

void TokenCard::ClearDataObjectCache() {
  for (auto& [tag, value] : dataObjectCache) SecureWipe(value);
  dataObjectCache.clear();
}

namespace {
std::mutex g_heldMutex;
// A multiset, because two objects may hold readers under the same name; each release must take out
// one entry and leave the other.
std::multiset<std::string> g_heldReaders;
}  // namespace

void TokenCard::HoldReader(bool held) {
  // Repeated calls change nothing, so each object has at most one entry. readerName_ must stay the
  // same between taking and releasing.
  if (held == readerHeld_) return;
  std::lock_guard lock(g_heldMutex);
  if (held) g_heldReaders.insert(readerName_);
  else if (auto it = g_heldReaders.find(readerName_); it != g_heldReaders.end()) g_heldReaders.erase(it);
  readerHeld_ = held;
}

bool TokenCard::ReaderHeldHere(const std::string& name) {
  std::lock_guard lock(g_heldMutex);
  return g_heldReaders.contains(name);
}

// Gives up the hold and joins the keep-alive thread before the handle goes away, since that thread
// still queries it. The context stays for the next connection.
void TokenCard::DropCard(bool resetCard) {
  HoldReader(false);
  keepAlive_.reset();
  if (card != 0) pcsc_.Disconnect(card, resetCard ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
  card = 0;
  transactionDepth = 0;
  freshTransaction = false;
}

TokenResult TokenCard::Disconnect(bool resetCard) {
  DropCard(resetCard);
  LONG r = SCARD_S_SUCCESS;
  if (context != 0) {
    r = pcsc_.ReleaseContext(context);
    context = 0;
  }
  return PcscResultToTokenResult(r);
}

namespace {
// What a context made before a restart of the PC/SC service answers:
// pcsc-lite gives "no service", others "service stopped" or an invalid handle.
bool ServiceRestarted(LONG r) {
  return r == SCARD_E_NO_SERVICE || r == SCARD_E_SERVICE_STOPPED || r == SCARD_E_INVALID_HANDLE;
}
}  // namespace

TokenResult TokenCard::ConnectReader(int index, bool exclusive) {
  std::string readers;
  // A restarted PC/SC service invalidates the context: start once more with
  // a new one (which fails while the service is still down).
  for (int attempt = 0;; ++attempt) {
    if (context == 0) {
      SCARDCONTEXT fresh = 0;
      const LONG r = pcsc_.EstablishContext(SCARD_SCOPE_USER, &fresh);
      if (r != SCARD_S_SUCCESS) return PcscResultToTokenResult(r);
      context = fresh;
    }
    shareMode = exclusive ? 1 : 2;
    const LONG r = pcsc_.ListReaders(context, readers);
    if (r == SCARD_S_SUCCESS) break;
    // Retried once and only for a stale context; a second failure is final.
    if (!ServiceRestarted(r) || attempt > 0) return kTokenPcscFailure;
    // The card handle belongs to the old context, so it is dropped before that context is
    // released.
    DropCard();
    pcsc_.ReleaseContext(context);
    context = 0;
  }

  if (index < 0) return kTokenPcscFailure;
  size_t pos = 0;
  // The list is names ended by NUL with an empty name at the end: in A NUL B NUL NUL, index 1
  // starts at position 2 and gives B.
  for (int i = 0; pos < readers.size() && readers[pos] != '\0'; ++i) {
    size_t end = readers.find('\0', pos);
    if (end == std::string::npos) end = readers.size();
    if (i == index) {
      const std::string name = readers.substr(pos, end - pos);
      // Comes before the held check so that this object's own hold does not count, and before
      // readerName_ changes so that the hold is found under its old name.
      DropCard();
      // Held by another handle of this process: it is not free to be asked.
      if (ReaderHeldHere(name)) return kTokenOk;
      readerName_ = name;
      SCARDHANDLE handle = 0;
      DWORD protocol = 0;
      // Whether a card answered is not reported here: a caller walks the
      // readers by index, and an empty reader fails at the first command.
      if (pcsc_.Connect(context, name.c_str(),
                        shareMode == 1 ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED,
                        kPreferredProtocols, &handle, &protocol) == SCARD_S_SUCCESS) {
        card = handle;
        activeProtocol = protocol;
      }
      return kTokenOk;
    }
    pos = end + 1;
  }
  return kTokenPcscFailure;
}

TokenResult TokenCard::ReadConnectedToken(unsigned& index, bool exclusive) {
  hooks_.transport = nullptr;
  for (;;) {
    const TokenResult r =
        index > static_cast<unsigned>(INT_MAX) ? kTokenPcscFailure
                                                : ConnectReader(static_cast<int>(index), exclusive);
    if (r != kTokenOk) {
      ResetIdentity(*this);
      return r;
    }
    if (SelectApplet() == kTokenOk) return kTokenOk;
    // Not reached for the reader that answered, so index names it on return and a caller adds one
    // to continue.
    ++index;
  }
}

TokenResult TokenCard::ConnectToken(TokenType filter, const std::optional<TokenId>& wanted,
                                    bool exclusive) {
  // The wanted token may already be connected. The card is asked again, and
  // another token now in that reader is not taken for it.
  if (wanted && *wanted == tokenId && SelectApplet() == kTokenOk && *wanted == tokenId) {
    return TokenTypeMatches(TokenTypeOfRole(tokenId[0]), filter) ? kTokenOk : kTokenPcscFailure;
  }
  unsigned index = 0;
  while (ReadConnectedToken(index, exclusive) == kTokenOk) {
    if (TokenTypeMatches(TokenTypeOfRole(tokenId[0]), filter) && (!wanted || *wanted == tokenId))
      return kTokenOk;
    ++index;
  }
  return kTokenPcscFailure;
}

TokenResult TokenCard::BeginTransaction() {
  if (transactionDepth > 0) {
    // Inner calls only count: two begins need two ends, and just the outermost pair reaches PC/SC.
    ++transactionDepth;
    return kTokenOk;
  }
  // An exclusive connection needs no transaction, and a relayed one is
  // held by the side that relays.
  if (shareMode == 1 || hooks_.transport) return kTokenOk;
  LONG r = pcsc_.BeginTransaction(card);
  if (r == SCARD_W_RESET_CARD) {
    // Another connection reset the card since we last held it.
    (void)Reconnect();  // the second begin tells
    r = pcsc_.BeginTransaction(card);
  }
  if (r != SCARD_S_SUCCESS) return PcscResultToTokenResult(r);
  transactionDepth = 1;
  // No command has run yet, so Transmit may answer a reset by reconnecting and sending again.
  freshTransaction = true;
  HoldReader(true);
  return kTokenOk;
}

TokenResult TokenCard::EndTransaction() {
  freshTransaction = false;
  // Also the path for exclusive and relayed connections, whose begin succeeded without raising the
  // depth.
  if (transactionDepth == 0) return kTokenOk;
  if (transactionDepth > 1) {
    --transactionDepth;
    return kTokenOk;
  }
  transactionDepth = 0;
  HoldReader(false);
  return PcscResultToTokenResult(pcsc_.EndTransaction(card, SCARD_LEAVE_CARD));
}

TokenResult TokenCard::Reconnect() {
  if (shareMode != 1) shareMode = 2;
  DWORD protocol = 0;
  LONG r = pcsc_.Reconnect(card, shareMode == 1 ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED,
                           kPreferredProtocols, SCARD_RESET_CARD, &protocol);
  if (r != SCARD_S_SUCCESS) return PcscResultToTokenResult(r);
  activeProtocol = protocol;
  // The transaction is ended and taken anew on the reset card. transactionDepth stays as it is, so
  // the callers' pending ends still balance.
  if (transactionDepth > 0) {
    pcsc_.EndTransaction(card, SCARD_LEAVE_CARD);
    r = pcsc_.BeginTransaction(card);
  }
  return PcscResultToTokenResult(r);
}

TokenResult TokenCard::Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                                uint32_t& replyLength) {
  if (card == 0 || context == 0) return kTokenPcscFailure;
  // Each try overwrites length, so the buffer size is kept for the retries; clamping to it keeps
  // the reported length within the buffer.
  const uint32_t capacity = replyLength;
  for (unsigned resets = 0;; ++resets) {
    const SCARD_IO_REQUEST* header =
        activeProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    DWORD length = capacity;
    const LONG r = pcsc_.Transmit(card, header, command, commandLength, reply, &length);
    replyLength = static_cast<uint32_t>(std::min<DWORD>(length, capacity));
    if (r == SCARD_S_SUCCESS) {
      // From the first successful command on, the card may hold state, and a later reset is no
      // longer retried.
      freshTransaction = false;
      return kTokenOk;
    }
    if (r != SCARD_W_RESET_CARD) return PcscResultToTokenResult(r);
    if (!freshTransaction) {
      // The card lost its state in the middle of our work: the caller must
      // start over; the connection is made usable for that.
      (void)Reconnect();  // the command fails either way
      return kTokenPcscFailure;
    }
    // With resets at 0, 1 and 2 the card is reconnected; a fourth reset in a row gives up.
    if (resets == kResetRetries) return kTokenPcscFailure;
    const TokenResult rr = Reconnect();
    if (rr != kTokenOk) return rr;
  }
}

TokenResult TokenCard::SendApdu(const std::vector<uint8_t>& command, uint32_t offered,
                                std::vector<uint8_t>& reply) {
  std::vector<uint8_t> buffer(offered);
  uint32_t length = offered;
  const TokenResult r =
      hooks_.transport
          ? hooks_.transport(command.data(), static_cast<uint32_t>(command.size()), buffer.data(), &length)
          : Transmit(command.data(), static_cast<uint32_t>(command.size()), buffer.data(), length);
  if (r != kTokenOk) return r;
  // A relay sets its own length. Checked before resize, which would otherwise pad the reply with
  // zeros.
  if (length > offered) return kTokenPcscFailure;
  buffer.resize(length);
  reply = std::move(buffer);
  return kTokenOk;
}

TokenResult TokenCard::ExchangeApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3,
                                    uint8_t dataLength, const uint8_t* data,
                                    std::vector<uint8_t>& reply) {
  std::vector<uint8_t> command(5u + dataLength);
  command[0] = cla;
  command[1] = ins;
  command[2] = p1;
  command[3] = p2;
  command[4] = p3;
  if (dataLength > 0) std::copy_n(data, dataLength, command.begin() + 5);

  if (channelMode != 0) {
    if (ins == kInsGetResponse) {
      // Replies come back wrapped: IV in front, so ask for 16 bytes more.
      const int le = p3 + kChannelReplyOverhead;
      // p3 may be at most 239: 239 + 16 = 255 still fits the Le byte.
      if (le > 0xFF || !hooks_.unwrap) return kTokenWrongData;
      command[4] = static_cast<uint8_t>(le);
      std::vector<uint8_t> wrapped;
      TokenResult r = SendApdu(command, static_cast<uint32_t>(le) + 2, wrapped);
      if (r != kTokenOk) return r;
      r = hooks_.unwrap(wrapped);
      if (r != kTokenOk) return r;
      reply = std::move(wrapped);
      return kTokenOk;
    }
    if (!hooks_.wrap) {
      SecureWipe(command);
      return kTokenWrongData;
    }
    TokenResult r = hooks_.wrap(command);
    // The record becomes the data of one envelope, whose length is a single byte.
    if (r == kTokenOk && command.size() > 0xFF) r = kTokenWrongData;
    if (r != kTokenOk) {
      SecureWipe(command);
      return r;
    }
    const int32_t mode = channelMode;
    // Off for the recursive call, which would otherwise wrap the envelope again without end. The
    // class byte passes through, so a chained piece gives a chained envelope.
    channelMode = 0;
    const auto length = static_cast<uint8_t>(command.size());
    r = ExchangeApdu(cla, kInsEnvelope, 0, 0, length, length, command.data(), reply);
    channelMode = mode;
    return r;
  }

  // A command with data gets only its status word here; its reply data
  // comes through 61xx and GET RESPONSE. Without data, p3 is Le.
  const uint32_t offered = dataLength == 0 ? p3 + 2u : 2u;
  const TokenResult r = SendApdu(command, offered, reply);
  SecureWipe(command);  // may hold a PIN
  return r;
}

TokenResult TokenCard::SendCommand(uint8_t ins, uint8_t p1, uint8_t p2, std::vector<uint8_t>& data,
                                   uint32_t maxReply) {
  // One transaction covers the chained pieces and the reply, so no other connection can send a
  // command in between.
  CardTransactionGuard transaction(*this);
  if (transaction.result() != kTokenOk) return transaction.result();

  const size_t chunk = channelMode != 0 ? kChannelChunk : kPlainChunk;
  std::vector<uint8_t> reply;
  if (data.size() > kStrayReplyThreshold) {
    (void)ExchangeApdu(0x00, kInsGetResponse, 0, 0, 0, 0, nullptr, reply);  // a stray reply: dropped
  }

  size_t offset = 0;
  // Runs once even without data. Without a channel, 300 bytes go out as 255 with class 0x10 and 45
  // with class 0x00.
  do {
    const size_t piece = std::min(chunk, data.size() - offset);
    const bool more = offset + piece < data.size();
    const auto p3 = static_cast<uint8_t>(piece);
    const TokenResult r = ExchangeApdu(more ? kClaChained : 0x00, ins, p1, p2, p3, p3,
                                       data.data() + offset, reply);
    if (r != kTokenOk) return r;
    if (reply.size() < 2) return kTokenStatusWord;
    const uint8_t sw1 = reply[reply.size() - 2];
    if (sw1 != 0x90 && sw1 != 0x61) {
      return StatusWordToResult(static_cast<uint16_t>(sw1 << 8 | reply.back()));
    }
    offset += piece;
  } while (offset < data.size());

  SecureWipe(data);
  // Stops before maxReply is reached. A 61xx left in reply then comes out of StatusWordToResult as
  // kTokenStatusWord.
  while (reply.size() >= 2 && reply[reply.size() - 2] == 0x61 &&
         data.size() + reply.size() < maxReply) {
    data.insert(data.end(), reply.begin(), reply.end() - 2);
    // 6100 gives no exact count, so 255 is asked for. The cap at chunk keeps Le plus 16 within one
    // byte in a channel: 223 + 16 = 239.
    const size_t available = reply.back() == 0 ? 255 : reply.back();
    const auto le = static_cast<uint8_t>(std::min(available, chunk));
    const TokenResult r = ExchangeApdu(0x00, kInsGetResponse, 0, 0, le, 0, nullptr, reply);
    if (r != kTokenOk) return r;
    if (reply.size() < 2) return kTokenStatusWord;
  }
  data.insert(data.end(), reply.begin(), reply.end() - 2);
  return StatusWordToResult(static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back()));
}

TokenResult TokenCard::StatusWordToResult(uint16_t statusWord) {
  if ((statusWord & 0xFF00) == 0x6300) {
    // The low digit is the counter: 63C2 leaves 2 tries.
    retriesLeft = statusWord & 0x0F;
    return kTokenVerifyFailed;
  }
  switch (statusWord) {
    case 0x9000: return kTokenOk;
    case 0x6A82: return kTokenNotFound;
    case 0x6982: return kTokenSecurityStatus;
    case 0x6983: return kTokenMethodBlocked;
    case 0x6A80: return kTokenWrongData;
    case 0x6A88: return kTokenDataNotFound;
    case 0x6A86: return kTokenIncorrectP1P2;
    case 0x6A84: return kTokenNoMemory;
    case 0x6D00: return kTokenNotSupported;
    default: return kTokenStatusWord;
  }
}

TokenResult TokenCard::SelectApplet() {
  ResetIdentity(*this);
  std::vector<uint8_t> data(std::begin(kTokenAppletAid), std::end(kTokenAppletAid));
  const TokenResult r = SendCommand(kInsSelect, 0x04, 0x00, data, kMaxReply);
  if (r != kTokenOk) return r;
  if (data.size() < kSelectReplyMinimum) return kTokenPcscFailure;

  SecretBuffer expected;
  if (settings::ReadBytes(kDeviceSignatureSetting, kSignatureFirstPart + kSignatureSecondPart,
                          expected) != 0)
    return kTokenPcscFailure;
  // Bytes 7 to 13 and 19 to 34 are compared. The gap holds the token id, which differs from token
  // to token and cannot be part of the signature.
  std::array<uint8_t, kSignatureFirstPart + kSignatureSecondPart> seen{};
  std::copy_n(data.begin() + 7, kSignatureFirstPart, seen.begin());
  std::copy_n(data.begin() + 19, kSignatureSecondPart, seen.begin() + kSignatureFirstPart);
  if (!expected.Equals(seen)) return kTokenPcscFailure;

  const uint8_t replyModel = data[3], replyFirmware = data[4];
  if (replyModel == 0x2E && replyFirmware == 0x97) return kTokenPcscFailure;

  // Filled in before the firmware check, so a token that is too old still shows its id although
  // the select fails.
  model = replyModel;
  firmwareVersion = replyFirmware;
  std::copy_n(data.begin() + 14, tokenId.size(), tokenId.begin());
  return firmwareVersion >= kMinimumFirmware ? kTokenOk : kTokenPcscFailure;
}

TokenResult TokenCard::StartKeepAlive() {
  if (card == 0) return kTokenPcscFailure;
  // The old thread is joined before the new one starts; plain assignment would let both run for a
  // moment.
  keepAlive_.reset();
  keepAlive_ = std::make_unique<CardKeepAlive>(card, pcsc_);
  return kTokenOk;
}

// --- CardTransactionGuard ---------------------------------------------------------

CardTransactionGuard::CardTransactionGuard(TokenCard& card, TokenCard* peer, bool closeChannel)
    : card_(&card), peer_(peer), closeChannel_(closeChannel) {
  result_ = card.BeginTransaction();
  cardBegun_ = result_ == kTokenOk;
  // The peer is begun only when the card was, and the two flags record what End has to undo.
  if (cardBegun_ && peer != nullptr) {
    result_ = peer->BeginTransaction();
    peerBegun_ = result_ == kTokenOk;
  }
}

CardTransactionGuard::~CardTransactionGuard() { (void)End(); }

TokenResult CardTransactionGuard::End() {
  // A second End, such as the destructor's after an explicit one, finds card_ null and does
  // nothing.
  if (card_ == nullptr) return kTokenOk;
  TokenResult r = kTokenOk;
  if (cardBegun_) r = card_->EndTransaction();
  if (peerBegun_) r = peer_->EndTransaction();
  if (closeChannel_) {
    for (TokenCard* c : {card_, peer_}) {
      if (c == nullptr) continue;
      if (c->channelMode != 0) c->CloseSecureChannel();
      c->channelMode = 0;
      c->ClearDataObjectCache();
    }
  }
  card_ = nullptr;
  peer_ = nullptr;
  cardBegun_ = peerBegun_ = false;
  return r;
}

}  // namespace Norvane
