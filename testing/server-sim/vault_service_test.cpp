// The simulator's vault service against a small client of the test's own:
// raw records over both channel forms (keyed TCP after the opening, and
// TLS), a vault opened by its code without a login.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "platform/settings.h"
#include "testing/server-sim/server_sim.h"
#include "testing/server-sim/sim_channel.h"
#include "testing/support/test_support.h"

namespace Norvane::testing {
namespace {

// The low part stays below bit 40, so the two never overlap: this one is 0x18200000001.
constexpr uint64_t kVaultA = (1ull << 40) | 0x8200000001;  // encrypted, read-write
constexpr uint64_t kVaultB = (1ull << 40) | 0x8200000002;  // share, read-only
constexpr uint64_t kVaultC = (1ull << 40) | 0x8200000003;  // unencrypted, related to A
// Milliseconds a client waits for a reply unless the caller gives another limit.
constexpr int kWait = 2000;

// Starts from a default fault and lets the callable switch on just the members a case needs.
template <typename Set>
SimVaultFault MakeFault(Set set) {
  SimVaultFault f;
  set(f);
  return f;
}

// A repeatable pattern, cut to eight bits. The i / 251 term keeps blocks apart: at i = 4096 the i
// * 7 part is 0 again modulo 256, but 4096 / 251 adds 16, so a block written or read at the wrong
// offset shows up in a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// One reply as the client reads it.
struct Reply {
  uint8_t tag = 0;
  std::vector<uint8_t> message;

