// The rig's virtual readers as tests use them: the reader list from
// NORVANE_RIG_READERS, waits on pcsc-lite's view of a reader, and a
// simulated token that sits in one rig reader for a test's lifetime:
//
//   SimulatedTokenOnReader sim(0, TokenProfile{.role = 0x81});
//   ASSERT_TRUE(sim.Insert(&error)) << error;   // pcsc-lite shows the card
//   ... the code under test finds sim.reader().name ...
//   sim.token().CommandLog();                   // what the token received
//   // the destructor removes the card and waits until the reader is empty
//
// Two backends implement this header: rig.cpp with vpcd cards in the rig's
// pcscd, and inproc_rig.cpp with the same readers inside the test process
// (testing_token_inproc_rig), where insertion and removal take effect at
// once and SystemPcsc() is the in-process PC/SC.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/token-sim/simulated_token.h"
#include "testing/token-sim/vpcd_card.h"

namespace Norvane::TokenSim {

struct RigReader {
  std::string name;  // as SCardListReaders shows it
  uint16_t port = 0;
};

// "name=port;" pairs; ERROR_INVALID_DATA on a malformed pair.
uint32_t ParseRigReaders(std::string_view text, std::vector<RigReader>& out);
// From NORVANE_RIG_READERS; empty when unset or malformed.
std::vector<RigReader> RigReaders();
// Index of the named reader in RigReaders(); npos when the rig lacks it.
size_t RigReaderIndex(std::string_view name);

// The readers pcsc-lite lists, in its order (which need not follow the
// rig's); empty on PC/SC failure.
std::vector<std::string> PcscReaderNames();
// Position of the reader in PcscReaderNames(); -1 when it is not listed.
int PcscReaderIndex(const std::string& name);

inline constexpr std::chrono::milliseconds kCardWait{10000};

// Waits until pcsc-lite shows the reader holding a powered, answering card
// (present) or empty (!present). False on time-out or PC/SC failure, with
// the reason in `error`.
bool WaitForCard(const std::string& reader, bool present,
                 std::chrono::milliseconds timeout = kCardWait, std::string* error = nullptr);

// Resets the card in the reader through a PC/SC context of its own, as
// another process would; the holders of other handles then see
// SCARD_W_RESET_CARD. Returns the PC/SC result.
long ResetCardFromOutside(const std::string& reader);

// The demo user token that `./build.sh run` shows and its main road uses:
// a user token with its own key and a PIN, in the rig's fourth reader.
inline constexpr size_t kDemoTokenReader = 3;
inline constexpr uint32_t kDemoTokenSerial = 0x00004004;
inline constexpr char kDemoTokenPin[] = "4711";
TokenProfile DemoTokenProfile();
// Gives a simulated token the demo token's key and PIN.
void PrepareDemoToken(TokenState& state);

class SimulatedTokenOnReader;

// The whole commands the token ran with this INS (envelopes left out).
std::vector<CommandRecord> Commands(SimulatedTokenOnReader& sim, uint8_t ins);

class SimulatedTokenOnReader {
 public:
  explicit SimulatedTokenOnReader(size_t readerIndex, TokenProfile profile = {});
  SimulatedTokenOnReader(size_t readerIndex, TokenState state);
  ~SimulatedTokenOnReader();  // Remove()
  SimulatedTokenOnReader(const SimulatedTokenOnReader&) = delete;
  SimulatedTokenOnReader& operator=(const SimulatedTokenOnReader&) = delete;

  // Inserts the card and waits until pcsc-lite shows it.
  bool Insert(std::string* error = nullptr);
  // Removes the card and waits until pcsc-lite shows the reader empty.
  bool Remove(std::string* error = nullptr);

  SimulatedToken& token() { return *token_; }
  const RigReader& reader() const { return reader_; }
  // The vpcd card (rig backend only).
  VpcdCard& card() { return *card_; }

 private:
  RigReader reader_;
  std::unique_ptr<SimulatedToken> token_;
  // Null in process; shared_ptr so that only the vpcd backend needs its destructor.
  std::shared_ptr<VpcdCard> card_;
};

}  // namespace Norvane::TokenSim
