/*
 * Runs the soft-token code against a simulated server and compares what both sides hold
 * afterwards. Most tests enrol kId through the fixture's Create, then open further connections.
 * Each accepted login moves key and counter on by one, so expectations are offsets from
 * kFirstCounter: one after the creation, two after the next login. Several tests put back, block
 * or interrupt the token file to see whether file and server still agree. The last two tests need
 * no server and call the credential cache and the record's steps directly.
 */
#include "core/net/soft_token_login.h"
#include "core/net/token_login.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/net/soft_token_test_support.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/sim_soft_tokens.h"
#include "testing/support/command_output.h"

namespace Norvane {
namespace {

using testing::ServerSim;
using testing::SimContext;
using testing::SimFault;
using testing::SimOpening;
using testing::SimReply;
using testing::SimSoftTokenState;
using test::kTestTimeoutMs;

constexpr TokenId kId{0x02, 0x00, 0x00, 0x12, 0xAB};
constexpr uint32_t kFirstCounter = 0x10;
constexpr char kAccount[] = "user@example.test";

SecretBuffer Pin(std::string_view text) { return SecretBuffer(text.data(), text.size()); }

// Settings lines of one fresh enrolment key pair, from the rig's generator.
std::vector<std::string> GenerateEnrolmentLines() {
  // Runs a shell script, so these tests need one that can be executed at this path; SetUp reports
  // it when the two expected lines do not come back.
  return test::CommandOutputLines(std::string(NORVANE_TEST_DATA_DIR) +
                                  "/../../../testing/rig/settings.d/soft_token_enrolment.sh");
}

const std::vector<std::string>& EnrolmentLines() {
  // Generated on first use and kept for the process, so the fixture's tests share one key pair and
  // the script does not run for each of them.
  static const std::vector<std::string> lines = GenerateEnrolmentLines();
  return lines;
}

// The fields of the last message with `tag` the simulator read.
std::vector<uint8_t> LastMessage(const ServerSim& sim, uint8_t tag) {
  // Walks the whole log, so a later message replaces an earlier one. The result is empty when no
  // message has the tag.
  std::vector<uint8_t> last;
  for (const testing::SimReceived& r : sim.Received()) {
    if (!r.message.empty() && r.message[0] == tag) last = r.message;
  }
  return last;
}

bool HasField(const std::vector<uint8_t>& message, uint32_t tag, std::vector<uint8_t>* value = nullptr) {
  testing::SimField field;
  // The value is written only when the field exists; otherwise it keeps what an earlier call left
  // in it.
  if (!testing::FindSimField(testing::SimMessageFields(message), tag, field)) return false;
  if (value != nullptr) value->assign(field.value.begin(), field.value.end());
  return true;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// With field 32 empty the hello names no other server, and the login goes on with the simulator.
void HelloWithoutRedirect(SimContext&, std::span<const uint8_t>, SimReply& reply) { reply.fields.Text(32, ""); }

class SoftTokenLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a broken generator shows up
    // here and not as a puzzling login error.
    ASSERT_EQ(EnrolmentLines().size(), 2u) << "the enrolment key generator failed";
    sim_.SetHandler(MSG_HELLO, HelloWithoutRedirect);
  }

  std::string FilePath() const { return folder_.store() + FormatTokenId(kId) + ".dat"; }

  uint32_t Create(NrvConnection& connection, bool overwrite = false) {
    return connection.CreateSoftToken("127.0.0.1", sim_.port(), kId, kFirstCounter, kAccount, Pin("1234"), "",
                                      overwrite);
  }
  // A new session on the simulator, not logged in.
  void Open(NrvConnection& connection) {
    ASSERT_EQ(connection.Connect("127.0.0.1", sim_.port(), kTestTimeoutMs), ERROR_SUCCESS);
  }
  SimSoftTokenState ServerState() {
    SimSoftTokenState state;
    // Does not stop the test: if the token is unknown, a default state is returned and the
    // comparisons that follow fail as well.
    EXPECT_TRUE(sim_.SoftTokens().Find(kId, state));
    return state;
  }
  uint32_t FileCounter() {
    SoftTokenRecord record;
    EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_SUCCESS);
    return record.loginCounter;
  }
  // A request the simulator echoes: answered only when both sides hold
  // the same channel keys.
  uint32_t Echo(NrvConnection& connection) {
    // Replaces the handler on the shared simulator, so it stays in place for the rest of the test.
    sim_.SetHandler(MSG_QUERY_CODE, test::EchoHandler);
    std::vector<uint8_t> reply;
    return test::SendTestRequest(connection, MSG_QUERY_CODE, "ping", reply);
  }

