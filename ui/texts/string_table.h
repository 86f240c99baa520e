// The compiled string table and the settings behind its address entries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace Norvane {

// Address entries and the settings that hold their values. Entries 3175
// and 3230 are link texts built around the address.
inline constexpr struct {
  uint32_t entry;
  const char* setting;
} kAddressEntries[] = {
    {3148, "ui.recovery_page"},                          // portal's account-recovery page
    {3150, "ui.default_management_server"},              // management server host
    {3159, "ui.default_master_registration_policy"},     // policy id, "%02X-...-%02X"
    {3160, "ui.default_grandmaster_registration_policy"},
    {3175, "ui.download_page"},                          // software download page
    {3177, "ui.sign_in_help_page"},                      // page about the sign-in method
    {3178, "ui.support_page"},
    {3191, "vault.default_server"},                      // vault and soft-token server host
    {3206, "ui.portal_host"},                            // web portal host[:port], reached over HTTPS
    {3230, "ui.product_site"},                           // product web site, for the user agreement
};

// The entry as stored, unformatted; nothing for a missing entry.
std::optional<std::u16string> StringTableEntry(uint32_t id);

}  // namespace Norvane
