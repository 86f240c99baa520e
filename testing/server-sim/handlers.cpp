#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {

// The simulator's answers to the client's messages: one function and one
// row per message.
std::span<const SimHandlerRow> BuiltInHandlers() {
  static const std::vector<SimHandlerRow> rows = {
      {64, SimHello},     {65, SimChallenge}, {66, SimResponse},
      {67, SimRegister},  {90, SimTokenAuth},
      {69, SimGetVaultAccount}, {70, SimSetVaultAccount}, {76, SimVaultInfo}, {77, SimSetVaultLabel},
      // Management tree (item_handlers.cpp).
      {68, SimListVaults}, {71, SimQueryCode}, {73, SimGetItem}, {74, SimSavePolicy}, {91, SimUpdateToken},
      {72, SimAccessHistory},   {89, SimManagementLog},
      {85, SimPkiRequest},      {86, SimPkiResult},
      // Remote management (relay_handlers.cpp).
      {87, SimManagementExchange}, {88, SimTokenRelay},
  };
  return rows;
}

}  // namespace Norvane::testing
