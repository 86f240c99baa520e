/*
 * Builds the command bar from command records. The provider picks the records for its place, an
 * enumerator wraps each one in a command object as it is fetched, and the command answers the
 * shell from its record and runs the record's handler. "Choose Server" leads to a second
 * enumerator over the server entries. The owner window is handed down unchanged from provider to
 * handler. Objects created here drop their first reference right after QueryInterface, so only the
 * caller's reference keeps them alive.
 */
#include "vault/shell/command_bar.h"

#include <memory>

#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"
#include "ui/console_layouts/console_dialogs.h"
#include "ui/controller/norvane_gui.h"
#include "ui/texts/texts.h"
#include "vault/servers/vault_servers.h"
#include "vault/shell/shell_surface.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

constexpr uint32_t kChooseServer = 130, kChooseServerTip = 131, kTokenManagement = 136, kSignOut = 111,
                   kSignOutTip = 137, kServerEntryTip = 138, kAddServer = 139;
// The string table entry of the default vault server (a setting).
constexpr uint32_t kDefaultVaultServerEntry = 3191;
// Also serves as a mark: a server entry that carries an icon is the primary one, and Invoke does
// nothing for it.
constexpr std::u16string_view kPrimaryIcon = u"shell32.dll,18";
// Canonical names, one per command.
enum : uint32_t { kChooseServerCommand = 1, kTokenManagementCommand, kSignOutCommand, kServerEntryCommand, kAddServerCommand };

// The shell gets S_OK whatever the watchdog call returns.
HRESULT SignOut(const CommandRecord&, uintptr_t) {
  (void)SessionWatchdog(true);
  return S_OK;
}

// The server's name travels in the record's text, so one handler serves the default host and the
// listed servers.
HRESULT MakePrimary(const CommandRecord& record, uintptr_t owner) {
  SetPrimaryVaultServer(owner, WideToUtf8(record.text));
  return S_OK;
}

// Works on a controller of its own that lives only for this call, aimed at the home link's host
// and port. Without an owner no parent window is set.
HRESULT TokenManagement(const CommandRecord&, uintptr_t owner) {
  auto gui = std::make_unique<NorvaneGui>();
  if (owner != 0) gui->SetParentWindow(static_cast<NativeWindowId>(owner));
  const VaultUrl home = ParseVaultUrl(VaultState().homeUrl);
  (void)RunRemoteManager(*gui, home.host, home.port);
  // Detaches the shell's window before the controller is destroyed on return.
  gui->SetParentWindow(NativeWindowId{0});
  return S_OK;
}

// Has no handler: its flag announces subcommands, which EnumSubCommands supplies.
const CommandRecord kChooseServerRecord{kChooseServerCommand, kChooseServer, kChooseServerTip, u"shell32.dll,-16710",
                                        u"", ECF_HASSUBCOMMANDS, nullptr};
const CommandRecord kTokenManagementRecord{kTokenManagementCommand, kTokenManagement, kTokenManagement,
                                           u"shell32.dll,-42", u"", 0, &TokenManagement};
const CommandRecord kSignOutRecord{kSignOutCommand, kSignOut, kSignOutTip, u"shell32.dll,-42", u"", 0, &SignOut};

}  // namespace

std::u16string CommandString(uint32_t id) {
  switch (id) {
    case kChooseServer: return u"Choose Server";
    case kChooseServerTip: return u"Connect to a Server from the List";
    case kTokenManagement: return u"Token Management";
    case kSignOut: return u"Sign Out";
    case kSignOutTip: return u"Close all vaults and windows for the current session";
    case kServerEntryTip: return u"Server Entry";
    case kAddServer: return u"Add Server";
    default: return {};
  }
}

// The default host comes first and "Add Server" last. With default host a and the list b = "0", c
// = "1", the result is a, b, c with the icon, "Add Server"; were c "0" too, a would get the icon.
std::vector<CommandRecord> ServerEntries() {
  const std::u16string defaultHost = LoadText(kDefaultVaultServerEntry);
  std::vector<CommandRecord> entries{{kServerEntryCommand, 0, kServerEntryTip, u"", defaultHost, 0, &MakePrimary}};
  bool anyPrimary = false;
  uint32_t index = 0;
  for (std::string server, value; ReadVaultServerEntry(index, server, value);) {
    const std::u16string name = Utf8ToWide(server);
    // Skipped before its value is looked at, so a default host listed as primary does not count in
    // anyPrimary; it gets the icon below if no other server is primary.
    if (name == defaultHost) continue;
    const bool primary = value == "1";
    anyPrimary = anyPrimary || primary;
    entries.push_back({kServerEntryCommand, 0, kServerEntryTip, primary ? std::u16string(kPrimaryIcon) : u"", name, 0,
                       &MakePrimary});
  }
  // Entry 0 is the default host, put in when the vector was made, so it is there even with no
  // servers listed.
  if (!anyPrimary) entries[0].icon = kPrimaryIcon;
  // The add-server dialog is not built: the entry is listed and does nothing.
  entries.push_back({kAddServerCommand, kAddServer, kAddServer, u"", u"", 0, nullptr});
  return entries;
}