  // The order of these members matters: the settings are in force before the simulator is built,
  // and they are destroyed last.
  test::SessionTestEnvironment environment_{EnrolmentLines()};
  ScopedSoftTokenFolder folder_;
  ServerSim sim_{test::SimConfig(SimOpening::kAnswer)};
};

TEST_F(SoftTokenLoginTest, CreateRegistersWritesAndLogsInOnce) {
  NrvConnection connection;
  ASSERT_EQ(Create(connection), ERROR_SUCCESS);

  // The server opened the enrolment block with the agreed key.
  SimSoftTokenState state = ServerState();
  EXPECT_EQ(state.account, kAccount);
  // The counter travels only inside the enciphered enrolment block, so a match means that both
  // sides agreed on the same key.
  EXPECT_EQ(state.registeredCounter, kFirstCounter);
  // The first login moved key and counter on by one on both sides.
  EXPECT_EQ(state.logins, 1u);
  EXPECT_EQ(state.counter, kFirstCounter + 1);
  SoftTokenRecord record;
  ASSERT_EQ(ReadSoftTokenFile(kId, record), ERROR_SUCCESS);
  EXPECT_EQ(record.loginCounter, kFirstCounter + 1);
  EXPECT_EQ(record.serverHost, "127.0.0.1");
  EXPECT_EQ(record.serverPort, sim_.port());
  EXPECT_EQ(record.account, kAccount);

  const ServerSession& s = *connection.session;
  EXPECT_TRUE(s.login.loggedIn);
  EXPECT_TRUE(s.authenticatedTokens.contains(FormatTokenId(kId)));
  // Flags alone would not reveal mismatched keys; a request that comes back does.
  EXPECT_EQ(Echo(connection), ERROR_SUCCESS) << "session keys differ from the server's";

  // The same soft token again on the same session: nothing is sent, the
  // file is not touched.
  const size_t sent = sim_.Received().size();
  const std::string before = FileBytes(FilePath());
  // The token is already in authenticatedTokens, so the call returns before it reads the file or
  // asks for a challenge.
  EXPECT_EQ(connection.LoginSoftToken(kId, Pin("1234"), ""), ERROR_SUCCESS);
  EXPECT_EQ(sim_.Received().size(), sent);
  EXPECT_EQ(FileBytes(FilePath()), before);

  // A later session logs in with the rotated key.
  NrvConnection later;
  Open(later);
  ASSERT_EQ(later.LoginSoftToken(kId, Pin("1234"), ""), ERROR_SUCCESS);
  // The creation's own login gave 0x11, this one 0x12.
  EXPECT_EQ(FileCounter(), kFirstCounter + 2);
  EXPECT_EQ(ServerState().logins, 2u);
  EXPECT_EQ(Echo(later), ERROR_SUCCESS);
  // The book a portal fake shares knows the token and its next counter.
  const auto booked = sim_.SoftTokenBook()->Find(kId);
  ASSERT_TRUE(booked.has_value());
  EXPECT_EQ(booked->account, kAccount);
  EXPECT_EQ(booked->counter, kFirstCounter + 2);

  // It exists now: creating it again needs the overwrite flag.
  NrvConnection again;
  EXPECT_EQ(Create(again), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Create(again, true), ERROR_SUCCESS);
  // Overwriting registers the token anew from kFirstCounter, so the counter falls back from 0x12
  // to 0x11.
  EXPECT_EQ(FileCounter(), kFirstCounter + 1);
}