  std::span<const uint8_t> Fields() const { return SimMessageFields(message); }
  // True for a field that is there but empty, which Value and Number can't tell from one that is
  // missing.
  bool Has(uint32_t t) const {
    SimField f;
    return FindSimField(Fields(), t, f);
  }
  std::vector<uint8_t> Value(uint32_t t) const {
    SimField f;
    if (!FindSimField(Fields(), t, f)) return {};
    return {f.value.begin(), f.value.end()};
  }
  // Big-endian, as the simulator writes integers; a missing or empty field reads as 0.
  uint64_t Number(uint32_t t) const {
    uint64_t n = 0;
    for (uint8_t b : Value(t)) n = n << 8 | b;
    return n;
  }
  // A reply without field 1 therefore counts as status 0, so tests of success often look at
  // another field too.
  uint32_t Status() const { return static_cast<uint32_t>(Number(1)); }
  // The nested 78 containers of a TCP listing reply: their names.
  std::vector<std::string> NestedNames() const {
    std::vector<std::string> names;
    size_t pos = 0;
    for (SimField f; ReadSimRecord(Fields(), pos, f);) {
      // Other records at the top level, such as the status, are passed over; so is a container
      // that has no field 32.
      if (f.tag != 78) continue;
      SimField name;
      if (FindSimField(f.value, 32, name)) names.emplace_back(name.value.begin(), name.value.end());
    }
    return names;
  }
};

// The client side of one channel, with the simulator's record code.
class RawClient {
 public:
  // Connects and completes the opening or the TLS handshake before it returns. After a failed
  // connect there is no channel at all, so ok() has to be checked before any request.
  RawClient(uint16_t port, bool tls, const SecretBuffer& bootstrapKey) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (tls) {
      ctx_.reset(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd_);
      // The channel gets the SSL object before the handshake runs on it; this class never frees it
      // itself.
      channel_ = std::make_unique<SimChannel>(fd_, ssl);
      ok_ = SSL_connect(ssl) == 1;
      return;
    }
    channel_ = std::make_unique<SimChannel>(fd_, nullptr);
    // Each side sends 34 bytes: the two fixed ones and 32 random ones. Decrypting a side's random
    // bytes with the bootstrap key gives the key for what that side sends, so the answer yields
    // the receive key and our own opening the send key.
    uint8_t opening[34] = {0xE2, 0x2C};
    uint8_t answer[34];
    RAND_bytes(opening + 2, 32);
    SecretBuffer receiveKey, sendKey;
    // The order matters: the opening goes out before the answer is read, and the channel is keyed
    // only once both keys exist. The first step that fails leaves ok_ false.
    ok_ = channel_->WriteAll(opening, sizeof opening) && channel_->ReadExact(answer, sizeof answer) &&
          answer[0] == 0xE2 && answer[1] == 0x2C && SimEcbDecrypt(bootstrapKey, answer + 2, receiveKey) &&
          SimEcbDecrypt(bootstrapKey, opening + 2, sendKey) &&
          channel_->KeyGcm(std::move(receiveKey), std::move(sendKey));
  }
  ~RawClient() {
    // The channel works on fd_, so it goes before the descriptor is closed, and before ctx_, which
    // is released after this body.
    channel_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The context is created in the TLS branch alone, so its presence tells the two forms apart.
  bool tls() const { return ctx_ != nullptr; }

  // Returns once the record is written, without waiting for an answer; this lets a test have
  // several requests under way.
  bool Send(uint8_t tag, const SimFields& fields) {
    std::vector<uint8_t> record;
    return channel_->Seal(SimMessage(tag, fields.bytes), record) && channel_->WriteAll(record.data(), record.size());
  }
  // The next message, or none within the time.
  std::optional<Reply> Receive(int timeoutMs = kWait) {
    // A timeout and a failed read both give none. A case that must tell a closed connection from a
    // silent one uses Closed.
    if (!channel_->Readable(timeoutMs)) return std::nullopt;
    Reply r;
    uint64_t counter = 0;
    if (!channel_->ReadMessage(r.message, counter)) return std::nullopt;
    SimMessageFields(r.message, &r.tag);
    return r;
  }
  // Takes the next message as the answer, so replies to earlier Send calls must have been read
  // first. A failure is recorded here, and the empty Reply returned then has status 0.
  Reply Request(uint8_t tag, const SimFields& fields) {
    EXPECT_TRUE(Send(tag, fields));
    std::optional<Reply> r = Receive();
    EXPECT_TRUE(r.has_value()) << "no reply to " << int(tag);
    EXPECT_EQ(r ? r->tag : 0, tag);
    return r.value_or(Reply{});
  }
  // Closed by the other side: a read ends without a message.
  bool Closed() {
    // Silence for the whole wait counts as still open, and so does a message that arrives.
    if (!channel_->Readable(kWait)) return false;
    std::vector<uint8_t> m;
    uint64_t counter = 0;
    return !channel_->ReadMessage(m, counter);
  }

  // Opens a vault by its code alone. On a connection that already has one, the new vault takes its
  // place.
  uint32_t Open(uint64_t code) { return Request(71, SimFields().Uint(4, code).Uint(5, 0)).Status(); }
  uint32_t Create(std::string_view path, bool folder) {
    return Request(80, SimFields().Text(2, path).Uint(3, 1).Uint(4, folder ? 1 : 0)).Status();
  }
  // Sets this connection's deny and access masks on a path; both zero gives up what it held.
  uint32_t Share(std::string_view path, uint8_t deny, uint8_t access) {
    return Request(79, SimFields().Text(2, path).Uint(3, 1).Uint(6, deny).Uint(7, access)).Status();
  }
  // Field 0 in the request asks for the key, and the reply carries the wrapped key under the same
  // number.
  std::vector<uint8_t> WrappedKey(std::string_view path) {
    const Reply r = Request(79, SimFields().Text(2, path).Uint(3, 1).Uint(0, 0));
    EXPECT_EQ(r.Status(), 0u);
    return r.Value(0);
  }
  uint32_t WriteBlock(std::string_view path, uint64_t offset, const std::vector<uint8_t>& data) {
    const Reply r = Request(84, SimFields().Text(2, path).Uint(3, 1).Uint(4, offset).Bytes(5, data));
    // A successful write has to report the number of bytes it took in field 32.
    if (r.Status() == 0) {
      EXPECT_EQ(r.Number(32), data.size());
    }
    return r.Status();
  }
  std::vector<uint8_t> ReadBlock(std::string_view path, uint64_t offset, uint64_t length, uint32_t* status = nullptr) {
    const Reply r = Request(83, SimFields().Text(2, path).Uint(3, 1).Uint(4, offset).Uint(5, length));
    if (status != nullptr) *status = r.Status();
    // A successful read has to carry field 32 even when no bytes are left, so an empty result at
    // the end of a file differs from a missing one.
    EXPECT_TRUE(r.Status() != 0 || r.Has(32));
    return r.Value(32);
  }
  // A stat asking for every field.
  Reply Stat(std::string_view path) {
    return Request(78, SimFields().Text(2, path).Uint(3, 1).Uint(32, 0).Uint(33, 0).Uint(34, 0).Uint(36, 0).Uint(37, 0));
  }
  // A listing's names and the statuses of its replies, as each form sends them.
  std::vector<std::string> List(std::string_view path, bool recursive, std::vector<uint32_t>& statuses) {
    SimFields f;
    f.Text(2, path).Uint(3, 1);
    if (recursive) f.Uint(4, 1);
    f.Uint(32, 0).Uint(33, 0);
    EXPECT_TRUE(Send(78, f));
    std::vector<std::string> names;
    statuses.clear();
    for (std::optional<Reply> r = Receive(); r; r = Receive(tls() ? 200 : kWait)) {
      statuses.push_back(r->Status());
      if (tls()) {
        if (r->Has(32)) {
          const std::vector<uint8_t> name = r->Value(32);
          names.emplace_back(name.begin(), name.end());
        }
      } else {
        for (std::string& n : r->NestedNames()) names.push_back(std::move(n));
        if (r->Status() != 0) break;
      }
    }
    return names;
  }

 private:
  // Stays -1 when no socket could be made, and the destructor then closes nothing.
  int fd_ = -1;
  bool ok_ = false;
  std::shared_ptr<SSL_CTX> ctx_;
  std::unique_ptr<SimChannel> channel_;
};

// Decrypts a wrapped file key under the 32-byte vault key. A wrong size is recorded as a failure
// and gives an all-zero key.
std::array<uint8_t, 32> Unwrap(const std::vector<uint8_t>& vaultKey, const std::vector<uint8_t>& wrapped) {
  std::array<uint8_t, 32> key{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  EXPECT_EQ(wrapped.size(), 32u);
  if (wrapped.size() != 32) return key;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, vaultKey.data(), nullptr), 1);
  // The 32 bytes are two whole cipher blocks without padding. With padding on, the update would
  // hold back the last block and write only 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), key.data(), &n, wrapped.data(), 32), 1);
  return key;
}

// A simulator with three vaults and a bootstrap key of the test's own;
// each case runs over keyed TCP and over TLS.
class VaultService : public ::testing::TestWithParam<bool> {
 protected:
  // The settings file has to be written, named in the environment and reloaded before the
  // simulator is built, so that it finds the same bootstrap key the clients get.
  void SetUp() override {
    // Kept so TearDown can restore the variable; no value means it was not set.
    if (const char* old = std::getenv("NORVANE_SETTINGS")) saved_ = old;
    std::vector<uint8_t> key(32);
    RAND_bytes(key.data(), 32);
    bootstrapKey_.Assign(key.data(), key.size());
    const std::string path = dir_.path() + "/settings.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode changes and the settings are read.
    std::ofstream(path) << "net.channel_bootstrap_key = " << test::ToHex(key) << "\n";
    ::chmod(path.c_str(), 0600);
    ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
    settings::Reload();
    ServerSimConfig config;
    config.tls = MakeSimTlsIdentity();
    sim_ = std::make_unique<ServerSim>(std::move(config));
    ASSERT_NE(sim_->port(), 0);
    ASSERT_TRUE(sim_->HasBootstrapKey());
    vaultKey_ = Bytes(32, 0x5A);
    SimVaultFiles& files = sim_->VaultFiles();
    std::lock_guard lock(files.mutex);
    // The code query returns the second value as field 34. The flag after it makes a vault
    // read-only: field 35 is 2 for A and 0 for B.
    files.vaults[kVaultA] = SimFileVault{kVaultA, 3, false, "A", "", vaultKey_, {}};
    files.vaults[kVaultB] = SimFileVault{kVaultB, 0, true, "B", "", vaultKey_, {}};
    files.vaults[kVaultB].files["shared.txt"].bytes = Bytes(10, 1);
    files.vaults[kVaultC] = SimFileVault{kVaultC, 2, false, "C", "", vaultKey_, {}};
    // Lets items move from A to C. B is in no pair, so a move there is refused with 50.
    files.related.insert({kVaultA, kVaultC});
  }
  void TearDown() override {
    // The simulator goes first, while its settings are still in place; the reload below then gives
    // later tests the former ones.
    sim_.reset();
    if (saved_) ::setenv("NORVANE_SETTINGS", saved_->c_str(), 1);
    else ::unsetenv("NORVANE_SETTINGS");
    settings::Reload();
  }
  // A new connection with the vault already open, which adds one to the count of tag 71 requests.
  std::unique_ptr<RawClient> Connect(uint64_t vault = kVaultA) {
    auto c = std::make_unique<RawClient>(sim_->port(), GetParam(), bootstrapKey_);
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->Open(vault), 0u);
    return c;
  }
  SimVaultFiles& Files() { return sim_->VaultFiles(); }
  // Replaces the whole fault of a tag, so options of an earlier one don't linger; a default
  // SimVaultFault turns it off.
  void Fault(uint8_t tag, SimVaultFault fault) {
    std::lock_guard lock(Files().mutex);
    Files().faults[tag] = fault;
  }

