// The Master's side of remote management in tests: a registration it seals
// for the server to hold, and its two calls of the relay run.
#pragma once
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/net/management_policy.h"
#include "core/net/nrv_connection.h"
#include "core/net/vault_items.h"
#include "core/token/programming/program_token_request.h"
#include "platform/win32_errors.h"

namespace Norvane::test {

// A policy "Onboarding" that registers a token, sealed by the Master, with
// the policy id (serial `serial`) behind it as the server keeps pending
// changes; empty when the Master cannot seal.
inline std::vector<uint8_t> SealedRegistration(NrUsbToken& master, uint8_t serial) {
  ManagementPolicy policy;
  policy.name = "Onboarding";
  policy.request.operation = kProgramRegister;
  std::vector<uint8_t> sealed;
  if (SealManagementPolicy(master, policy, sealed) != ERROR_SUCCESS) return {};
  sealed.insert(sealed.end(), {kItemIdPolicy, 0, 0, 0, 0, serial});
  return sealed;
}

// The first call, asked again while no token waits (18) until `patience`
// runs out; its last result, with `request` filled when a token came.
inline uint32_t WaitForAsking(NrvConnection& side, NrUsbToken& master, ManagementPolicy& request, bool apply,
                              std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  uint32_t r = ERROR_NO_MORE_FILES;
  while (r == ERROR_NO_MORE_FILES && std::chrono::steady_clock::now() < until) {
    r = side.ApplyManagementPolicy(master, request, apply);
    if (r == ERROR_NO_MORE_FILES) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return r;
}

// Waits for a token to ask, then programs it: the second call's result.
inline uint32_t ApplyWhenAsked(NrvConnection& side, NrUsbToken& master, bool apply,
                               std::chrono::milliseconds patience) {
  ManagementPolicy request;
  const uint32_t r = WaitForAsking(side, master, request, apply, patience);
  return r == ERROR_SUCCESS ? side.ApplyManagementPolicy(master, request, apply) : r;
}

}  // namespace Norvane::test