TEST_F(SoftTokenLoginTest, RegistrationUnderAnotherEnrolmentKeyIsRefused) {
  // The client's public key no longer belongs to the server's private half.
  std::vector<std::string> lines = GenerateEnrolmentLines();
  ASSERT_EQ(lines.size(), 2u);
  // One line from each of two pairs: both are well formed but do not belong together.
  lines[1] = EnrolmentLines()[1];
  // Built before the simulator and the connection, so that both work with the mixed pair instead
  // of the fixture's settings.
  test::SessionTestEnvironment mismatched(lines);
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  sim.SetHandler(MSG_HELLO, HelloWithoutRedirect);
  NrvConnection connection;
  EXPECT_EQ(connection.CreateSoftToken("127.0.0.1", sim.port(), kId, 1, kAccount, Pin("1234"), "", false),
            testing::kSimSoftBadEnrolment);
  // A refused registration leaves no trace on either side: the server has no token and the client
  // never got as far as writing the file.
  SimSoftTokenState state;
  EXPECT_FALSE(sim.SoftTokens().Find(kId, state));
  SoftTokenRecord record;
  EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_FILE_NOT_FOUND);
}

TEST(SoftTokenEnrolment, NoEnrolmentKeyGives31) {
  test::SessionTestEnvironment environment;
  ScopedSoftTokenFolder folder;
  SecretBuffer key;
  std::vector<uint8_t> data;
  EXPECT_FALSE(CreateSoftTokenKey(key, 1, data));
  NrvConnection connection;
  // The key agreement fails before Connect, so port 1 is never tried. ERROR_GEN_FAILURE is the 31
  // of the test's name.
  EXPECT_EQ(connection.CreateSoftToken("127.0.0.1", 1, kId, 1, kAccount, Pin("1234"), "", false), ERROR_GEN_FAILURE);
  SoftTokenRecord record;
  EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_FILE_NOT_FOUND);
}

TEST_F(SoftTokenLoginTest, WrongPinAndAStaleFileFailWithTheServersStatus) {
  NrvConnection creator;
  ASSERT_EQ(Create(creator), ERROR_SUCCESS);
  // The file as the creation left it, with counter 0x11.
  const std::string stale = FileBytes(FilePath());

  NrvConnection wrongPin;
  Open(wrongPin);
  // The wrong PIN deciphers the stored key to a wrong value without an error; the server notices
  // it from the proof. The file is written only after a confirmed login, so it must be unchanged.
  EXPECT_EQ(wrongPin.LoginSoftToken(kId, Pin("4321"), ""), testing::kSimSoftBadProof);
  EXPECT_FALSE(wrongPin.session->login.loggedIn);
  EXPECT_EQ(FileBytes(FilePath()), stale);

  // The server moves one step on; the file is put back one step behind.
  NrvConnection ahead;
  Open(ahead);
  ASSERT_EQ(ahead.LoginSoftToken(kId, Pin("1234"), ""), ERROR_SUCCESS);
  WriteFileBytes(FilePath(), stale);
  NrvConnection behind;
  Open(behind);
  // The server stands at 0x12 and the file at 0x11.
  EXPECT_EQ(behind.LoginSoftToken(kId, Pin("1234"), ""), testing::kSimSoftBadCounter);
  EXPECT_FALSE(behind.session->login.loggedIn);

  // With the server's counter but the old key, the key proof fails.
  SoftTokenRecord record;
  ASSERT_EQ(ReadSoftTokenFile(kId, record), ERROR_SUCCESS);
  // Brings the counter up to date but not the key, so the refusal has to come from the proof.
  record.loginCounter = ServerState().counter;
  ASSERT_EQ(WriteSoftTokenFile(record), ERROR_SUCCESS);
  NrvConnection oldKey;
  Open(oldKey);
  EXPECT_EQ(oldKey.LoginSoftToken(kId, Pin("1234"), ""), testing::kSimSoftBadProof);
  // A failed login without the delete flag keeps the file.
  EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_SUCCESS);
}

TEST_F(SoftTokenLoginTest, DeleteFlagRemovesTheFile) {
  NrvConnection creator;
  ASSERT_EQ(Create(creator), ERROR_SUCCESS);
  constexpr uint32_t kDropped = 1331;
  // The status given here has to reach the caller unchanged, although the client also deletes the
  // file.
  sim_.SoftTokens().Drop(kId, kDropped);
  NrvConnection connection;
  Open(connection);
  EXPECT_EQ(connection.LoginSoftToken(kId, Pin("1234"), ""), kDropped);
  SoftTokenRecord record;
  EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_FILE_NOT_FOUND);
}

