// The credential provider's tile and field objects, kept as a thin adapter:
// Linux has no sign-in screen that loads tiles (the PAM module is the
// sign-in here), so these rules are built and tested by their tables but
// neither installed nor linked by any program. Mode choice, the field
// table and its states, the field descriptions, the tiles' account lists,
// the default tile, the texts of a logon result and the logon block for
// logon and unlock. Credential protection, credential packing and the
// authentication-package lookup are system services without a counterpart.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "signin/records/account_record.h"

namespace Norvane::signin::tiles {

enum class ProviderMode : uint8_t { None = 0, Logon = 1, Unlock = 2, CredUI = 3, EnableSignIn = 4, DisableSignIn = 5 };

// Usage scenarios and the CredUI flags the provider reads.
inline constexpr uint32_t CPUS_LOGON = 1;
inline constexpr uint32_t CPUS_UNLOCK_WORKSTATION = 2;
inline constexpr uint32_t CPUS_CHANGE_PASSWORD = 3;
inline constexpr uint32_t CPUS_CREDUI = 4;
inline constexpr uint32_t CREDUIWIN_ENUMERATE_ADMINS = 0x100;

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001);  // E_NOTIMPL
inline constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);  // E_INVALIDARG

enum FieldType : uint8_t {
  CPFT_INVALID = 0, CPFT_LARGE_TEXT = 1, CPFT_SMALL_TEXT = 2, CPFT_COMMAND_LINK = 3, CPFT_EDIT_TEXT = 4,
  CPFT_PASSWORD_TEXT = 5, CPFT_TILE_IMAGE = 6, CPFT_CHECKBOX = 7, CPFT_COMBOBOX = 8, CPFT_SUBMIT_BUTTON = 9,
};
enum FieldState : uint8_t {
  CPFS_HIDDEN = 0, CPFS_DISPLAY_IN_SELECTED_TILE = 1, CPFS_DISPLAY_IN_DESELECTED_TILE = 2, CPFS_DISPLAY_IN_BOTH = 3,
};
enum FieldInteractive : uint8_t { CPFIS_NONE = 0, CPFIS_READONLY = 1, CPFIS_DISABLED = 2, CPFIS_FOCUSED = 3 };
enum class FieldGuid : uint8_t { None, ProviderLogo, ProviderLabel };

inline constexpr size_t kFieldCount = 11;
inline constexpr uint32_t kFieldPin = 5;
inline constexpr uint32_t kFieldAccounts = 10;
inline constexpr size_t kMaxListEntries = 256;

struct FieldDescriptor {
  uint32_t id = 0;
  FieldType type = CPFT_INVALID;
  std::string_view label;
  FieldGuid guid = FieldGuid::None;
};
const std::array<FieldDescriptor, kFieldCount>& FieldTable();

// The worded mode title of field 1.
std::string ModeTitle(ProviderMode mode);

// SetUsageScenario: kOk with the mode, or kNotImplemented. consoleUserRecord
// is AccountRecordLoad's answer for the console user, none without one.
struct ModeChoice {
  int32_t result = kNotImplemented;
  ProviderMode mode = ProviderMode::None;
};
ModeChoice ChooseMode(uint32_t scenario, std::optional<int32_t> consoleUserRecord, bool accountsPresent);

struct FieldStates {
  std::array<FieldState, kFieldCount> state{};
  std::array<FieldInteractive, kFieldCount> interactive{};
};
FieldStates SetupFields(ProviderMode mode, bool tokenValid, bool userArray);

// GetFieldDescriptorAt: kInvalidArgument past the last field; a hidden
// submit button (field 9, and field 6 in mode 5) is described as small text.
int32_t DescribeField(uint32_t index, ProviderMode mode, const FieldStates& states, FieldDescriptor& out);

using RecordLoader = std::function<int32_t(const std::string& user, AccountRecord& out)>;

// What a tile's list (field 10) is built from.
struct AccountSources {
  ProviderMode mode = ProviderMode::None;
  std::optional<std::string> tileUser;
  std::optional<std::string> consoleUser;
  TokenInfo token;
  uint32_t cpusFlags = 0;
  std::string lastLoggedOn;
  std::vector<std::string> localUsers;       // in the system's listing order
  std::vector<std::string> administrators;   // "domain\name"
  RecordLoader loadRecord;
};
std::vector<std::string> BuildAccountList(const AccountSources& sources);

// SetUserArray: the users that get a tile, in order (name and SID).
struct ArrayUser {
  std::string name;
  std::string sid;
};
std::vector<ArrayUser> TilesForUserArray(ProviderMode mode, const std::vector<ArrayUser>& users,
                                         const RecordLoader& loadRecord);

// ChooseDefaultTile over the tiles' lists; a chosen tile's selected entry
// is moved to the entry that signs in without PIN.
struct TileChoice {
  std::vector<std::string> entries;
  bool selected = false;
  size_t selectedEntry = 0;
};
struct DefaultTile {
  bool autoLogon = false;
  std::optional<size_t> tile;  // none: left to LogonUI
  bool autoSignIn = false;
};
DefaultTile ChooseDefaultTile(ProviderMode mode, bool userArray, bool watcherRunning, const TokenInfo& token,
                              std::vector<TileChoice>& tiles, const RecordLoader& loadRecord);

// ReportResult's text for a logon result; none for other pairs.
inline constexpr uint32_t STATUS_LOGON_FAILURE = 0xC000006D;
inline constexpr uint32_t STATUS_ACCOUNT_RESTRICTION = 0xC000006E;
inline constexpr uint32_t STATUS_ACCOUNT_DISABLED = 0xC0000072;
enum class StatusIcon : uint8_t { None, Error, Warning, Success };
struct ResultText {
  std::string text;  // worded
  StatusIcon icon = StatusIcon::None;
};
std::optional<ResultText> LogonResultText(uint32_t status, uint32_t subStatus);

// The logon block for logon (message type 2) and unlock (7): the 36-byte
// header, then domain, user and password as UTF-16LE without terminators.
// The password is the account password's bytes (UTF-8) as code units. In
// locked memory: it holds the password.
SecretBuffer PackUnlockLogon(uint32_t scenario, std::u16string_view domain, std::u16string_view user,
                             const SecretBuffer& password);

}  // namespace Norvane::signin::tiles
