// TokenCard on the rig's pcscd with simulated tokens in its readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/token/card/rig_test_support.h"
#include "core/token/card/token_card.h"
#include "testing/token-sim/rig.h"
#include "testing/token-sim/test_commands.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using TokenSim::PcscReaderIndex;
using TokenSim::RigReaders;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::WireEvent;
using TokenSim::WireRecord;

// pcsc-lite with each call and its result written down.
struct RecordingPcsc : PcscApi {
  // Calls go on to the machine's real PC/SC service; this struct changes neither arguments nor
  // results, so a test sees true card behaviour along with the trace.
  PcscApi& real = SystemPcsc();
  std::vector<std::string> calls;

  // The result arrives already computed, so entries stand in the order the calls returned. Success
  // leaves the bare name, a failure adds its code: a begin that meets a reset card is noted as
  // "begin 80100068".
  LONG Note(const char* name, LONG r) {
    std::string entry = name;
    if (r != SCARD_S_SUCCESS) entry += ' ' + Hex(r);
    calls.push_back(entry);
    return r;
  }
  static std::string Hex(LONG r) {
    char text[16];
    // LONG can be 64 bits wide, where a negative code would print as sixteen digits. The mask
    // keeps the low 32 bits, so the text is eight digits and fits the buffer.
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(r) & 0xFFFFFFFFul);
    return text;
  }
  LONG EstablishContext(DWORD scope, SCARDCONTEXT* c) override {
    return Note("establish", real.EstablishContext(scope, c));
  }
  LONG ReleaseContext(SCARDCONTEXT c) override { return Note("release", real.ReleaseContext(c)); }
  LONG ListReaders(SCARDCONTEXT c, std::string& out) override {
    return Note("list", real.ListReaders(c, out));
  }
  LONG Connect(SCARDCONTEXT c, const char* reader, DWORD share, DWORD protocols, SCARDHANDLE* card,
               DWORD* active) override {
    return Note("connect", real.Connect(c, reader, share, protocols, card, active));
  }
  LONG Reconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init,
                 DWORD* active) override {
    return Note("reconnect", real.Reconnect(card, share, protocols, init, active));
  }
  LONG Disconnect(SCARDHANDLE card, DWORD how) override {
    return Note("disconnect", real.Disconnect(card, how));
  }
  LONG BeginTransaction(SCARDHANDLE card) override {
    return Note("begin", real.BeginTransaction(card));
  }
  LONG EndTransaction(SCARDHANDLE card, DWORD how) override {
    return Note("end", real.EndTransaction(card, how));
  }
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const uint8_t* command, DWORD length,
                uint8_t* reply, DWORD* replyLength) override {
    return Note("transmit", real.Transmit(card, pci, command, length, reply, replyLength));
  }
  // Passed through without an entry. Status is what a keep-alive polls from its own thread, and
  // calls has no lock.
  LONG Status(SCARDHANDLE card) override { return real.Status(card); }

  // Compares whole entries, so Count("begin") leaves out failed begins, whose entries carry a
  // code.
  size_t Count(const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

class TokenCardRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test starts without its
    // readers.
    ASSERT_TRUE(test::HaveRigReaders(test::rig_readers::kTokenCard));
  }

  static size_t Reader(size_t i) { return test::RigReader(test::rig_readers::kTokenCard, i); }

  // Inserts the token and connects `card` to its reader.
  static void ConnectTo(SimulatedTokenOnReader& sim, TokenCard& card, bool exclusive = false) {
    // A fatal assertion inside a helper only returns from that helper. The wrapper passes the
    // failure on, and callers wrap ConnectTo for the same reason.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndConnect(sim, card, exclusive));
    // ConnectReader also answers kTokenOk for an empty reader, so the handle is what proves that a
    // card was reached.
    ASSERT_NE(card.card, 0);
  }
};