TEST_F(SoftTokenLoginTest, ListingFiltersByServerAndPutsTheNewestFirst) {
  struct Stored {
    TokenId id;
    const char* host;
    uint32_t port;
    int64_t age;  // seconds before now
  };
  // The entries differ from the wanted server in one way each: letter case only for 1, the port
  // for 4 and the host for 5. The ages are not in id order, so sorting by id would not pass.
  const Stored stored[] = {
      {{0x02, 0, 0, 0, 1}, "Vault.Example.TEST", 443, 30},
      {{0x02, 0, 0, 0, 2}, "vault.example.test", 443, 20},
      {{0x02, 0, 0, 0, 3}, "vault.example.test", 443, 25},
      {{0x02, 0, 0, 0, 4}, "vault.example.test", 8443, 10},
      {{0x02, 0, 0, 0, 5}, "other.example.test", 443, 5},
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (const Stored& s : stored) {
    SoftTokenRecord record;
    record.tokenId = s.id;
    record.serverHost = s.host;
    record.serverPort = s.port;
    record.account = FormatTokenId(s.id);
    record.valid = true;
    ASSERT_EQ(WriteSoftTokenFile(record), ERROR_SUCCESS);
    // Set by hand, because files written in quick succession could share the same second. The
    // second entry is the modification time.
    const timespec times[2] = {{now - s.age, 0}, {now - s.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, SoftTokenPath(s.id).c_str(), times, 0), 0);
  }
  // A damaged file is left out.
  WriteFileBytes(folder_.store() + "02-00-00-00-09.dat", "damaged");

  auto ids = [](const std::vector<SoftTokenSummary>& list) {
    std::vector<uint8_t> last;
    for (const SoftTokenSummary& s : list) last.push_back(s.tokenId[4]);
    return last;
  };
  NrvConnection connection;
  // Ids 2, 3 and 1 are 20, 25 and 30 seconds old.
  EXPECT_EQ(ids(connection.ListSoftTokens("VAULT.example.test", 443)), (std::vector<uint8_t>{2, 3, 1}));
  EXPECT_EQ(ids(connection.ListSoftTokens("vault.example.test", 8443)), (std::vector<uint8_t>{4}));
  // One letter short: the host must match as a whole, not as a prefix.
  EXPECT_EQ(ids(connection.ListSoftTokens("vault.example.tes", 443)), (std::vector<uint8_t>{}));
  // Without a host the port is ignored too, so port 1 still lists all five readable files, by age
  // 5, 10, 20, 25 and 30.
  EXPECT_EQ(ids(connection.ListSoftTokens("", 1)), (std::vector<uint8_t>{5, 4, 2, 3, 1}));
  const std::vector<SoftTokenSummary> all = connection.ListSoftTokens("", 443);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].fileTime, now - 5);
  EXPECT_EQ(all[0].serverHost, "other.example.test");
}

TEST_F(SoftTokenLoginTest, PinChangeRotatesOnceAndEndsDisconnected) {
  NrvConnection connection;
  ASSERT_EQ(Create(connection), ERROR_SUCCESS);
  // The old PIN is checked by the server, not locally. After the refusal the counter is still
  // 0x11.
  EXPECT_EQ(connection.ChangeSoftTokenPin(kId, Pin("0000"), Pin("5678"), "", ""), testing::kSimSoftBadProof);
  EXPECT_EQ(FileCounter(), kFirstCounter + 1);

  ASSERT_EQ(connection.ChangeSoftTokenPin(kId, Pin("1234"), Pin("5678"), "new@example.test", ""), ERROR_SUCCESS);
  EXPECT_FALSE(connection.session->login.connected);
  // The change counts as a login on the server, so both counters move to 0x12 although no channel
  // was opened.
  EXPECT_EQ(ServerState().logins, 2u);
  EXPECT_EQ(ServerState().counter, kFirstCounter + 2);
  SoftTokenRecord record;
  ASSERT_EQ(ReadSoftTokenFile(kId, record), ERROR_SUCCESS);
  EXPECT_EQ(record.loginCounter, kFirstCounter + 2);
  EXPECT_EQ(record.account, "new@example.test");

  NrvConnection later;
  Open(later);
  // The refused proof moves neither counter and leaves the connection open, which is why the next
  // login can use the same session.
  EXPECT_EQ(later.LoginSoftToken(kId, Pin("1234"), ""), testing::kSimSoftBadProof);
  EXPECT_EQ(later.LoginSoftToken(kId, Pin("5678"), ""), ERROR_SUCCESS);
}