  // Holds the settings file; as the first member it is destroyed after the others.
  test::TempDir dir_{"norvane-vault-service"};
  std::optional<std::string> saved_;
  SecretBuffer bootstrapKey_;
  std::vector<uint8_t> vaultKey_;
  std::unique_ptr<ServerSim> sim_;
};

TEST_P(VaultService, CodeQueryOpensTheVaultWithItsKindAndAccess) {
  RawClient c(sim_->port(), GetParam(), bootstrapKey_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Stat("\\").Status(), 50u);  // no vault yet: not the vault service's
  Reply r = c.Request(71, SimFields().Uint(4, kVaultA).Uint(5, 0));
  EXPECT_EQ(r.Status(), 0u);
  EXPECT_EQ(r.Number(34), 3u);
  EXPECT_EQ(r.Number(35), 2u);
  // The same connection moves on to B, and the requests after this go to B without a new channel.
  r = c.Request(71, SimFields().Uint(4, kVaultB).Uint(5, 0));
  EXPECT_EQ(r.Number(34), 0u);
  EXPECT_EQ(r.Number(35), 0u);
  // Asks for 100 bytes of a file that has 10: a short read is a success, not an error.
  EXPECT_EQ(c.ReadBlock("\\shared.txt", 0, 100), Bytes(10, 1));
  // A read-only vault refuses both creating and writing with 5, though the read above worked.
  EXPECT_EQ(c.Create("\\new", false), 5u);
  EXPECT_EQ(c.WriteBlock("\\shared.txt", 0, Bytes(4, 0)), 5u);
}

