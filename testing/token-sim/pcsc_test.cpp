// Simulated tokens on the rig's readers, seen through pcsc-lite alone.
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32_errors.h"
#include "testing/token-sim/rig.h"
#include "testing/token-sim/test_commands.h"

namespace Norvane::TokenSim {
namespace {

// Drives simulated tokens through the PC/SC API and checks both what the host receives and what
// the token logged. A test puts a SimulatedTokenOnReader on its own reader index, inserts it, and
// talks to it through a Card, which owns a context and a handle. Card::Transmit sends one raw
// APDU, while Card::Command adds chaining and GET RESPONSE on top of it. The applet has to be
// selected before the test commands answer, and again after each reset.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};

struct Context {
  SCARDCONTEXT h = 0;
  // Must stay declared after h: members are initialized in order, and this initializer writes the
  // handle into h. The other way round, h = 0 would wipe it.
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &h);
  ~Context() {
    if (rv == SCARD_S_SUCCESS) SCardReleaseContext(h);
  }
};

// One card handle, used the way the token library uses it: a command with
// data is offered a 2-byte reply, a command without data P3 + 2 bytes.
struct Card {
  // The body of ~Card runs before its members are destroyed, so the card is disconnected while
  // this context still exists.
  Context ctx;
  SCARDHANDLE h = 0;
  DWORD protocol = 0;

  // Both protocols are offered; the one agreed on lands in protocol, and Transmit needs it to pick
  // the matching PCI structure.
  LONG Connect(const std::string& reader) {
    return SCardConnect(ctx.h, reader.c_str(), SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol);
  }
  ~Card() {
    if (h) SCardDisconnect(h, SCARD_LEAVE_CARD);
  }

  Bytes Transmit(const Bytes& apdu, LONG* rv = nullptr) {
    // 00 C0 00 00 23 gets 0x23 + 2 = 37 bytes of room. A P3 of 0 gets room for the status word
    // alone, not for 256 bytes.
    Bytes reply(apdu.size() > 5 ? 2 : size_t{apdu.size() == 5 ? apdu[4] : uint8_t{0}} + 2);
    DWORD len = static_cast<DWORD>(reply.size());
    LONG r = SCardTransmit(h, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                           apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, reply.data(), &len);
    if (rv) *rv = r;
    // A failed transmission yields an empty reply, which callers recognize by its size.
    reply.resize(r == SCARD_S_SUCCESS ? len : 0);
    return reply;
  }

  // A whole command: the stray GET RESPONSE before long data, chaining in
  // pieces of 255 bytes, then the reply through GET RESPONSE. Returns the
  // reply data followed by the final status word.
  Bytes Command(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint8_t le = 0) {
    if (data.size() > 64) Transmit({0x00, 0xC0, 0x00, 0x00, 0x00});
    Bytes r;
    size_t at = 0;
    // The loop body runs once even without data, and then P3 carries le instead of a piece length.
    do {
      size_t n = std::min<size_t>(255, data.size() - at);
      // Class byte 10 says that more pieces follow. With 300 bytes, the first APDU is 10 with P3 =
      // 255 and the second is 00 with P3 = 45.
      Bytes apdu{uint8_t(at + n < data.size() ? 0x10 : 0x00), ins, p1, p2, uint8_t(data.empty() ? le : n)};
      apdu.insert(apdu.end(), data.begin() + at, data.begin() + at + n);
      at += n;
      r = Transmit(apdu);
      // Any other answer ends the command at once, including an empty one after a transmission
      // error or data that came back directly.
      if (r.size() != 2 || (r[0] != 0x90 && r[0] != 0x61)) return r;
    } while (at < data.size());
    Bytes out;
    while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
      // 61 00 means that at least 256 bytes wait. P3 = 0 would leave Transmit no room for them, so
      // 255 are asked for: 600 bytes arrive as 255, 255 and 90.
      uint8_t next = r.back() == 0 ? 255 : r.back();
      out.insert(out.end(), r.begin(), r.end() - 2);
      r = Transmit({0x00, 0xC0, 0x00, 0x00, next});
    }
    out.insert(out.end(), r.begin(), r.end());
    return out;
  }
};

// Replies too short for a status word give 0, which equals no real status.
uint16_t StatusOf(const Bytes& r) { return r.size() < 2 ? 0 : uint16_t(r[r.size() - 2] << 8 | r.back()); }

class PcscRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests use reader indexes 0 to 5. A fatal failure in SetUp keeps the test body from
    // running.
    if (RigReaders().size() < 6) GTEST_FAIL() << "needs the rig's readers in NORVANE_RIG_READERS";
  }
};