// ---------------------------------------------------------------- command

std::span<const Iid> CFolderViewCommand::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kExplorerCommand};
  return kTable;
}

HRESULT CFolderViewCommand::GetTitle(std::u16string& out) const {
  // Text wins over the title id; server entries have title 0 and are named by their text alone.
  if (!record_.text.empty()) {
    out = record_.text;
    return S_OK;
  }
  if (record_.title == 0) return E_FAIL;
  out = CommandString(record_.title);
  return out.empty() ? E_FAIL : S_OK;
}

HRESULT CFolderViewCommand::GetToolTip(std::u16string& out) const {
  if (record_.title == 0 && record_.text.empty()) return E_FAIL;
  out = CommandString(record_.tooltip);
  return out.empty() ? E_FAIL : S_OK;
}

HRESULT CFolderViewCommand::GetIcon(std::u16string& out) const {
  // Fails only for a record without content. An empty icon is still S_OK, unlike an empty title or
  // tooltip.
  if (record_.title == 0 && record_.text.empty()) return E_FAIL;
  out = record_.icon;
  return S_OK;
}

HRESULT CFolderViewCommand::Invoke() {
  // The server entry of the present primary server.
  if (!record_.text.empty() && !record_.icon.empty()) return S_OK;
  // A record without a handler, such as "Add Server", reports success and does nothing.
  return record_.handler ? record_.handler(record_, owner_) : S_OK;
}

// Commands other than "Choose Server" get an empty enumerator rather than an error.
HRESULT CFolderViewCommand::EnumSubCommands(ShellObject** out) const {
  *out = nullptr;
  auto* e = new CFolderViewCommandEnumerator(owner_, record_.title == kChooseServer && record_.text.empty()
                                                         ? ServerEntries()
                                                         : std::vector<CommandRecord>{});
  const HRESULT r = e->QueryInterface(Iid::kEnumExplorerCommand, out);
  e->Release();
  return r;
}

// ---------------------------------------------------------------- enumerator

std::span<const Iid> CFolderViewCommandEnumerator::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kEnumExplorerCommand};
  return kTable;
}

// S_OK means the full count was delivered. With three records and a count of 2, the calls yield 2
// with S_OK, 1 with S_FALSE, then 0 with S_FALSE.
HRESULT CFolderViewCommandEnumerator::Next(uint32_t count, std::vector<Ref<CFolderViewCommand>>& out,
                                           uint32_t* fetched) {
  out.clear();
  if (position_ > records_.size()) return S_FALSE;
  while (out.size() < count && position_ < records_.size())
    out.emplace_back(new CFolderViewCommand(owner_, records_[position_++]));
  if (fetched) *fetched = uint32_t(out.size());
  return out.size() == count ? S_OK : S_FALSE;
}

// Landing exactly on the end is still S_OK. With three records at position 1, Skip(2) gives 3 and
// S_OK, while Skip(5) is cut back to 3 with S_FALSE.
HRESULT CFolderViewCommandEnumerator::Skip(uint32_t n) {
  position_ += n;
  if (position_ > records_.size()) {
    position_ = records_.size();
    return S_FALSE;
  }
  return S_OK;
}

// ---------------------------------------------------------------- provider

std::span<const Iid> CFolderViewCommandProvider::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kExplorerCommandProvider};
  return kTable;
}

// The list is made anew at each call, so "Token Management" follows the sign-in state of that
// moment. Below the root only "Sign Out" is offered.
HRESULT CFolderViewCommandProvider::GetCommands(Iid iid, ShellObject** out) const {
  *out = nullptr;
  std::vector<CommandRecord> list;
  if (root_) {
    list.push_back(kChooseServerRecord);
    if (IsMasterSignedIn()) list.push_back(kTokenManagementRecord);
  }
  list.push_back(kSignOutRecord);
  auto* e = new CFolderViewCommandEnumerator(owner_, std::move(list));
  const HRESULT r = e->QueryInterface(iid, out);
  e->Release();
  return r;
}

// If the provider lacks the interface asked for, the Release here destroys it and the caller gets
// the failure code.
HRESULT CreateCommandProvider(uintptr_t owner, bool root, Iid iid, ShellObject** out) {
  *out = nullptr;
  auto* provider = new CFolderViewCommandProvider(owner, root);
  const HRESULT r = provider->QueryInterface(iid, out);
  provider->Release();
  return r;
}

}  // namespace Norvane