TEST_F(TokenCardRig, ReaderPastTheLastAndEmptyReader) {
  TokenCard card;
  // Reader indexes start at 0, so the count itself is the first index past the end: with six
  // readers, 0 to 5 exist and 6 is asked for.
  const int count = static_cast<int>(TokenSim::PcscReaderNames().size());
  ASSERT_GE(count, 1);
  EXPECT_EQ(card.ConnectReader(count, false), kTokenPcscFailure);

  // Rig reader 5 stays empty in this test.
  const std::string empty(test::rig_readers::kTokenCard[5]);
  // A card still in this reader would give a handle and spoil the checks below, so its state is
  // settled before connecting.
  ASSERT_TRUE(TokenSim::WaitForCard(empty, false));
  EXPECT_EQ(card.ConnectReader(PcscReaderIndex(empty), false), kTokenOk);
  EXPECT_EQ(card.card, 0);
  EXPECT_EQ(card.SelectApplet(), kTokenPcscFailure);
}

TEST_F(TokenCardRig, SelectAcceptsAndRefusesTokens) {
  // A refusal does not always wipe the identity. Firmware 0x5F is refused with -2 but leaves id,
  // model and version readable, while the model 0x2E row and both signature rows must leave the
  // null id and version 0.
  struct Case {
    const char* name;
    TokenProfile profile;
    TokenResult result;
    bool identityKept;
  };
  const Case cases[] = {
      {"firmware 0x90", {.role = 0x81, .serial = 0x01020304, .model = 1, .firmware = 0x90}, 0, true},
      {"firmware 0x5F", {.serial = 7, .model = 1, .firmware = 0x5F}, -2, true},
      {"model 0x2E with firmware 0x97", {.serial = 8, .model = 0x2E, .firmware = 0x97}, -2, false},
      {"wrong first signature part",
       {.serial = 9, .firmware = 0x90, .signature = TokenSim::Signature::WrongFirstPart}, -2, false},
      {"wrong second signature part",
       {.serial = 9, .firmware = 0x90, .signature = TokenSim::Signature::WrongSecondPart}, -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own token and connection on the same reader. The card is declared after
    // the simulator and so is destroyed first, closing the connection before the simulator goes.
    SimulatedTokenOnReader sim(Reader(0), c.profile);
    TokenCard card;
    ASSERT_NO_FATAL_FAILURE(ConnectTo(sim, card));
    EXPECT_EQ(card.SelectApplet(), c.result);
    TokenId id;
    MakeTokenId(id, c.profile.serial, c.profile.role);
    if (c.identityKept) {
      EXPECT_EQ(card.tokenId, id);
      EXPECT_EQ(card.model, c.profile.model);
      EXPECT_EQ(card.firmwareVersion, c.profile.firmware);
    } else {
      EXPECT_TRUE(IsNullTokenId(card.tokenId));
      EXPECT_EQ(card.firmwareVersion, 0u);
    }
  }
}

TEST_F(TokenCardRig, ChainedCommandAndLongReply) {
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.firmware = 0x90});
  TokenSim::AddTestCommands(sim.token());
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(sim, card));
  ASSERT_EQ(card.SelectApplet(), kTokenOk);

  // Drops the SELECT exchange, so that the wire indexes below count from the first APDU of
  // SendCommand.
  sim.token().ClearLog();
  // 300 bytes do not fit one short APDU, whose length byte ends at 255. They travel as 255 + 45,
  // each piece behind a five-byte header.
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  const Bytes sent = data;
  ASSERT_EQ(card.SendCommand(0xF0, 0, 0, data, 65536), kTokenOk);
  EXPECT_EQ(data, sent) << "echoed back through GET RESPONSE";
  const std::vector<WireRecord> wire = sim.token().WireLog();
  ASSERT_GE(wire.size(), 5u);
  // A GET RESPONSE goes out ahead of the chained command, which is why the first data piece is
  // wire[1] and not wire[0].
  EXPECT_EQ(wire[0].command, (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}));
  // Class bit 0x10 says that more pieces follow; the last piece, checked below, has it cleared.
  EXPECT_EQ(wire[1].command[0], 0x10);
  EXPECT_EQ(wire[1].command.size(), 5u + 255);
  EXPECT_EQ(wire[2].command[0], 0x00);
  EXPECT_EQ(wire[2].command.size(), 5u + 45);
  EXPECT_EQ(wire[3].command, (Bytes{0x00, 0xC0, 0x00, 0x00, 0xFF})) << "61 00 asks for 255";
  // The command log holds reassembled commands, so the two pieces count as one entry with all 300
  // bytes.
  ASSERT_EQ(sim.token().CommandLog().size(), 1u);
  EXPECT_EQ(sim.token().CommandLog()[0].command.data, sent);

  // 16 bytes waiting: 61 10, fetched with Le 16.
  sim.token().ClearLog();
  // The same vector carries command data in and the reply out. Left uncleared, the 300 echoed
  // bytes would be sent again.
  data.clear();
  ASSERT_EQ(card.SendCommand(0xF0, 0x00, 0x10, data, 65536), kTokenOk);
  EXPECT_EQ(data.size(), 16u);
  ASSERT_EQ(sim.token().WireLog().size(), 2u);
  EXPECT_EQ(sim.token().WireLog()[0].reply, (Bytes{0x61, 0x10}));
  EXPECT_EQ(sim.token().WireLog()[1].command, (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));

  // Status words of the token reach the caller mapped.
  data.clear();
  // P1 and P2 name the status word the test command answers with, here 63C2. Its last digit is the
  // number of tries left, hence 2.
  EXPECT_EQ(card.SendCommand(0xF1, 0x63, 0xC2, data, 65536), kTokenVerifyFailed);
  EXPECT_EQ(card.retriesLeft, 2);
}

