// A web portal for tests. Listens on 127.0.0.1 on a port of the system's
// choosing, speaks HTTPS with a certificate from the server simulator's
// test CA, and answers POSTs to "/remote/<endpoint>" with form fields the
// way the client's dialogs expect: soft tokens issued, queried, reset and
// removed, accounts created and verified by phone code, security answer or
// e-mail code, USB-token accounts queried. Soft-token identities and
// counters live in a SimSoftTokenBook that a server simulator may share.
//
// A test may queue a reply of its own for an endpoint (raw bytes, a cut
// connection, an oversized body...) and reads back what was posted. The
// fake decodes forms with its own code, never the client's.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/server-sim/server_sim.h"
#include "testing/server-sim/soft_token_book.h"

namespace Norvane::testing {

// One reply the test puts in place of the fake's own answer.
struct PortalFakeReply {
  enum class Kind {
    kBody,       // `body` with Content-Length
    kChunked,    // `body` in chunks of `chunkSize` bytes
    kUntilClose, // `body` without a length, then close
    kRaw,        // `body` is the whole reply, head included, then close
    kDrop,       // close after reading the request, nothing sent
    kCutBody,    // announce `body` with Content-Length + 100 and close early
    kStall,      // send nothing and hold the connection until the fake stops
    kOversize,   // a body of `size` bytes "a=bbbb..." sent until close
  };
  Kind kind = Kind::kBody;
  int httpStatus = 200;
  std::string body{};
  size_t chunkSize = 7;
  size_t size = 0;
  uint32_t delayMs = 0;  // wait this long before answering
};

// One request as the fake read it.
struct PortalFakeRequest {
  std::string method;
  std::string path;      // as on the request line
  std::string endpoint;  // the name after "/remote/"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;  // decoded, in body order
  // The value of the first field named `key`, "" when none.
  std::string Field(const std::string& key) const;
  bool HasField(const std::string& key) const;
};

struct PortalFakeAccount {
  std::string email{};
  std::string name{};
  std::string phone{};
  std::string question{};  // empty: none
  std::string answer{};
  bool phoneTest = true;
  bool emailTest = true;
  bool verified = false;
  bool recoveryRequired = false;
};

struct PortalFakeConfig {
  SimTlsIdentity tls{};  // needed: the fake only speaks HTTPS
  // The "hashmarker" every request must carry; empty: not checked.
  std::string clientProof{};
  // Shared with a server simulator; null: a book of its own.
  std::shared_ptr<SimSoftTokenBook> softTokens{};
  // The code that phone and e-mail verification "send".
  std::string verificationCode = "246810";
  // The first login counter of an issued soft token.
  uint32_t firstCounter = 0x1F;
  // The questions offered for a new account.
  std::vector<std::string> questions = {"Name of your first pet?", "City of your birth?"};
};

class PortalFake {
 public:
  explicit PortalFake(PortalFakeConfig config);
  ~PortalFake();
  PortalFake(const PortalFake&) = delete;
  PortalFake& operator=(const PortalFake&) = delete;

  // 0 when it could not listen.
  uint16_t port() const;
  std::shared_ptr<SimSoftTokenBook> SoftTokens() const;

  // Replies for the next requests to an endpoint, one each, in order.
  void QueueReply(const std::string& endpoint, PortalFakeReply reply);
  // The same for a form of these fields, encoded by the fake.
  void QueueFields(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& fields);
  std::vector<PortalFakeRequest> Requests() const;
  size_t Connections() const;

  void AddAccount(const PortalFakeAccount& account);
  std::optional<PortalFakeAccount> Account(const std::string& email) const;
  // The account state of a USB token ("usbtoken" as ten hex digits).
  void SetUsbTokenAccount(const std::string& tokenIdText, const std::string& email);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Norvane::testing
