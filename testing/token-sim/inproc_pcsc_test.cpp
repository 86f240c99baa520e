// The in-process PC/SC: what pcsc-lite does that the token library relies
// on, and the hook that fails call N.
#include "testing/token-sim/inproc_pcsc.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/token/card/token_card.h"

namespace Norvane::TokenSim {
namespace {

constexpr DWORD kBoth = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

struct InprocPcscTest : ::testing::Test {
  InprocPcsc pcsc{{"Reader A", "Reader B"}};
  SimulatedToken token{TokenProfile{.role = 0x81, .serial = 7}};
  SCARDCONTEXT context = 0;

  void SetUp() override {
    ASSERT_TRUE(pcsc.Insert("Reader A", token));
    ASSERT_EQ(pcsc.EstablishContext(SCARD_SCOPE_USER, &context), SCARD_S_SUCCESS);
  }
  SCARDHANDLE Connect(DWORD share = SCARD_SHARE_SHARED, LONG expected = SCARD_S_SUCCESS) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(pcsc.Connect(context, "Reader A", share, kBoth, &card, &protocol), expected);
    return card;
  }
  LONG Select(SCARDHANDLE card) {
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x01, 0xA0};
    uint8_t reply[258];
    DWORD length = sizeof reply;
    return pcsc.Transmit(card, SCARD_PCI_T1, select, sizeof select, reply, &length);
  }
};

TEST_F(InprocPcscTest, ReadersCardsAndSharing) {
  std::string list;
  ASSERT_EQ(pcsc.ListReaders(context, list), SCARD_S_SUCCESS);
  EXPECT_EQ(list, std::string("Reader A\0Reader B\0\0", 19));

  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  EXPECT_EQ(pcsc.Connect(context, "Reader B", SCARD_SHARE_SHARED, kBoth, &card, &protocol),
            SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(pcsc.Connect(context, "Reader C", SCARD_SHARE_SHARED, kBoth, &card, &protocol),
            SCARD_E_UNKNOWN_READER);

  const SCARDHANDLE exclusive = Connect(SCARD_SHARE_EXCLUSIVE);
  Connect(SCARD_SHARE_SHARED, SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(pcsc.Disconnect(exclusive, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  const SCARDHANDLE shared = Connect();
  Connect(SCARD_SHARE_EXCLUSIVE, SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(Select(shared), SCARD_S_SUCCESS);
  EXPECT_EQ(pcsc.Disconnect(shared, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(pcsc.Status(shared), SCARD_E_INVALID_HANDLE);
}

TEST_F(InprocPcscTest, ResetAndRemovalReachTheOtherHandles) {
  const SCARDHANDLE mine = Connect(), other = Connect();
  DWORD protocol = 0;
  ASSERT_EQ(pcsc.Reconnect(mine, SCARD_SHARE_SHARED, kBoth, SCARD_RESET_CARD, &protocol), SCARD_S_SUCCESS);
  EXPECT_EQ(pcsc.Status(mine), SCARD_S_SUCCESS);
  // Seen until the handle reconnects.
  EXPECT_EQ(pcsc.BeginTransaction(other), SCARD_W_RESET_CARD);
  EXPECT_EQ(Select(other), SCARD_W_RESET_CARD);
  ASSERT_EQ(pcsc.Reconnect(other, SCARD_SHARE_SHARED, kBoth, SCARD_LEAVE_CARD, &protocol), SCARD_S_SUCCESS);
  EXPECT_EQ(Select(other), SCARD_S_SUCCESS);

  ASSERT_TRUE(pcsc.Remove("Reader A"));
  EXPECT_EQ(pcsc.Status(mine), SCARD_W_REMOVED_CARD);
  // A card put back is a new card to the old handles.
  ASSERT_TRUE(pcsc.Insert("Reader A", token));
  EXPECT_EQ(Select(other), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(Select(Connect()), SCARD_S_SUCCESS);
}

TEST_F(InprocPcscTest, ASecondTransactionWaitsForTheFirst) {
  const SCARDHANDLE first = Connect(), second = Connect();
  ASSERT_EQ(pcsc.BeginTransaction(first), SCARD_S_SUCCESS);
  EXPECT_EQ(Select(second), SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(pcsc.EndTransaction(second, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);

  LONG began = -1;
  std::thread waiter([&] { began = pcsc.BeginTransaction(second); });
  EXPECT_EQ(Select(first), SCARD_S_SUCCESS);
  EXPECT_EQ(pcsc.EndTransaction(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  waiter.join();
  EXPECT_EQ(began, SCARD_S_SUCCESS);
  EXPECT_EQ(Select(second), SCARD_S_SUCCESS);
  // Disconnecting gives the card up.
  EXPECT_EQ(pcsc.Disconnect(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(pcsc.BeginTransaction(first), SCARD_S_SUCCESS);
}

TEST_F(InprocPcscTest, FailsTheChosenCallOnly) {
  // The card's answer to SELECT, with call 3 (the Connect) failed and the
  // other calls unchanged.
  pcsc.ResetCalls();
  pcsc.FailCall(3, SCARD_E_NO_SERVICE);
  TokenCard card(pcsc);
  EXPECT_EQ(card.ConnectReader(0, false), kTokenOk);  // an empty or failed reader is found later
  EXPECT_EQ(pcsc.Calls(), 3u);
  EXPECT_EQ(card.SelectApplet(), kTokenPcscFailure);

  pcsc.ResetCalls();
  ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
  EXPECT_EQ(card.SelectApplet(), kTokenOk);
  const uint64_t calls = pcsc.Calls();
  ASSERT_GT(calls, 2u);

  // Every call of a SELECT fails in turn; each run either fails cleanly or,
  // where the token library tries again, succeeds.
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    TokenCard fresh(pcsc);
    pcsc.ResetCalls();
    pcsc.FailCall(n, SCARD_E_COMM_DATA_LOST);
    const bool connected = fresh.ConnectReader(0, false) == kTokenOk;
    const TokenResult selected = connected ? fresh.SelectApplet() : kTokenPcscFailure;
    EXPECT_TRUE(selected == kTokenOk || selected == kTokenPcscFailure) << selected;
    EXPECT_GE(pcsc.Calls(), n);
  }
  // Nothing stays armed.
  pcsc.ResetCalls();
  TokenCard after(pcsc);
  ASSERT_EQ(after.ConnectReader(0, false), kTokenOk);
  EXPECT_EQ(after.SelectApplet(), kTokenOk);
}

TEST_F(InprocPcscTest, ACardOutlivesARestartOfTheService) {
  TokenCard card(pcsc);
  ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
  ASSERT_EQ(card.SelectApplet(), kTokenOk);

  // pcsc-lite's own answer on a context made before the restart.
  pcsc.RestartService();
  EXPECT_EQ(pcsc.OpenTransactions(), 0u);
  ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
  EXPECT_EQ(card.SelectApplet(), kTokenOk);

  // What other stacks answer there: the same single retry.
  for (const LONG answer : {SCARD_E_SERVICE_STOPPED, SCARD_E_INVALID_HANDLE, SCARD_E_NO_SERVICE}) {
    SCOPED_TRACE(answer);
    pcsc.ResetCalls();
    pcsc.FailCall(1, answer);  // the ListReaders on the old context
    ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
    EXPECT_EQ(card.SelectApplet(), kTokenOk);
  }
  // Anything else is no restart.
  pcsc.ResetCalls();
  pcsc.FailCall(1, SCARD_E_NO_MEMORY);
  EXPECT_EQ(card.ConnectReader(0, false), kTokenPcscFailure);
}

}  // namespace
}  // namespace Norvane::TokenSim