TEST_F(TokenCardRig, ResetByAnotherConnectionIsSeenByTheNextTransaction) {
  SimulatedTokenOnReader sim(Reader(2), TokenProfile{.firmware = 0x90});
  RecordingPcsc pcsc;
  TokenCard card(pcsc);
  ASSERT_NO_FATAL_FAILURE(ConnectTo(sim, card));
  ASSERT_EQ(card.SelectApplet(), kTokenOk);

  // No transaction is held at this point, so the other connection can reset the card. The reset
  // also deselects the applet.
  ASSERT_EQ(TokenSim::ResetCardFromOutside(sim.reader().name), SCARD_S_SUCCESS);
  EXPECT_FALSE(sim.token().AppletSelected());
  pcsc.calls.clear();
  ASSERT_EQ(card.BeginTransaction(), kTokenOk);
  // The reconnect restores the connection but not the applet selection, so the applet has to be
  // selected again before other commands.
  EXPECT_EQ(card.SelectApplet(), kTokenOk) << "the connection goes on after the reconnect";
  EXPECT_EQ(card.EndTransaction(), kTokenOk);
  ASSERT_GE(pcsc.calls.size(), 3u);
  // The first begin reports the reset, one reconnect accepts it, and the second begin takes the
  // transaction. Only then may commands follow.
  EXPECT_EQ(pcsc.calls[0], "begin " + RecordingPcsc::Hex(SCARD_W_RESET_CARD));
  EXPECT_EQ(pcsc.calls[1], "reconnect");
  EXPECT_EQ(pcsc.calls[2], "begin");
  EXPECT_EQ(pcsc.calls.back(), "end");
}

TEST_F(TokenCardRig, ExclusiveConnectionTakesNoTransactions) {
  SimulatedTokenOnReader sim(Reader(3), TokenProfile{.firmware = 0x90});
  RecordingPcsc pcsc;
  TokenCard card(pcsc);
  ASSERT_NO_FATAL_FAILURE(ConnectTo(sim, card, true));
  // With an exclusive connection this succeeds without a PC/SC call, so callers can pair begin and
  // end without knowing the share mode.
  ASSERT_EQ(card.BeginTransaction(), kTokenOk);
  EXPECT_EQ(card.SelectApplet(), kTokenOk);
  EXPECT_EQ(card.EndTransaction(), kTokenOk);
  EXPECT_EQ(pcsc.Count("begin"), 0u);
  EXPECT_EQ(pcsc.Count("end"), 0u);
  EXPECT_GT(pcsc.Count("transmit"), 0u);

  // Another process cannot share the card meanwhile.
  TokenCard other;
  // The refused share still comes back as kTokenOk, just as an empty reader does. Only the zero
  // handle tells that there is no connection.
  EXPECT_EQ(other.ConnectReader(PcscReaderIndex(sim.reader().name), false), kTokenOk);
  EXPECT_EQ(other.card, 0);
}