TEST_F(SoftTokenLoginTest, LoginNeedsASessionOnTheFilesServer) {
  NrvConnection creator;
  ASSERT_EQ(Create(creator), ERROR_SUCCESS);
  NrvConnection notConnected;
  // The file is there and readable; only the session is missing.
  EXPECT_EQ(notConnected.LoginSoftToken(kId, Pin("1234"), ""), ERROR_NOT_CONNECTED);

  ServerSim other(test::SimConfig(SimOpening::kAnswer));
  NrvConnection elsewhere;
  ASSERT_EQ(elsewhere.Connect("127.0.0.1", other.port(), kTestTimeoutMs), ERROR_SUCCESS);
  EXPECT_EQ(elsewhere.LoginSoftToken(kId, Pin("1234"), ""), ERROR_NOT_CONNECTED);
  EXPECT_TRUE(other.Received().empty());

  NrvConnection missing;
  Open(missing);
  // The file is read before the connection is compared, so a missing file is what gets reported.
  EXPECT_EQ(missing.LoginSoftToken({0x02, 0, 0, 0, 0x77}, Pin("1234"), ""), ERROR_FILE_NOT_FOUND);
}

TEST_F(SoftTokenLoginTest, SessionCodeSendsTheEncipheredSessionValue) {
  NrvConnection creator;
  ASSERT_EQ(Create(creator), ERROR_SUCCESS);
  std::vector<uint8_t> field;
  const std::vector<uint8_t> plain = LastMessage(sim_, MSG_RESPONSE);
  EXPECT_TRUE(HasField(plain, 4, &field));
  // The field has the full buffer size although the response record inside takes only 104 bytes.
  EXPECT_EQ(field.size(), kChallengeBufferSize);
  EXPECT_FALSE(HasField(plain, 5));
  EXPECT_FALSE(HasField(plain, 6));
  EXPECT_FALSE(ServerState().lastSessionValueChecked);

  NrvConnection connection;
  Open(connection);
  const size_t sent = sim_.Received().size();
  // One character short, a different leading byte, and one character too long. All are refused
  // before the session or the server is touched.
  for (const char* bad : {"0200001234A", "0300001234AB", "0200001234ABC"})
    EXPECT_EQ(connection.LoginSoftToken(kId, Pin("1234"), bad), ERROR_INVALID_PARAMETER) << bad;
  EXPECT_EQ(sim_.Received().size(), sent);

  ASSERT_EQ(connection.LoginSoftToken(kId, Pin("1234"), "0200001234AB"), ERROR_SUCCESS);
  const std::vector<uint8_t> coded = LastMessage(sim_, MSG_RESPONSE);
  ASSERT_TRUE(HasField(coded, 5, &field));
  EXPECT_EQ(std::string(field.begin(), field.end()), "0200001234AB");
  // The code goes as text and the value derived from it enciphered. The server's check of that
  // value shows that both sides hold the same client key.
  ASSERT_TRUE(HasField(coded, 6, &field));
  EXPECT_EQ(field.size(), kSessionValueSize);
  EXPECT_TRUE(ServerState().lastSessionValueChecked);
  EXPECT_EQ(ServerState().lastSessionCode, "0200001234AB");
}