TEST_P(VaultService, CreateStatAndListInBothForms) {
  auto c = Connect();
  EXPECT_EQ(c->Create("\\d", true), 0u);
  EXPECT_EQ(c->Create("\\d\\f", false), 0u);
  EXPECT_EQ(c->Create("\\d\\e", true), 0u);
  EXPECT_EQ(c->Create("\\top", false), 0u);
  // A name already taken gives 183, while a missing parent folder gives 3.
  EXPECT_EQ(c->Create("\\d\\f", false), 183u);
  EXPECT_EQ(c->Create("\\missing\\x", false), 3u);

  const Reply stat = c->Stat("\\d\\f");
  EXPECT_EQ(stat.Status(), 0u);
  EXPECT_EQ(stat.Value(32), std::vector<uint8_t>({'f'}));
  EXPECT_FALSE(stat.Value(33).size());  // a file: the integer 0
  EXPECT_TRUE(stat.Has(34) && stat.Has(36) && stat.Has(37));
  EXPECT_EQ(c->Stat("\\d").Number(33), 1u);
  EXPECT_EQ(c->Stat("\\nothing").Status(), 2u);
  // Only the fields asked for.
  const Reply some = c->Request(78, SimFields().Text(2, "\\d\\f").Uint(3, 1).Uint(32, 0).Uint(34, 0));
  EXPECT_TRUE(some.Has(32) && some.Has(34));
  EXPECT_FALSE(some.Has(33) || some.Has(36) || some.Has(37));

  {
    std::lock_guard lock(Files().mutex);
    // Limits the keyed TCP replies only. Two entries fit in one reply, which is also the last
    // (18); the four of the recursive listing need two, 0 and then 18. TLS still sends one reply
    // per entry.
    Files().entriesPerReply = 2;
  }
  std::vector<uint32_t> statuses;
  EXPECT_EQ(c->List("\\*", false, statuses), std::vector<std::string>({"d", "top"}));
  EXPECT_EQ(statuses, GetParam() ? std::vector<uint32_t>({0, 0}) : std::vector<uint32_t>({18}));
  // Names are relative to the listed folder and come sorted: e stands before f although f was
  // created first.
  EXPECT_EQ(c->List("\\*", true, statuses), std::vector<std::string>({"d", "d\\e", "d\\f", "top"}));
  EXPECT_EQ(statuses, GetParam() ? std::vector<uint32_t>({0, 0, 0, 0}) : std::vector<uint32_t>({0, 18}));
  EXPECT_EQ(c->List("\\d\\*", false, statuses), std::vector<std::string>({"e", "f"}));
  EXPECT_TRUE(c->List("\\d\\e\\*", false, statuses).empty());
  // An empty folder ends with 18 in both forms, so over TLS this is the one case that sends a
  // reply without a name.
  EXPECT_EQ(statuses, std::vector<uint32_t>({18}));
  EXPECT_TRUE(c->List("\\top\\*", false, statuses).empty());
  EXPECT_EQ(statuses, std::vector<uint32_t>({3}));
}