TEST_F(TokenCardRig, ConnectTokenFindsTheWantedKind) {
  SimulatedTokenOnReader user(Reader(0), TokenProfile{.role = 0x01, .serial = 0x11, .firmware = 0x90});
  SimulatedTokenOnReader master(Reader(2), TokenProfile{.role = 0x81, .serial = 0x22, .firmware = 0x90});
  SimulatedTokenOnReader grand(Reader(4), TokenProfile{.role = 0x82, .serial = 0x33, .firmware = 0x90});
  std::string error;
  // The tokens are inserted but not connected, because finding the right reader is the work of
  // ConnectToken.
  for (auto* sim : {&user, &master, &grand}) ASSERT_TRUE(sim->Insert(&error)) << error;
  auto idOf = [](SimulatedTokenOnReader& sim) {
    const TokenProfile p = sim.token().Profile();
    TokenId id;
    return MakeTokenId(id, p.serial, p.role);
  };
  const TokenId userId = idOf(user), masterId = idOf(master), grandId = idOf(grand);

  struct Case {
    TokenType filter;
    std::optional<TokenId> wanted;
    TokenResult result;
    // A filter that fits two tokens may return either one, so the test does not depend on the
    // order in which readers are listed.
    std::vector<TokenId> acceptable;
  };
  // Filter and wanted id must both hold: the user token's id under the Master filter gives -2
  // although that token is inserted. The last row asks for serial 0x99, which none of the three
  // tokens has.
  const Case cases[] = {
      {kTokenTypeMaster, std::nullopt, 0, {masterId}},
      {kTokenTypeGrandMaster, std::nullopt, 0, {grandId}},
      {kTokenTypeUser, std::nullopt, 0, {userId}},
      {kTokenTypeMasterOrGrandMaster, std::nullopt, 0, {masterId, grandId}},
      {kTokenTypeServer, std::nullopt, -2, {}},
      {kTokenTypeAny, grandId, 0, {grandId}},
      {kTokenTypeMasterOrGrandMaster, masterId, 0, {masterId}},
      {kTokenTypeMasterOrGrandMaster, userId, -2, {}},
      {kTokenTypeAny, TokenId{0x01, 0, 0, 0, 0x99}, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter " << c.filter << " wanted "
                                    << (c.wanted ? FormatTokenId(*c.wanted) : "none"));
    TokenCard card;
    EXPECT_EQ(card.ConnectToken(c.filter, c.wanted, false), c.result);
    if (c.result == kTokenOk) {
      EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), card.tokenId),
                c.acceptable.end())
          << FormatTokenId(card.tokenId);
    }
  }

  // Already connected to the wanted token: asked again, no reader walk.
  RecordingPcsc pcsc;
  TokenCard card(pcsc);
  ASSERT_EQ(card.ConnectToken(kTokenTypeAny, masterId, false), kTokenOk);
  // Forgets the first search, so a "list" entry from here on would mean that the readers were
  // walked again.
  pcsc.calls.clear();
  EXPECT_EQ(card.ConnectToken(kTokenTypeMasterOrGrandMaster, masterId, false), kTokenOk);
  EXPECT_EQ(pcsc.Count("list"), 0u);
  EXPECT_EQ(card.ConnectToken(kTokenTypeUser, masterId, false), kTokenPcscFailure)
      << "the connected token is of another kind";
  EXPECT_EQ(pcsc.Count("list"), 0u);
}

TEST_F(TokenCardRig, KeepAliveEndsWithTheCard) {
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.firmware = 0x90});
  {
    // The scope ends with the transaction open and the keep-alive running, so the destructor has
    // to deal with both before the reader is connected again.
    TokenCard card;
    ASSERT_NO_FATAL_FAILURE(ConnectTo(sim, card));
    ASSERT_EQ(card.BeginTransaction(), kTokenOk);
    ASSERT_EQ(card.StartKeepAlive(), kTokenOk);
    EXPECT_EQ(card.SelectApplet(), kTokenOk);
  }  // stops the thread, then leaves the card
  TokenCard again;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(sim, again));
  EXPECT_EQ(again.SelectApplet(), kTokenOk);
}

}  // namespace
}  // namespace Norvane