TEST_F(SoftTokenLoginTest, ALostReplyLeavesTheTokenUsable) {
  NrvConnection creator;
  ASSERT_EQ(Create(creator), ERROR_SUCCESS);
  // Replies of one login: hello, challenge, response.
  for (int dropped = 0; dropped < 3; ++dropped) {
    // An empty fault lets one reply through, so the drop hits reply number dropped + 1: for 2,
    // hello and challenge are answered and the answer to the response is lost.
    for (int i = 0; i < dropped; ++i) sim_.QueueFault({});
    sim_.QueueFault({.kind = SimFault::kDrop});
    NrvConnection connection;
    Open(connection);
    EXPECT_EQ(connection.LoginSoftToken(kId, Pin("1234"), ""), ERROR_TIMEOUT) << dropped;
    EXPECT_FALSE(connection.session->login.connected);
    // No attempt got a confirmation, so the file has not moved.
    EXPECT_EQ(FileCounter(), kFirstCounter + 1) << dropped;
  }
  NrvConnection connection;
  Open(connection);
  // Succeeds only if the server did not move on either when its last reply was dropped.
  EXPECT_EQ(connection.LoginSoftToken(kId, Pin("1234"), ""), ERROR_SUCCESS);
}

// The file cannot be replaced: the target has become a folder with an entry.
void BlockReplace() {
  const std::string path = SoftTokenPath(kId);
  std::filesystem::remove(path);
  // A file cannot be renamed over a folder, and the entry keeps the folder from being removed as
  // an empty one.
  std::filesystem::create_directory(path);
  std::ofstream(path + "/entry") << "x";
}

TEST_F(SoftTokenLoginTest, AFailedWriteInstallsNoKeys) {
  NrvConnection creator;
  ASSERT_EQ(Create(creator), ERROR_SUCCESS);
  NrvConnection connection;
  Open(connection);
  detail::g_softTokenBeforeReplaceHook = BlockReplace;
  const uint32_t r = connection.LoginSoftToken(kId, Pin("1234"), "");
  // The hook is global; left set, it would spoil the file writes of later tests.
  detail::g_softTokenBeforeReplaceHook = nullptr;
  EXPECT_NE(r, ERROR_SUCCESS);
  const ServerSession& s = *connection.session;
  EXPECT_FALSE(s.login.loggedIn);
  EXPECT_TRUE(s.authenticatedTokens.empty());
  // A send counter of zero is taken as the sign of freshly installed keys; the messages sent so
  // far have left it higher.
  EXPECT_NE(s.sendCounter, 0u) << "session keys were installed";
  // The path is now a folder with content, which a plain file deletion would not remove.
  std::filesystem::remove_all(SoftTokenPath(kId));
}

TEST_F(SoftTokenLoginTest, AKilledWriterLeavesAWholeFile) {
  SoftTokenRecord a;
  a.tokenId = kId;
  a.serverHost = "127.0.0.1";
  a.account = "a";
  a.loginCounter = 1;
  a.valid = true;
  SoftTokenRecord b;
  b.tokenId = kId;
  b.serverHost = "127.0.0.1";
  // Much longer than the other record's account, so a cut-off or mixed file could hardly read as
  // valid.
  b.account = std::string(3000, 'b');
  b.loginCounter = 2;
  b.valid = true;
  ASSERT_EQ(WriteSoftTokenFile(a), ERROR_SUCCESS);

  // A fixed seed repeats the same delays in every run, though where the kill lands still depends
  // on timing.
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never leaves the loop, so the child cannot run on into the rest of the test.
      for (uint32_t i = 0;; ++i) (void)WriteSoftTokenFile(i % 2 == 0 ? b : a);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped no writer is left, and the read below sees a file at rest.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    SoftTokenRecord read;
    ASSERT_EQ(ReadSoftTokenFile(kId, read), ERROR_SUCCESS) << "round " << round;
    // Either record will do: the kill may land before or after a replacement.
    EXPECT_TRUE(read.loginCounter == 1 || read.loginCounter == 2);
  }
}

