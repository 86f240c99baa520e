// A management and vault server for tests. Listens on 127.0.0.1 on a port
// of the system's choosing and speaks the server side of the channel: the
// answer to the client's key handshake on plain TCP, TLS for a client that
// starts a TLS handshake, the record layer with its counters and
// encryption on each path, and one reply per request from a table of
// message handlers. It can be told to misbehave and shows the test what it
// received. Several instances may run at once.
//
// The channel bootstrap key comes from the settings file, as the client's
// does ("net.channel_bootstrap_key"); it is read when the simulator starts.
#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/secret_buffer.h"
#include "testing/server-sim/sim_items.h"
#include "testing/server-sim/sim_histories.h"
#include "testing/server-sim/sim_logins.h"
#include "testing/server-sim/sim_pki.h"
#include "testing/server-sim/sim_relay.h"
#include "testing/server-sim/sim_tlv.h"
#include "testing/server-sim/sim_vault_files.h"
#include "testing/server-sim/sim_vaults.h"
#include "testing/server-sim/soft_token_book.h"

namespace Norvane::testing {

// A test CA and a server certificate it issued for "localhost" and
// 127.0.0.1.
struct SimTlsIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::shared_ptr<X509> ca;
};
SimTlsIdentity MakeSimTlsIdentity();
// Writes the CA as PEM, for the client's trust store setting.
bool WriteSimTrustStore(const SimTlsIdentity& identity, const std::string& path);

// How the simulator meets the client's 34-byte opening on plain TCP.
enum class SimOpening {
  kAnswer,      // the protocol bytes and a random, in one segment
  kSplit,       // the protocol bytes, a pause, then the random
  kWrongBytes,  // other protocol bytes
  kClose,       // closes without answering
  kTlsOnly,     // a TLS server: the opening fails its handshake
};

// A misbehaviour for one reply.
struct SimFault {
  enum Kind {
    kNone,         // answer (late when delayMs is set)
    kDrop,         // close the connection instead of answering
    kCorruptTag,   // flip the last byte of the record (on keyed TCP, its tag)
    kOversize,     // send only the head of a record announcing 0x100001 bytes
    kTruncate,     // send the first half of the record, then close
    kServerError,  // answer {1: status, 128: text} instead of the handler
  };
  Kind kind = kNone;
  uint32_t delayMs = 0;  // wait this long before answering
  uint32_t status = 0;
  std::string text{};
};

// A message as the simulator read it.
struct SimReceived {
  size_t connection = 0;  // in accept order, from 0
  bool tls = false;
  bool keyed = false;
  uint64_t counter = 0;  // keyed TCP: the counter it was sealed under
  std::vector<uint8_t> message;
};

// What a handler answers. By default the reply is the request's tag
// around {1: status}, {128: serverText} when the text is not empty, and
// the fields written to `fields`.
struct SimReply {
  uint32_t status = 0;
  std::string serverText;
  SimFields fields;
  // When not empty: these messages go out instead, one record each.
  std::vector<std::vector<uint8_t>> raw;
  // When both are set: the channel takes these session keys once the reply
  // has gone out, as the client's InstallSessionKeys(receive, send) does.
  SecretBuffer clientReceiveKey;
  SecretBuffer clientSendKey;
};

class ServerSim;
class SimSoftTokens;

struct SimContext {
  ServerSim& server;
  size_t connection;
};

using SimHandler = std::function<void(SimContext& context, std::span<const uint8_t> request, SimReply& reply)>;

// The simulator's own answers, one row per message; a message that has no
// row and no handler set by the test is answered with status 50.
struct SimHandlerRow {
  uint8_t tag;
  void (*handler)(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
};
std::span<const SimHandlerRow> BuiltInHandlers();
// The soft-token forms of the register, challenge and response messages
// (soft_token_handlers.cpp), tried before the rows; false for any other.
bool AnswerSoftTokenRequest(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

struct ServerSimConfig {
  SimOpening opening = SimOpening::kAnswer;
  // Needed to accept TLS connections.
  SimTlsIdentity tls;
  // The soft tokens it knows, shared with a portal fake; null: a book of
  // its own.
  std::shared_ptr<SimSoftTokenBook> softTokens{};
};

class ServerSim {
 public:
  explicit ServerSim(ServerSimConfig config = {});
  ~ServerSim();
  ServerSim(const ServerSim&) = delete;
  ServerSim& operator=(const ServerSim&) = delete;

  // 0 when it could not listen.
  uint16_t port() const;
  // Whether the bootstrap key could be read (needed to answer openings).
  bool HasBootstrapKey() const;

  // Takes precedence over the built-in row for the tag.
  void SetHandler(uint8_t tag, SimHandler handler);
  // Misbehaviours for the next replies, one each, in order.
  void QueueFault(SimFault fault);

  // The soft tokens registered with this server (sim_soft_tokens.h).
  SimSoftTokens& SoftTokens();

  std::vector<SimReceived> Received() const;
  size_t Connections() const;
  size_t Openings() const;       // 34-byte openings read
  size_t TlsHandshakes() const;  // completed
  // The soft-token book shared with a portal fake (never null).
  std::shared_ptr<SimSoftTokenBook> SoftTokenBook() const;

  // What it knows of hardware tokens (sim_logins.h); lock its mutex.
  SimLogins& Logins() const { return *logins_; }
  // This instance uses other's from now on.
  void ShareLogins(const ServerSim& other) { logins_ = other.logins_; }
  // Its vault account (sim_vaults.h); lock its mutex.
  SimVaults& Vaults() const { return *vaults_; }
  // Its vault files (sim_vault_files.h); lock its mutex.
  SimVaultFiles& VaultFiles() const { return *vaultFiles_; }
  // Its management tree (sim_items.h); lock its mutex.
  SimItems& Items() const { return *items_; }
  // Its histories and management log (sim_histories.h); lock its mutex.
  SimHistories& Histories() const { return *histories_; }
  // Its certificate authority and orders (sim_pki.h); lock its mutex.
  SimPki& Pki() const { return *pki_; }
  // Its remote management pairing (sim_relay.h); lock its mutex.
  SimRelay& Relay() const { return *relay_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::shared_ptr<SimLogins> logins_ = MakeSimLogins();
  std::shared_ptr<SimVaults> vaults_ = MakeSimVaults();
  std::shared_ptr<SimItems> items_ = MakeSimItems();
  std::shared_ptr<SimVaultFiles> vaultFiles_ = MakeSimVaultFiles();
  std::shared_ptr<SimHistories> histories_ = MakeSimHistories();
  std::shared_ptr<SimPki> pki_ = MakeSimPki();
  std::shared_ptr<SimRelay> relay_ = MakeSimRelay();
};

}  // namespace Norvane::testing