TEST_P(VaultService, InformationKeysAndSharing) {
  auto c = Connect();
  ASSERT_EQ(c->Create("\\d", true), 0u);
  ASSERT_EQ(c->Create("\\d\\f", false), 0u);
  // Fields 4, 5 and 8 of the request come back from a stat as 34, 36 and 37. The file had no
  // content, so the size of 300 is set without a write.
  EXPECT_EQ(c->Request(79, SimFields().Text(2, "\\d\\f").Uint(3, 1).Uint(4, 300).Uint(5, 1700000000).Uint(8, 0x20))
                .Status(),
            0u);
  const Reply stat = c->Stat("\\d\\f");
  EXPECT_EQ(stat.Number(34), 300u);
  EXPECT_EQ(stat.Number(36), 1700000000u);
  EXPECT_EQ(stat.Number(37), 0x20u);

  // The key unwraps under the vault key and stays through opens and a move.
  const std::vector<uint8_t> wrapped = c->WrappedKey("\\d\\f");
  const std::array<uint8_t, 32> key = Unwrap(vaultKey_, wrapped);
  EXPECT_NE(key, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(c->WrappedKey("\\d\\f"), wrapped);
  // Field 5 is the target and field 4 the source, in this order on the wire.
  ASSERT_EQ(c->Request(82, SimFields().Uint(3, 1).Text(5, "\\g").Text(4, "\\d\\f")).Status(), 0u);
  auto again = Connect();
  EXPECT_EQ(Unwrap(vaultKey_, again->WrappedKey("\\g")), key);
  ASSERT_EQ(c->Create("\\h", false), 0u);
  // A new file gets a key of its own, so the check above can't pass just because the vault has one
  // key for everything.
  EXPECT_NE(Unwrap(vaultKey_, c->WrappedKey("\\h")), key);

  // Deny and access unions per connection.
  auto other = Connect();
  // From here c denies 2 and uses 1. Access 2 by the other connection meets that deny and gives
  // 32; so does denying 1, which c is using. Plain access 1 meets neither.
  EXPECT_EQ(c->Share("\\g", 2, 1), 0u);
  EXPECT_EQ(other->Share("\\g", 0, 2), 32u);
  EXPECT_EQ(other->Share("\\g", 1, 1), 32u);  // c reads
  EXPECT_EQ(other->Share("\\g", 0, 1), 0u);
  EXPECT_EQ(c->Share("\\g", 0, 3), 0u);  // c's own masks never conflict with themselves
  EXPECT_EQ(other->Share("\\g", 0, 0), 0u);
  // With both masks zero c holds nothing. Otherwise the next request would fail, as it denies the
  // 2 that c had taken with access 3.
  EXPECT_EQ(c->Share("\\g", 0, 0), 0u);
  EXPECT_EQ(other->Share("\\g", 2, 3), 0u);
  EXPECT_EQ(c->Share("\\g", 0, 2), 32u);
  // A closed connection releases its masks.
  other.reset();
  bool released = false;
  // The simulator notices the closed connection in its own time, so the request is repeated for
  // about two seconds at most instead of being expected to work at once.
  for (int i = 0; i < 200 && !released; ++i) {
    released = c->Share("\\g", 0, 2) == 0;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(c->Share("\\nothing", 0, 1), 2u);
}

TEST_P(VaultService, DeleteMoveAndVaultsThatAreNotRelated) {
  auto c = Connect();
  ASSERT_EQ(c->Create("\\d", true), 0u);
  ASSERT_EQ(c->Create("\\d\\f", false), 0u);
  ASSERT_EQ(c->Create("\\x", false), 0u);
  ASSERT_EQ(c->WriteBlock("\\x", 0, Bytes(5, 9)), 0u);
  // Fields 6 and 9 are sent only when needed: without 6 an existing target is kept, and without 9
  // the move stays in the open vault.
  const auto move = [&](std::string_view from, std::string_view to, bool replace, std::optional<uint64_t> vault) {
    SimFields f;
    f.Uint(3, 1).Text(5, to).Text(4, from);
    if (replace) f.Uint(6, 1);
    if (vault) f.Uint(9, *vault);
    return c->Request(82, f).Status();
  };
  EXPECT_EQ(move("\\x", "\\d\\f", false, std::nullopt), 183u);
  EXPECT_EQ(move("\\x", "\\d\\f", true, std::nullopt), 0u);
  EXPECT_EQ(c->ReadBlock("\\d\\f", 0, 10), Bytes(5, 9));
  EXPECT_EQ(c->Stat("\\x").Status(), 2u);
  EXPECT_EQ(move("\\nothing", "\\y", false, std::nullopt), 2u);
  // A folder can't move into itself.
  EXPECT_EQ(move("\\d", "\\d\\inside", false, std::nullopt), 5u);
  EXPECT_EQ(move("\\d", "\\e", false, kVaultB), 50u);
  EXPECT_EQ(move("\\d", "\\e", false, kVaultC), 0u);  // a folder goes with its contents
  EXPECT_EQ(c->Stat("\\d").Status(), 2u);
  // Copy instead of move keeps the source.
  ASSERT_EQ(c->Create("\\k", false), 0u);
  // Field 7 turns the move into a copy.
  EXPECT_EQ(c->Request(82, SimFields().Uint(3, 1).Text(5, "\\k2").Text(4, "\\k").Uint(7, 1)).Status(), 0u);
  EXPECT_EQ(c->Stat("\\k").Status(), 0u);
  EXPECT_EQ(c->Stat("\\k2").Status(), 0u);

  auto inC = Connect(kVaultC);
  // This is the content first written to \x: it replaced \d\f, then went along when \d became \e
  // in the other vault.
  EXPECT_EQ(inC->ReadBlock("\\e\\f", 0, 10), Bytes(5, 9));
  EXPECT_EQ(inC->Request(81, SimFields().Text(2, "\\e").Uint(3, 1)).Status(), 0u);
  // Deleting the folder took its file too, and a second delete finds nothing.
  EXPECT_EQ(inC->Stat("\\e\\f").Status(), 2u);
  EXPECT_EQ(inC->Request(81, SimFields().Text(2, "\\e").Uint(3, 1)).Status(), 2u);
}

TEST_P(VaultService, ReadsInBlocksAndInSeries) {
  auto c = Connect();
  ASSERT_EQ(c->Create("\\f", false), 0u);
  const std::vector<uint8_t> content = Bytes(10000, 3);
  // 10000 bytes make blocks of 4096, 4096 and 1808, since a block holds at most 4096.
  for (size_t at = 0; at < content.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, content.size() - at);
    ASSERT_EQ(c->WriteBlock("\\f", at, {content.begin() + at, content.begin() + at + n}), 0u);
  }
  // One reply per block request; past the end status 0 and no bytes.
  EXPECT_EQ(c->ReadBlock("\\f", 8192, 4096), std::vector<uint8_t>(content.begin() + 8192, content.end()));
  // Starts at a value no reply here should give, so the 0 below must come from the reply.
  uint32_t status = 99;
  EXPECT_TRUE(c->ReadBlock("\\f", 20000, 4096, &status).empty());
  EXPECT_EQ(status, 0u);
  if (GetParam()) return;  // series are for keyed TCP

  // Field 6 turns the read into a series with the number 7, which each reply repeats in field 33.
  ASSERT_TRUE(c->Send(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 0).Uint(5, 10000).Uint(6, 7)));
  std::vector<uint8_t> got;
  std::vector<uint32_t> statuses;
  for (std::optional<Reply> r = c->Receive(); r; r = c->Receive()) {
    statuses.push_back(r->Status());
    EXPECT_EQ(r->Number(33), 7u);
    const std::vector<uint8_t> data = r->Value(32);
    got.insert(got.end(), data.begin(), data.end());
    // 234 says that more follows. The 10000 bytes come as 4096, 4096 and 1808, with 0 on the last.
    if (r->Status() != 234) break;
  }
  EXPECT_EQ(statuses, std::vector<uint32_t>({234, 234, 0}));
  EXPECT_EQ(got, content);
  // Asked beyond the end: the last reply is short.
  ASSERT_TRUE(c->Send(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 8000).Uint(5, 9000).Uint(6, 8)));
  std::optional<Reply> r = c->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 0u);
  EXPECT_EQ(r->Value(32).size(), 2000u);
  ASSERT_TRUE(c->Send(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 20000).Uint(5, 10).Uint(6, 9)));
  r = c->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 0u);
  EXPECT_TRUE(r->Has(32) && r->Value(32).empty());

  // A stop request ends a running series; the connection goes on.
  ASSERT_EQ(c->Request(79, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 64 * 4096)).Status(), 0u);
  // The pause before replies leaves time for the stop request to arrive while the series still
  // runs.
  Fault(83, MakeFault([](SimVaultFault& f) { f.delayMs = 20; }));
  ASSERT_TRUE(c->Send(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 0).Uint(5, 64 * 4096).Uint(6, 10)));
  ASSERT_TRUE(c->Receive());
  // A length of 0 without a series number is the stop request.
  ASSERT_TRUE(c->Send(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 0).Uint(5, 0)));
  // Some replies may already be on their way, so a few are allowed; a series that ran on would
  // bring 63 more. The loop ends after 300 ms without a message.
  size_t more = 0;
  while (c->Receive(300)) ++more;
  EXPECT_LT(more, 10u);
  Fault(83, SimVaultFault{});
  EXPECT_EQ(c->Stat("\\f").Number(34), 64u * 4096);
}