TEST_F(SoftTokenLoginTest, ACrashBeforeTheRenameLeavesTheOldFileOneStepBehind) {
  NrvConnection creator;
  ASSERT_EQ(Create(creator), ERROR_SUCCESS);
  const std::string before = FileBytes(FilePath());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NrvConnection connection;
    // Leaves without running destructors or exit handlers, which belong to the parent's copy of
    // the fixture. The different exit codes tell a failed connection from a hook that never fired.
    if (connection.Connect("127.0.0.1", sim_.port(), kTestTimeoutMs) != ERROR_SUCCESS) ::_exit(3);
    // SIGKILL cannot be caught, so no cleanup runs between the server's confirmation and the
    // replacement of the file.
    detail::g_softTokenBeforeReplaceHook = [] { ::raise(SIGKILL); };
    (void)connection.LoginSoftToken(kId, Pin("1234"), "");
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the child died in the hook and not earlier or later.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The server confirmed the step; the file is the old one, whole.
  EXPECT_EQ(ServerState().counter, kFirstCounter + 2);
  EXPECT_EQ(FileBytes(FilePath()), before);
  NrvConnection connection;
  Open(connection);
  // File 0x11, server 0x12: the token cannot log in from this file any more.
  EXPECT_EQ(connection.LoginSoftToken(kId, Pin("1234"), ""), testing::kSimSoftBadCounter);
}

