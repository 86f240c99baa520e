// What the simulated server knows about hardware tokens and their logins:
// the home server of each identity, the identities registered with it (the
// server's side of each association comes from the shared key model), the
// key agreement with its private key, and switches that make it answer
// wrongly. Several simulator instances may share one (a home server and
// the server it redirects to).
//
// Messages answered (login_handlers.cpp):
//   MSG_HELLO       {4 id, 5 version}      -> {32 redirect}
//   MSG_CHALLENGE   {4 id}                 -> {32 request} or status 2
//                   {6 client public key}  -> status; both sides re-key
//   MSG_RESPONSE    {4 reply, 6 value, 5 code} -> {32 confirmation}; a
//                   master login re-keys the channel after the reply
//   MSG_REGISTER    {4 blob, 5, 7, 6 name, 11, 12, 8, 9...} -> status
//   MSG_TOKEN_AUTH  {4 id, 5 challenge}    -> {32 answer}
//
// The private half of the key agreement is the setting
// "sim.server.agreement_private_key" (PKCS#8 DER), written by the rig.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/secret_buffer.h"
#include "testing/key-model/association.h"

namespace Norvane::testing {

inline constexpr char kSimAgreementPrivateKeySetting[] = "sim.server.agreement_private_key";

using SimId = std::array<uint8_t, 5>;

struct SimIdentity {
  KeyModel::AssociationServer association;
  bool master = true;           // a login as it re-keys the channel
  std::vector<SimId> groups;    // field 9 of its registration
};

// One registration as received.
struct SimRegistration {
  SimId identity{};
  std::string name;
  std::string groupText1;
  std::string groupText2;
  SimId record2Id{};
  SimId record1Id{};
  std::vector<uint8_t> keyRecords;
  std::vector<SimId> groups;
  bool accepted = false;
};

struct SimLogins {
  mutable std::mutex mutex;
  std::map<SimId, std::string> homeServers;
  std::map<SimId, SimIdentity> identities;
  std::vector<SimRegistration> registrations;
  // Per connection: the identity whose challenge is open.
  std::map<size_t, SimId> challenged;

  // Seen by the tests.
  size_t agreements = 0;       // key agreements that re-keyed a channel
  size_t challenges = 0;       // login challenges asked for
  std::string lastSessionCode;
  std::optional<std::array<uint8_t, 16>> lastSessionValue;  // deciphered

  // Switches, each for the next answer of its kind.
  bool wrongConfirmation = false;  // MSG_RESPONSE: a confirmation that fails
  bool wrongApproval = false;      // MSG_TOKEN_AUTH: an answer the token refuses
  // tag -> status answered instead (once).
  std::map<uint8_t, uint32_t> errorStatus;
  // tag -> the reply leaves out its result field (once).
  std::map<uint8_t, bool> missingField;
  // Registrations answered with status 0 but not entered.
  bool forgetRegistrations = false;
};

std::shared_ptr<SimLogins> MakeSimLogins();

class ServerSim;
struct SimContext;
struct SimReply;

void SimHello(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimChallenge(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimResponse(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimRegister(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimTokenAuth(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

}  // namespace Norvane::testing