TEST_F(PcscRig, ListsTheReadersAndSeesACardArriveAndLeave) {
  std::vector<std::string> listed = PcscReaderNames();
  for (const RigReader& r : RigReaders())
    EXPECT_NE(std::find(listed.begin(), listed.end(), r.name), listed.end()) << r.name;

  SimulatedTokenOnReader sim(0, TokenProfile{.atr = AtrKind::Plain});
  std::string error;
  // The reader has to be seen empty first, so that the card found later is the one inserted here.
  ASSERT_TRUE(WaitForCard(sim.reader().name, false, kCardWait, &error)) << error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  {
    // The inner scope closes this handle before the card is removed.
    Card card;
    ASSERT_EQ(card.Connect(sim.reader().name), SCARD_S_SUCCESS);
    Bytes atr(MAX_ATR_SIZE);
    DWORD atrLen = MAX_ATR_SIZE, state = 0, protocol = 0, nameLen = 0;
    // atrLen goes in as the buffer's capacity and comes back as the real ATR length.
    ASSERT_EQ(SCardStatus(card.h, nullptr, &nameLen, &state, &protocol, atr.data(), &atrLen), SCARD_S_SUCCESS);
    atr.resize(atrLen);
    EXPECT_EQ(atr, AtrOf(AtrKind::Plain));
  }
  ASSERT_TRUE(sim.Remove(&error)) << error;
  Card gone;
  EXPECT_EQ(gone.Connect(sim.reader().name), SCARD_E_NO_SMARTCARD);
}

TEST_F(PcscRig, SelectLongReplyChainedCommandAndReset) {
  SimulatedTokenOnReader sim(1, TokenProfile{.role = 0x81, .serial = 0x01020304, .model = 1, .firmware = 144});
  AddTestCommands(sim.token());
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  Card card;
  ASSERT_EQ(card.Connect(sim.reader().name), SCARD_S_SUCCESS);

  // SELECT: 61 23, then the 35 bytes through GET RESPONSE.
  EXPECT_EQ(card.Transmit(kSelect), (Bytes{0x61, 0x23}));
  Bytes select = card.Transmit({0x00, 0xC0, 0x00, 0x00, 0x23});
  // 35 bytes of data and the status word.
  ASSERT_EQ(select.size(), 37u);
  EXPECT_EQ(StatusOf(select), sw::kOk);
  EXPECT_EQ(select[3], 1);
  EXPECT_EQ(select[4], 144);
  // The role byte, then the serial number big-endian.
  EXPECT_EQ(Bytes(select.begin() + 14, select.begin() + 19), (Bytes{0x81, 0x01, 0x02, 0x03, 0x04}));

  // 600 bytes through repeated GET RESPONSE.
  sim.token().ClearLog();
  // P1 P2 give the reply length: 0x0258 = 600.
  Bytes big = card.Command(0xF0, 0x02, 0x58, {});
  ASSERT_EQ(big.size(), 602u);
  EXPECT_EQ(StatusOf(big), sw::kOk);
  for (size_t i = 0; i < 600; ++i) ASSERT_EQ(big[i], uint8_t(i)) << i;
  EXPECT_EQ(sim.token().WireLog().size(), 4u);  // the command and three GET RESPONSEs

  // 300 data bytes: pieces of 255 and 45, reassembled by the token.
  sim.token().ClearLog();
  Bytes data(300);
  // The pattern repeats after 256 bytes, not after a 255-byte piece, so a lost or swapped piece
  // would change the echo.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  Bytes echo = card.Command(0xF0, 0x00, 0x00, data);
  ASSERT_EQ(echo.size(), 302u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), echo.begin()));
  std::vector<CommandRecord> commands = sim.token().CommandLog();
  // CommandLog holds the reassembled command once; WireLog holds the single APDUs, starting with
  // the GET RESPONSE that found nothing waiting.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command.data, data);
  std::vector<WireRecord> wire = sim.token().WireLog();
  ASSERT_GE(wire.size(), 3u);
  EXPECT_EQ(wire[0].command, (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}));
  EXPECT_EQ(wire[0].reply, (Bytes{0x69, 0x85}));
  EXPECT_EQ(wire[1].command.size(), 5u + 255);
  EXPECT_EQ(wire[1].command[0], 0x10);
  EXPECT_EQ(wire[2].command.size(), 5u + 45);
  EXPECT_EQ(wire[2].command[0], 0x00);

  // A reset drops the selected applet.
  ASSERT_TRUE(sim.token().AppletSelected());
  DWORD protocol = 0;
  ASSERT_EQ(SCardReconnect(card.h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_RESET_CARD, &protocol),
            SCARD_S_SUCCESS);
  // The reconnect negotiates the protocol anew, and Transmit must follow it.
  card.protocol = protocol;
  EXPECT_FALSE(sim.token().AppletSelected());
  EXPECT_EQ(card.Transmit({0x00, 0xF0, 0x00, 0x00, 0x01, 0xAA}), (Bytes{0x6D, 0x00}));
  wire = sim.token().WireLog();
  EXPECT_TRUE(std::any_of(wire.begin(), wire.end(), [](const WireRecord& w) {
    return w.event == WireEvent::Reset || w.event == WireEvent::PowerOff;
  }));
}