TEST_P(VaultService, WritesPerBlockAndAnnounced) {
  auto c = Connect();
  ASSERT_EQ(c->Create("\\w", false), 0u);
  EXPECT_EQ(c->WriteBlock("\\w", 0, Bytes(4096, 1)), 0u);
  // The file ended at 4096, so 904 zero bytes fill the gap, and the ten new ones make the size
  // 5010.
  EXPECT_EQ(c->WriteBlock("\\w", 5000, Bytes(10, 2)), 0u);  // beyond the end: the gap is zeros
  EXPECT_EQ(c->Stat("\\w").Number(34), 5010u);
  EXPECT_EQ(c->ReadBlock("\\w", 4096, 904), std::vector<uint8_t>(904, 0));
  if (GetParam()) return;  // announced writes are for keyed TCP

  const std::vector<uint8_t> content = Bytes(10000, 4);
  // The announcement gives the offset, the number 21 and the total length but no data. The blocks
  // after it carry only the number and their bytes, and their order decides where they go.
  ASSERT_TRUE(c->Send(84, SimFields().Text(2, "\\w").Uint(3, 1).Uint(4, 100).Uint(9, 21).Uint(10, content.size())));
  for (size_t at = 0; at < content.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, content.size() - at);
    ASSERT_TRUE(c->Send(84, SimFields().Uint(9, 21).Bytes(5, {content.data() + at, n})));
  }
  std::optional<Reply> ack = c->Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Status(), 0u);
  EXPECT_EQ(ack->Number(33), 21u);
  EXPECT_EQ(ack->Number(32), content.size());
  // A second acknowledgement would also be taken for the reply to the read that follows.
  EXPECT_FALSE(c->Receive(200));  // one acknowledgement only
  std::vector<uint8_t> back;
  // The announced range runs from 100 to 10100, so the last read starts at 8292 and asks for 1808
  // bytes.
  for (uint64_t at = 100; at < 10100; at += 4096) {
    const std::vector<uint8_t> part = c->ReadBlock("\\w", at, std::min<uint64_t>(4096, 10100 - at));
    back.insert(back.end(), part.begin(), part.end());
  }
  EXPECT_EQ(back, content);
}

