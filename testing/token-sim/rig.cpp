/*
 * Puts a simulated token into a virtual reader and drives it through the system's PC/SC service.
 * The reader list is parsed anew from the environment at each lookup, and a SimulatedTokenOnReader
 * picks its reader from it by index when built. Insert and Remove act on the vpcd card first and
 * then poll PC/SC until the change shows, so a test goes on with both sides in agreement. Each
 * PC/SC helper opens a short-lived context of its own, so the helpers share no handle.
 */
#include "testing/token-sim/rig.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "platform/win32_errors.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::TokenSim {

TokenProfile DemoTokenProfile() { return TokenProfile{.role = 0x01, .serial = kDemoTokenSerial}; }

void PrepareDemoToken(TokenState& state) {
  // The key id is 01 followed by the serial, high byte first: serial 0x00004004 gives 01 00 00 40
  // 04.
  Bytes id{0x01, uint8_t(kDemoTokenSerial >> 24), uint8_t(kDemoTokenSerial >> 16), uint8_t(kDemoTokenSerial >> 8),
           uint8_t(kDemoTokenSerial)};
  HoldKey(state, id, KeyModel::RandomKey());
  // The user PIN (reference 80), padded with FF to 8 bytes.
  SecretBuffer pin(8);
  // Fill before copying: "4711" then overwrites the first four bytes, giving 34 37 31 31 FF FF FF
  // FF. The sizeof minus 1 leaves the literal's NUL out.
  std::fill_n(pin.data(), 8, uint8_t{0xFF});
  std::copy_n(kDemoTokenPin, sizeof kDemoTokenPin - 1, pin.data());
  state.secrets["pin.80.value"] = std::move(pin);
}

uint32_t ParseRigReaders(std::string_view text, std::vector<RigReader>& out) {
  // Pairs gather in a local list, so `out` keeps its old content when any pair is malformed.
  std::vector<RigReader> readers;
  while (!text.empty()) {
    size_t end = text.find(';');
    std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Empty pairs are skipped, so a trailing or doubled ';' is accepted.
    if (pair.empty()) continue;
    // The last '=' splits the pair, so a reader name may itself contain '='; "a=b=5" is reader
    // "a=b" on port 5.
    size_t eq = pair.rfind('=');
    if (eq == std::string_view::npos || eq == 0) return ERROR_INVALID_DATA;
    std::string_view port = pair.substr(eq + 1);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text after '=' must be a decimal number from 1 to 65535. Port 0 is refused because
    // a RigReader with port 0 stands for "no reader" in Insert and Remove.
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 0xFFFF)
      return ERROR_INVALID_DATA;
    readers.push_back({std::string(pair.substr(0, eq)), static_cast<uint16_t>(value)});
  }
  out = std::move(readers);
  return ERROR_SUCCESS;
}

std::vector<RigReader> RigReaders() {
  std::vector<RigReader> out;
  const char* env = std::getenv("NORVANE_RIG_READERS");
  if (env == nullptr || ParseRigReaders(env, out) != ERROR_SUCCESS) out.clear();
  return out;
}

namespace {

// Holds a PC/SC context for one scope. `handle` must stay declared before `rv`: members initialise
// in that order, and the call that sets `rv` writes `handle`.
struct Context {
  SCARDCONTEXT handle = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle);
  ~Context() {
    if (rv == SCARD_S_SUCCESS) SCardReleaseContext(handle);
  }
};

std::string PcscError(const char* what, LONG rv) {
  return std::string(what) + ": " + pcsc_stringify_error(rv);
}

}  // namespace

std::vector<std::string> PcscReaderNames() {
  std::vector<std::string> names;
  Context ctx;
  if (ctx.rv != SCARD_S_SUCCESS) return names;
  char* list = nullptr;
  // With SCARD_AUTOALLOCATE the library allocates the list and stores its address through the
  // second pointer, hence the cast. The buffer must go back through SCardFreeMemory while the
  // context is still open.
  DWORD length = SCARD_AUTOALLOCATE;
  if (SCardListReaders(ctx.handle, nullptr, reinterpret_cast<char*>(&list), &length) != SCARD_S_SUCCESS)
    return names;
  // A multi-string: names each ended by NUL, then one more NUL.
  for (const char* p = list; p < list + length && *p != '\0'; p += names.back().size() + 1)
    names.emplace_back(p);
  SCardFreeMemory(ctx.handle, list);
  return names;
}

bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout,
                 std::string* error) {
  Context ctx;
  if (ctx.rv != SCARD_S_SUCCESS) {
    if (error) *error = PcscError("SCardEstablishContext", ctx.rv);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SCARD_READERSTATE rs{};
  rs.szReader = reader.c_str();
  // UNAWARE makes the first call report the current state at once, so a reader already in the
  // wanted state needs no change to be noticed.
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round, so unrelated events don't extend the total wait. It
    // is clamped at 0 because a negative count cast to DWORD would become a huge timeout.
    LONG rv = SCardGetStatusChange(ctx.handle, static_cast<DWORD>(std::max<long long>(left.count(), 0)), &rs, 1);
    if (rv == SCARD_E_TIMEOUT) {
      if (error) *error = "reader '" + reader + "' did not become " + (present ? "occupied" : "empty");
      return false;
    }
    if (rv != SCARD_S_SUCCESS) {
      if (error) *error = PcscError("SCardGetStatusChange", rv);
      return false;
    }
    const DWORD s = rs.dwEventState;
    if (s & SCARD_STATE_UNKNOWN) {
      if (error) *error = "reader '" + reader + "' is unknown to pcsc-lite";
      return false;
    }
    // Presence alone is not enough: a mute card, or one whose ATR has not been read yet, keeps the
    // loop waiting.
    const bool ready = present ? (s & SCARD_STATE_PRESENT) && !(s & SCARD_STATE_MUTE) && rs.cbAtr > 0
                               : (s & SCARD_STATE_EMPTY) != 0;
    if (ready) return true;
    // Feeding the seen state back makes the next call block until something differs from it; left
    // at UNAWARE, the loop would spin.
    rs.dwCurrentState = s & ~SCARD_STATE_CHANGED;
  }
}

long ResetCardFromOutside(const std::string& reader) {
  Context ctx;
  if (ctx.rv != SCARD_S_SUCCESS) return ctx.rv;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCardConnect(ctx.handle, reader.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return rv;
  rv = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      SCARD_RESET_CARD, &protocol);
  // LEAVE_CARD keeps the disconnect from causing a second reset. The result returned is that of
  // the reconnect.
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return rv;
}

SimulatedTokenOnReader::SimulatedTokenOnReader(size_t readerIndex, TokenState state)
    : token_(std::make_unique<SimulatedToken>(std::move(state))) {
  std::vector<RigReader> readers = RigReaders();
  // An index beyond the list leaves reader_ with port 0; the constructor does not fail, but Insert
  // then reports the missing reader.
  if (readerIndex < readers.size()) reader_ = readers[readerIndex];
  card_ = std::make_shared<VpcdCard>(*token_, reader_.port);
}

// May block for up to kCardWait while PC/SC still shows the card; the result is dropped.
SimulatedTokenOnReader::~SimulatedTokenOnReader() { Remove(); }

bool SimulatedTokenOnReader::Insert(std::string* error) {
  if (reader_.port == 0) {
    if (error) *error = "no such rig reader (is NORVANE_RIG_READERS set?)";
    return false;
  }
  // If only the wait fails, the card stays inserted until Remove or the destructor takes it out.
  if (!card_->Insert(error)) return false;
  return WaitForCard(reader_.name, true, kCardWait, error);
}

bool SimulatedTokenOnReader::Remove(std::string* error) {
  card_->Remove();
  // Without a rig reader there is no name to wait on, so removal counts as done.
  if (reader_.port == 0) return true;
  return WaitForCard(reader_.name, false, kCardWait, error);
}

}  // namespace Norvane::TokenSim