TEST_F(PcscRig, TwoTokensAnswerOnTheirOwnReaders) {
  SimulatedTokenOnReader a(2, TokenProfile{.serial = 0xA}), b(3, TokenProfile{.role = 0x82, .serial = 0xB});
  std::string error;
  ASSERT_TRUE(a.Insert(&error)) << error;
  ASSERT_TRUE(b.Insert(&error)) << error;
  for (auto* sim : {&a, &b}) {
    Card card;
    ASSERT_EQ(card.Connect(sim->reader().name), SCARD_S_SUCCESS);
    // Dropping the five header bytes leaves the 7-byte applet identifier; Command builds the
    // header again.
    Bytes r = card.Command(0xA4, 0x04, 0x00, Bytes(kSelect.begin() + 5, kSelect.end()));
    ASSERT_EQ(r.size(), 37u);
    EXPECT_EQ(Bytes(r.begin() + 14, r.begin() + 19), sim->token().WithState([](TokenState& s) { return s.TokenId(); }));
    // One command in each log shows that neither token saw the other's traffic.
    EXPECT_EQ(sim->token().CommandLog().size(), 1u);
  }
}

TEST_F(PcscRig, RemovalInTheMiddleOfACommandAndReinsertion) {
  SimulatedTokenOnReader sim(4);
  AddTestCommands(sim.token());
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  {
    Card card;
    ASSERT_EQ(card.Connect(sim.reader().name), SCARD_S_SUCCESS);
    ASSERT_EQ(card.Command(0xA4, 0x04, 0x00, Bytes(kSelect.begin() + 5, kSelect.end())).size(), 37u);
    // The fault is tied to INS F0, so the SELECT above passes and the card vanishes during the
    // next command.
    sim.token().InjectFault({.kind = FaultKind::Remove, .ins = 0xF0});
    // The reader reports the lost card as a failure or as an empty reply.
    LONG rv = SCARD_S_SUCCESS;
    Bytes r = card.Transmit({0x00, 0xF0, 0x00, 0x00, 0x01, 0xAA}, &rv);
    EXPECT_TRUE(rv != SCARD_S_SUCCESS || r.size() < 2) << std::hex << rv << " " << r.size();
    EXPECT_TRUE(WaitForCard(sim.reader().name, false, kCardWait, &error)) << error;
    EXPECT_FALSE(sim.card().Inserted());
  }
  ASSERT_TRUE(sim.Insert(&error)) << error;
  // The reinserted card needs a new connection and starts with no applet selected.
  Card again;
  ASSERT_EQ(again.Connect(sim.reader().name), SCARD_S_SUCCESS);
  EXPECT_EQ(again.Transmit(kSelect), (Bytes{0x61, 0x23}));
}

TEST_F(PcscRig, ResetFromOutsideReachesTheOtherHandle) {
  SimulatedTokenOnReader sim(5);
  AddTestCommands(sim.token());
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  Card card;
  ASSERT_EQ(card.Connect(sim.reader().name), SCARD_S_SUCCESS);
  ASSERT_EQ(card.Transmit(kSelect), (Bytes{0x61, 0x23}));
  // The reset comes through a connection other than card's, so card learns of it only by the error
  // on its next transmission.
  ASSERT_EQ(ResetCardFromOutside(sim.reader().name), SCARD_S_SUCCESS);
  LONG rv = SCARD_S_SUCCESS;
  card.Transmit({0x00, 0xF0, 0x00, 0x00, 0x01, 0xAA}, &rv);
  EXPECT_EQ(rv, SCARD_W_RESET_CARD);
  DWORD protocol = 0;
  // SCARD_LEAVE_CARD takes note of the reset without causing another, so the 6D00 below shows that
  // the outside reset dropped the selection.
  ASSERT_EQ(SCardReconnect(card.h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_LEAVE_CARD, &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(card.Transmit({0x00, 0xF0, 0x00, 0x00, 0x01, 0xAA}), (Bytes{0x6D, 0x00}));
}

}  // namespace
}  // namespace Norvane::TokenSim