TEST_P(VaultService, CountersAndHeldReplies) {
  auto c = Connect();
  ASSERT_EQ(c->Create("\\f", false), 0u);
  const std::vector<uint8_t> content = Bytes(3000, 5);
  ASSERT_EQ(c->WriteBlock("\\f", 0, content), 0u);
  Files().holdReplies = true;
  // Five requests go out with none read back, so they have to pile up in the simulator.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Send(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, i * 100).Uint(5, 100)));
  bool piled = false;
  // Waits up to about two seconds for all five to arrive. The lock ends before the sleep, so the
  // simulator can go on counting.
  for (int i = 0; i < 400 && !piled; ++i) {
    {
      std::lock_guard lock(Files().mutex);
      piled = Files().awaiting == 5;
    }
    if (!piled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(piled);
  EXPECT_FALSE(c->Receive(100));  // held back
  Files().holdReplies = false;
  for (int i = 0; i < 5; ++i) {
    std::optional<Reply> r = c->Receive();
    ASSERT_TRUE(r);
    // Replies keep the order of the requests: the third, for example, holds bytes 200 to 299.
    EXPECT_EQ(r->Value(32), std::vector<uint8_t>(content.begin() + i * 100, content.begin() + i * 100 + 100));
  }
  std::lock_guard lock(Files().mutex);
  // The highest number seen at once, which stays after the replies have gone out.
  EXPECT_GE(Files().mostAwaiting, 5u);
  EXPECT_EQ(Files().requests[83], 5u);
  EXPECT_EQ(Files().requests[84], 1u);
  EXPECT_EQ(Files().requests[80], 1u);
  // The single code query came from Connect.
  EXPECT_EQ(Files().requests[71], 1u);
  EXPECT_EQ(Files().dataBytesIn, 3000u);
  // Five reads of 100 bytes each.
  EXPECT_EQ(Files().dataBytesOut, 500u);
}

TEST_P(VaultService, FaultsPerTag) {
  auto c = Connect();
  ASSERT_EQ(c->Create("\\f", false), 0u);
  ASSERT_EQ(c->WriteBlock("\\f", 0, Bytes(100, 6)), 0u);

  // The fault's status stands in for the result of a create that would otherwise succeed.
  Fault(80, MakeFault([](SimVaultFault& f) { f.status = 112; }));
  EXPECT_EQ(c->Create("\\g", false), 112u);
  Fault(80, SimVaultFault{});

  Fault(83, MakeFault([](SimVaultFault& f) { f.wrongSequence = true; }));
  ASSERT_TRUE(c->Send(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 0).Uint(5, 50).Uint(6, 4)));
  std::optional<Reply> r = c->Receive();
  ASSERT_TRUE(r);
  // The request had number 4, and the fault makes the reply carry the next one. The write further
  // down goes from 3 to 4 in the same way.
  EXPECT_EQ(r->Number(33), 5u);
  Fault(83, MakeFault([](SimVaultFault& f) { f.missingData = true; }));
  // Uses Request directly, because ReadBlock fails a test when a successful reply has no field 32.
  EXPECT_FALSE(c->Request(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 0).Uint(5, 50)).Has(32));
  Fault(83, MakeFault([](SimVaultFault& f) { f.oversizedData = true; }));
  // One byte more than the largest block of 4096, although only 50 were asked for.
  EXPECT_EQ(c->Request(83, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 0).Uint(5, 50)).Value(32).size(), 4097u);
  Fault(83, SimVaultFault{});
  Fault(84, MakeFault([](SimVaultFault& f) { f.wrongSequence = true; }));
  EXPECT_EQ(c->Request(84, SimFields().Text(2, "\\f").Uint(3, 1).Uint(4, 0).Uint(9, 3).Bytes(5, Bytes(4, 0))).Number(33),
            4u);
  Fault(84, SimVaultFault{});

  Fault(78, MakeFault([](SimVaultFault& f) { f.delayMs = 300; }));
  ASSERT_TRUE(c->Send(78, SimFields().Text(2, "\\f").Uint(3, 1).Uint(32, 0)));
  // Nothing within 50 ms, but the reply still comes within the normal wait: delayed, not lost.
  EXPECT_FALSE(c->Receive(50));
  EXPECT_TRUE(c->Receive());
  // One in time, then one late, then in time again.
  Fault(78, MakeFault([](SimVaultFault& f) {
    f.delayMs = 1000;
    f.onTimeReplies = 1;
    f.lateReplies = 1;
  }));
  for (const bool late : {false, true, false}) {
    ASSERT_TRUE(c->Send(78, SimFields().Text(2, "\\f").Uint(3, 1).Uint(32, 0)));
    // The limit of 700 ms is below the delay of 1000, so a delayed reply can't pass for one in
    // time.
    EXPECT_EQ(c->Receive(late ? 50 : 700).has_value(), !late);
    if (late) {
      // The late reply has to be read here, or the next round would take it for its own.
      EXPECT_TRUE(c->Receive());
    }
  }
  // The first request is still answered, and the second closes the connection. That one uses Send,
  // as Request would fail without a reply.
  Fault(78, MakeFault([](SimVaultFault& f) { f.dropAfter = 1; }));
  EXPECT_EQ(c->Stat("\\f").Status(), 0u);
  ASSERT_TRUE(c->Send(78, SimFields().Text(2, "\\f").Uint(3, 1).Uint(32, 0)));
  EXPECT_TRUE(c->Closed());
}

