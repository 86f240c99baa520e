// A small certificate authority in the simulated server, for the client's
// certificate requests. Each order is named by its request code; the CA
// signs with its own EC key.
//
//   MSG_PKI_REQUEST {4 code}                 -> import: {32 cert, 33 e, 34 n,
//                                               35 d, 36 p, 37 q, 38 dP, 39 dQ, 40 qInv}
//   MSG_PKI_REQUEST {4 code, 5 e, 6 n}       -> {32 a certificate for (e, n)}
//   MSG_PKI_REQUEST {4 code, 7 slot object}  -> {32 a certificate for the object's key}
//   MSG_PKI_RESULT  {4 code, 5 certificate, 6 signature, 7 block}
//                                            -> status 0 when the CA issued the
//                                               certificate and its key signed the block
// An unknown code gets status 2; a failed proof status 5.
#pragma once
#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace Norvane::testing {

struct SimPkiOrder {
  // Import: the key pair handed out (RSA; made by the test).
  std::shared_ptr<EVP_PKEY> importKey;
  // Certify a fresh key of the CA's own instead of the one asked for.
  bool wrongKey = false;
  // What the CA saw.
  std::vector<std::vector<uint8_t>> requests;  // fields of each MSG_PKI_REQUEST
  std::vector<uint8_t> issued;                 // DER of the last certificate handed out
  bool proven = false;                         // a MSG_PKI_RESULT passed its checks
  size_t results = 0;                          // MSG_PKI_RESULT messages
};

struct SimPki {
  mutable std::mutex mutex;
  std::map<std::string, SimPkiOrder> orders;
};

std::shared_ptr<SimPki> MakeSimPki();

struct SimContext;
struct SimReply;

void SimPkiRequest(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimPkiResult(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

}  // namespace Norvane::testing