TEST_F(SoftTokenLoginTest, ConnectAndLoginUsesTheCachedSoftTokenWithoutAUsbToken) {
  NrUsbToken noToken;
  const std::string address = "127.0.0.1:" + std::to_string(sim_.port());
  NrvConnection fresh;
  // There is no credential to recall yet. The connection is opened before the cache is asked, so
  // it stays up after the failure.
  EXPECT_EQ(fresh.ConnectAndLogin(noToken, address), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(fresh.session->login.connected);

  NrvConnection connection;
  ASSERT_EQ(Create(connection), ERROR_SUCCESS);
  ASSERT_EQ(connection.Disconnect(), ERROR_SUCCESS);  // keeps the credential
  // The creation's own login cached the PIN, so none is passed here.
  EXPECT_EQ(connection.ConnectAndLogin(noToken, address), ERROR_SUCCESS);
  EXPECT_EQ(connection.session->login.currentServer, address);
  EXPECT_TRUE(connection.session->login.loggedIn);
  EXPECT_EQ(ServerState().logins, 2u);
  EXPECT_EQ(Echo(connection), ERROR_SUCCESS);

  ASSERT_EQ(connection.SignOut(), ERROR_SUCCESS);
  // Signing out wipes the credential, unlike the disconnect above.
  EXPECT_EQ(connection.ConnectAndLogin(noToken, address), ERROR_FILE_NOT_FOUND);
  // A server that cannot be reached (the wait cut short).
  CancelCheck stop{.callback = [](uintptr_t) { return false; }};
  connection.cancelCheck = &stop;
  // The callback ends the wait for the closed port. It has to be set on the connection, which
  // keeps only a pointer to it.
  EXPECT_EQ(connection.ConnectAndLogin(noToken, "127.0.0.1:" + std::to_string(test::ClosedLoopbackPort())),
            ERROR_TIMEOUT);
}

TEST(SoftTokenCredential, CachedScrambledAndWipedBySignOut) {
  NrvConnection connection;
  const SecretBuffer pin = Pin("pin-of-the-user");
  ASSERT_EQ(connection.CacheSoftTokenCredential(kId, pin), ERROR_SUCCESS);
  const std::string_view cached = connection.session->cachedCredential.view();
  // Counter block, token id text and PIN: 16 + 14 + 15 = 45 bytes.
  EXPECT_EQ(cached.size(), 16 + 14 + pin.size());
  EXPECT_EQ(cached.find("pin-of-the-user"), std::string_view::npos);
  EXPECT_EQ(cached.find(FormatTokenId(kId)), std::string_view::npos);

  // Two cached values never share a key stream: the XOR of their scrambled
  // forms is not the XOR of the values (the same value caches differently).
  const std::string first(cached);
  // The first value had to be copied, because this call clears the buffer that the view points
  // into.
  ASSERT_EQ(connection.CacheSoftTokenCredential(kId, pin), ERROR_SUCCESS);
  const std::string_view second = connection.session->cachedCredential.view();
  ASSERT_EQ(second.size(), first.size());
  // The first 16 bytes are left out: they are the random counter blocks and differ anyway.
  EXPECT_NE(second.substr(16), std::string_view(first).substr(16)) << "the same key stream twice";

  TokenId id{};
  SecretBuffer recalled;
  ASSERT_EQ(connection.RecallSoftTokenCredential(id, recalled), ERROR_SUCCESS);
  EXPECT_EQ(id, kId);
  EXPECT_EQ(recalled.view(), pin.view());

  (void)connection.Disconnect();
  EXPECT_EQ(connection.RecallSoftTokenCredential(id, recalled), ERROR_SUCCESS);
  ASSERT_EQ(connection.SignOut(), ERROR_SUCCESS);
  EXPECT_EQ(connection.RecallSoftTokenCredential(id, recalled), ERROR_FILE_NOT_FOUND);
  // Reports the empty cache before it tries a login.
  EXPECT_EQ(connection.ReloginSoftToken(), ERROR_FILE_NOT_FOUND);
}

// Challenges the record must refuse, and proofs it must not accept.
TEST(SoftTokenRecordSteps, RefusesMalformedChallengesAndWrongProofs) {
  SoftTokenRecord record;
  record.valid = true;
  record.tokenId = kId;
  std::vector<uint8_t> key(32, 0x11);
  // The first two arguments are field lengths, so that each field can be made too short or too
  // long on its own.
  auto challenge = [](size_t nextKey, size_t value, uint32_t tag) {
    TlvWriter writer;
    writer.AddBytes(2, std::vector<uint8_t>(nextKey, 1).data(), static_cast<uint32_t>(nextKey));
    writer.AddBytes(3, std::vector<uint8_t>(value, 2).data(), static_cast<uint32_t>(value));
    writer.Wrap(tag);
    return writer.Finish().buffer;
  };
  std::vector<uint8_t> good = challenge(32, 32, SOFT_CHALLENGE);
  // The refusal leaves the challenge untouched, so it can be used again below.
  EXPECT_FALSE(record.AnswerChallenge(good, nullptr)) << "no PIN key";
  record.pinKeyPresent = true;

  std::vector<uint8_t> tooLong = good;
  // One byte above the 256 that a record may have; the challenge in front is valid.
  tooLong.resize(257);
  // No bytes, a short next key, a long server value, the wrong outer tag, and a valid record that
  // is too long.
  const std::vector<uint8_t> cases[] = {
      {}, challenge(31, 32, SOFT_CHALLENGE), challenge(32, 33, SOFT_CHALLENGE), challenge(32, 32, SOFT_CONFIRM),
      tooLong,
  };
  for (const std::vector<uint8_t>& c : cases) {
    std::vector<uint8_t> bytes = c;
    EXPECT_FALSE(record.AnswerChallenge(bytes, nullptr)) << bytes.size();
  }

  std::vector<uint8_t> padded = good;
  // The client passes the whole zero-filled buffer on, so trailing zeros have to be accepted.
  padded.resize(kChallengeBufferSize);
  ASSERT_TRUE(record.AnswerChallenge(padded, nullptr));
  // 2 + 3 * (2 + 32) = 104.
  EXPECT_EQ(padded.size(), 104u);
  EXPECT_EQ(padded[0], SOFT_RESPONSE);

  // A proof of the wrong value ends the login without a rotation.
  TlvWriter wrong;
  wrong.AddBytes(7, key.data(), 32);
  wrong.Wrap(SOFT_CONFIRM);
  std::vector<uint8_t> confirmation = wrong.Finish().buffer;
  const std::vector<uint8_t> stored(record.storedKey.data(), record.storedKey.data() + 32);
  // Well formed, so only the comparison with the expected proof can refuse it. Key, counter and
  // change flag must stay as they were.
  EXPECT_FALSE(record.ConfirmServer(confirmation, nullptr, nullptr));
  EXPECT_FALSE(record.keyChanged);
  EXPECT_EQ(record.loginCounter, 0u);
  EXPECT_EQ(std::vector<uint8_t>(record.storedKey.data(), record.storedKey.data() + 32), stored);
  // The first attempt used up the pending login, so even the right proof would be refused now.
  EXPECT_FALSE(record.ConfirmServer(confirmation, nullptr, nullptr)) << "no login in progress";
}

}  // namespace
}  // namespace Norvane