TEST_P(VaultService, LabelLeaveAndDelete) {
  auto c = Connect();
  EXPECT_EQ(c->Request(77, SimFields().Uint(3, 1).Text(4, "New").Text(5, "About")).Status(), 0u);
  {
    std::lock_guard lock(Files().mutex);
    EXPECT_EQ(Files().vaults[kVaultA].label, "New");
    EXPECT_EQ(Files().vaults[kVaultA].description, "About");
  }
  // Field 7 leaves the vault without deleting it. The channel stays up, so another vault can be
  // opened on it.
  EXPECT_EQ(c->Request(77, SimFields().Uint(3, 1).Uint(7, 1)).Status(), 0u);
  EXPECT_EQ(c->Stat("\\").Status(), 50u);  // left: no vault open
  EXPECT_EQ(c->Open(kVaultC), 0u);
  // Field 6 deletes the open vault, so its code no longer opens anything.
  EXPECT_EQ(c->Request(77, SimFields().Uint(3, 1).Uint(6, 1)).Status(), 0u);
  EXPECT_EQ(c->Open(kVaultC), 2u);  // gone
  std::lock_guard lock(Files().mutex);
  // Leaving and deleting are recorded in separate lists, so each holds just its own vault.
  EXPECT_EQ(Files().labelLeaves, std::vector<uint64_t>({kVaultA}));
  EXPECT_EQ(Files().labelDeletes, std::vector<uint64_t>({kVaultC}));
  EXPECT_EQ(Files().vaults.count(kVaultC), 0u);
}

// Runs every case twice. The parameter selects TLS when true, and the names end in KeyedTcp or
// Tls.
INSTANTIATE_TEST_SUITE_P(Forms, VaultService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "KeyedTcp"; });

}  // namespace
}  // namespace Norvane::testing
