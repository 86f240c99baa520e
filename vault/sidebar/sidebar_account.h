// The vault account in the file manager's sidebar: one libcloudproviders
// account ("NorvaneVault") whose folder is the home server's folder on the
// vault drive and whose menu is the root view's command list. The server
// entries share one stateful action whose state is the primary server, so
// the sidebar shows it checked. The account follows the sign-in state and
// the server list.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Norvane {

// What the sidebar's collector finds through the .ini file.
inline constexpr std::string_view kSidebarBusName = "org.norvane.Vault";
inline constexpr std::string_view kSidebarObjectPath = "/org/norvane/Vault";
inline constexpr std::string_view kSidebarProviderName = "Norvane";
inline constexpr std::string_view kSidebarAccountName = "NorvaneVault";
// The sidebar puts the account's actions under this prefix.
inline constexpr std::string_view kSidebarActionPrefix = "cloudprovider";
inline constexpr std::string_view kActionChooseServer = "choose-server";
inline constexpr std::string_view kActionAddServer = "add-server";
inline constexpr std::string_view kActionTokenManagement = "token-management";
inline constexpr std::string_view kActionSignOut = "sign-out";

inline constexpr std::string_view kStatusSignedIn = "Signed in";
inline constexpr std::string_view kStatusSignedOut = "Not signed in";
inline constexpr std::string_view kStatusUnreachable = "Server unreachable";

// How often the account looks at the sign-in state and the server list.
inline constexpr uint32_t kSidebarPollMs = 2000;

class SidebarAccount {
 public:
  // busAddress empty: the session bus.
  explicit SidebarAccount(std::string busAddress = {}, uint32_t pollMs = kSidebarPollMs);
  ~SidebarAccount();
  SidebarAccount(const SidebarAccount&) = delete;
  SidebarAccount& operator=(const SidebarAccount&) = delete;

  // Exports the account and takes the bus name, on the calling thread's
  // main context (which must be iterated; the commands run there). False
  // without a bus.
  bool Start();
  // Looks again now (after a command, and on every poll).
  void Refresh();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Norvane
