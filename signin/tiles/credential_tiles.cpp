/*
 * Answers what a sign-in screen asks of a credential provider, with functions that keep no state
 * from one call to the next. The mode from ChooseMode steers which fields show, which accounts a
 * tile lists and which tile is the default. Account records come through the caller's loader, and
 * TokenMayUseAccount ties them to the present token. PackUnlockLogon stands apart from the mode:
 * it turns the chosen account and its password into the bytes of a logon request.
 */
#include "signin/tiles/credential_tiles.h"

#include <algorithm>

#include "core/token/codec/text.h"
#include "signin/records/account_password.h"

namespace Norvane::signin::tiles {
namespace {

constexpr char kNoGroupSelected[] = "No Group Selected";
constexpr size_t kLogonHeaderSize = 36;
constexpr uint32_t kKerbInteractiveLogon = 2;
constexpr uint32_t kKerbWorkstationUnlockLogon = 7;

bool SignInMode(ProviderMode m) {
  return m == ProviderMode::Logon || m == ProviderMode::Unlock || m == ProviderMode::CredUI;
}

// A record that AccountRecordLoad can read (current or stale) and that the
// token may use.
bool MayUse(const AccountSources& s, const std::string& user) {
  AccountRecord record;
  // The load must come before the token check, which reads the record it fills. Without a loader
  // no account is usable.
  return s.loadRecord && s.loadRecord(user, record) != kRecordAbsent && TokenMayUseAccount(record, s.token);
}

// Written byte by byte, low byte first, so the block is the same on any host. The caller keeps
// both bytes inside the buffer.
void Put16(SecretBuffer& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(SecretBuffer& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The password's characters as UTF-16 code units (1 to 255 each).
SecretBuffer PasswordUnits(const SecretBuffer& password) {
  // Room for the longest case, one unit per byte. A two-byte character needs only one unit, and
  // the Resize at the end cuts off what is left over.
  SecretBuffer units(password.size() * 2);
  size_t n = 0;
  for (size_t i = 0; i < password.size(); ++i) {
    uint16_t unit = password[i];
    // A lead byte 110xxxxx gives five bits and the byte after it six: C3 A9 becomes 3 << 6 | 29
    // hex = E9, stored as E9 00. A byte that is not such a lead, or has nothing after it, becomes
    // a unit of its own value.
    if ((password[i] & 0xE0) == 0xC0 && i + 1 < password.size()) {
      unit = static_cast<uint16_t>((password[i] & 0x1F) << 6 | (password[i + 1] & 0x3F));
      ++i;
    }
    units[n++] = static_cast<uint8_t>(unit);
    units[n++] = static_cast<uint8_t>(unit >> 8);
  }
  units.Resize(n);
  return units;
}

}  // namespace

// A row's position is its field number, so callers index the table directly. Labels are kept as
// written here and do not pass through ApplyTokenWording.
const std::array<FieldDescriptor, kFieldCount>& FieldTable() {
  static const std::array<FieldDescriptor, kFieldCount> table = {{
      {0, CPFT_TILE_IMAGE, "", FieldGuid::ProviderLogo},
      {1, CPFT_LARGE_TEXT, "", FieldGuid::ProviderLabel},
      {2, CPFT_SMALL_TEXT, "", FieldGuid::None},
      {3, CPFT_SMALL_TEXT, "", FieldGuid::None},
      {4, CPFT_PASSWORD_TEXT, "Old password", FieldGuid::None},
      {5, CPFT_PASSWORD_TEXT, "USB token PIN", FieldGuid::None},
      {6, CPFT_SUBMIT_BUTTON, "", FieldGuid::None},
      {7, CPFT_PASSWORD_TEXT, "New password", FieldGuid::None},
      {8, CPFT_PASSWORD_TEXT, "Confirm password", FieldGuid::None},
      {9, CPFT_SUBMIT_BUTTON, "", FieldGuid::None},
      {10, CPFT_COMBOBOX, "", FieldGuid::None},
  }};
  return table;
}

std::string ModeTitle(ProviderMode mode) {
  switch (mode) {
    case ProviderMode::EnableSignIn: return ApplyTokenWording("Enable USB token Sign-in");
    case ProviderMode::DisableSignIn: return ApplyTokenWording("Disable USB token Sign-in");
    default: return ApplyTokenWording("USB token Sign-in");
  }
}

ModeChoice ChooseMode(uint32_t scenario, std::optional<int32_t> consoleUserRecord, bool accountsPresent) {
  switch (scenario) {
    case CPUS_CHANGE_PASSWORD:
      // Without a console user there is no account to switch on or off. With one, a stale record
      // leads to enabling just as an absent one does, and accountsPresent is not consulted.
      if (!consoleUserRecord) return {};
      return {kOk, *consoleUserRecord == kRecordCurrent ? ProviderMode::DisableSignIn : ProviderMode::EnableSignIn};
    case CPUS_LOGON:
    case CPUS_UNLOCK_WORKSTATION:
    case CPUS_CREDUI:
      if (!accountsPresent) return {};
      return {kOk, scenario == CPUS_LOGON    ? ProviderMode::Logon
                   : scenario == CPUS_CREDUI ? ProviderMode::CredUI
                                             : ProviderMode::Unlock};
    default:
      return {};
  }
}

FieldStates SetupFields(ProviderMode mode, bool tokenValid, bool userArray) {
  FieldStates f;  // all hidden, none interactive
  f.state[0] = f.state[1] = CPFS_DISPLAY_IN_BOTH;
  // Fields 2 and 3 take turns: 3 shows with a valid token, 2 without one. The return below then
  // leaves all input fields hidden until there is a token.
  f.state[tokenValid ? 3 : 2] = CPFS_DISPLAY_IN_BOTH;
  if (!tokenValid) return f;
  auto selected = [&](std::initializer_list<size_t> ids) {
    for (size_t id : ids) f.state[id] = CPFS_DISPLAY_IN_SELECTED_TILE;
  };
  if (mode == ProviderMode::EnableSignIn) {
    selected({4, 5, 6, 10});
    f.interactive[4] = CPFIS_FOCUSED;
  } else if (mode == ProviderMode::DisableSignIn) {
    selected({5, 7, 8, 9});
    f.interactive[5] = CPFIS_FOCUSED;
  } else if (SignInMode(mode)) {
    // Replaces the state set above, so field 1 gives way once the tile is selected.
    f.state[1] = CPFS_DISPLAY_IN_DESELECTED_TILE;
    selected({5, 6});
    if (!userArray) selected({10});
    f.interactive[5] = CPFIS_FOCUSED;
  }
  return f;
}

int32_t DescribeField(uint32_t index, ProviderMode mode, const FieldStates& states, FieldDescriptor& out) {
  if (index >= kFieldCount) return kInvalidArgument;
  out = FieldTable()[index];
  // Depends on the states from SetupFields for the same mode. Only the copy in out changes type;
  // the shared table keeps its own.
  const bool hiddenSubmit =
      (index == 9 || (index == 6 && mode == ProviderMode::DisableSignIn)) && states.state[index] == CPFS_HIDDEN;
  if (hiddenSubmit) out.type = CPFT_SMALL_TEXT;
  return kOk;
}

std::vector<std::string> BuildAccountList(const AccountSources& s) {
  std::vector<std::string> list;
  auto add = [&](const std::string& name) {
    // Names past the limit are dropped without an error. The "No Group Selected" entry counts too,
    // which leaves room for 255 groups.
    if (list.size() < kMaxListEntries) list.push_back(name);
  };
  if (s.mode == ProviderMode::EnableSignIn) {
    add(kNoGroupSelected);
    for (const GroupEntry& g : s.token.groups) add(g.name);
    return list;
  }
  // A tile's own user, and below it the console user on unlock, are listed before the token is
  // looked at, so neither needs a valid token or a record.
  if (s.tileUser) {
    add(*s.tileUser);
    return list;
  }
  if (s.mode == ProviderMode::Unlock) {
    if (s.consoleUser) add(*s.consoleUser);
    return list;
  }
  if (!s.token.valid) return list;
  if ((s.cpusFlags & CREDUIWIN_ENUMERATE_ADMINS) != 0) {
    for (const std::string& admin : s.administrators) {
      // Cuts at the last backslash: in HOST\dee it stands at 4, so the name starts at 5. A name
      // without one is used whole.
      const size_t slash = admin.rfind('\\');
      const std::string name = slash == std::string::npos ? admin : admin.substr(slash + 1);
      if (MayUse(s, name)) add(name);
    }
    return list;
  }
  // Put first when the token may use it, and skipped in the loop below so that it is not listed
  // twice.
  if (!s.lastLoggedOn.empty() && MayUse(s, s.lastLoggedOn)) add(s.lastLoggedOn);
  for (const std::string& user : s.localUsers)
    if (user != s.lastLoggedOn && MayUse(s, user)) add(user);
  return list;
}

std::vector<ArrayUser> TilesForUserArray(ProviderMode mode, const std::vector<ArrayUser>& users,
                                         const RecordLoader& loadRecord) {
  std::vector<ArrayUser> tiles;
  if (mode == ProviderMode::CredUI) return tiles;  // accepted and ignored
  for (const ArrayUser& u : users) {
    if (u.name.empty() || u.sid.empty()) continue;
    AccountRecord record;
    // When enabling, the loader is not called at all, since an account without a record is a
    // fitting candidate. In the other modes a stale record gets no tile, although BuildAccountList
    // would still list that account.
    if (mode != ProviderMode::EnableSignIn && loadRecord(u.name, record) != kRecordCurrent) continue;
    tiles.push_back(u);
  }
  return tiles;
}

DefaultTile ChooseDefaultTile(ProviderMode mode, bool userArray, bool watcherRunning, const TokenInfo& token,
                              std::vector<TileChoice>& tiles, const RecordLoader& loadRecord) {
  DefaultTile choice;
  // With a user array the tile stays unset, except in the two modes below, which start at tile 0
  // either way.
  if (!userArray) choice.tile = 0;
  if (mode == ProviderMode::Unlock || mode == ProviderMode::DisableSignIn) choice.tile = 0;
  if ((mode != ProviderMode::Logon && mode != ProviderMode::Unlock) || !token.valid || !watcherRunning) return choice;
  const auto selected = std::find_if(tiles.begin(), tiles.end(), [](const TileChoice& t) { return t.selected; });
  for (size_t i = 0; i < tiles.size(); ++i) {
    // A selected tile is the only one examined. Without one all tiles are, and a later match
    // overwrites an earlier one, so the last match wins.
    if (selected != tiles.end() && i != size_t(selected - tiles.begin())) continue;
    TileChoice& tile = tiles[i];
    for (size_t e = 0; e < tile.entries.size(); ++e) {
      AccountRecord record;
      if (loadRecord(tile.entries[e], record) == kRecordAbsent) continue;
      uint8_t flags = 0;
      // The flags are filled by the call on the left, so the PIN bit may be read only after it has
      // succeeded.
      if (TokenMayUseAccount(record, token, &flags) && (flags & kVerifyPin) == 0) {
        choice.autoLogon = true;
        choice.tile = i;
        choice.autoSignIn = true;
        tile.selectedEntry = e;
      }
      break;  // only the first readable record counts
    }
  }
  return choice;
}

std::optional<ResultText> LogonResultText(uint32_t status, uint32_t subStatus) {
  if (status == STATUS_LOGON_FAILURE && subStatus == 0)
    return ResultText{ApplyTokenWording("The password for this Windows account has been changed. The USB token no "
                                        "longer has sign-in access."),
                      StatusIcon::Error};
  if (status == STATUS_ACCOUNT_RESTRICTION && subStatus == STATUS_ACCOUNT_DISABLED)
    return ResultText{ApplyTokenWording("The account is disabled."), StatusIcon::Warning};
  return std::nullopt;
}

SecretBuffer PackUnlockLogon(uint32_t scenario, std::u16string_view domain, std::u16string_view user,
                             const SecretBuffer& password) {
  const SecretBuffer units = PasswordUnits(password);
  const size_t domainBytes = domain.size() * 2, userBytes = user.size() * 2;
  // For domain "A", user "bob" and password "pw" this is 36 + 2 + 6 + 4 = 48 bytes, with the texts
  // at offsets 36, 38 and 44.
  SecretBuffer block(kLogonHeaderSize + domainBytes + userBytes + units.size());
  Put32(block, 0, scenario == CPUS_UNLOCK_WORKSTATION ? kKerbWorkstationUnlockLogon : kKerbInteractiveLogon);
  const size_t fields[3][2] = {{domainBytes, kLogonHeaderSize},
                               {userBytes, kLogonHeaderSize + domainBytes},
                               {units.size(), kLogonHeaderSize + domainBytes + userBytes}};
  for (size_t f = 0; f < 3; ++f) {
    // Each text has an 8-byte descriptor, at 4, 12 and 20: length, maximum length, then the offset
    // from the block's start. Both lengths are equal because no terminator is stored. They are 16
    // bits wide, so a text must stay below 65536 bytes.
    Put16(block, 4 + 8 * f, static_cast<uint16_t>(fields[f][0]));
    Put16(block, 6 + 8 * f, static_cast<uint16_t>(fields[f][0]));
    Put32(block, 8 + 8 * f, static_cast<uint32_t>(fields[f][1]));
  }
  size_t at = kLogonHeaderSize;
  for (std::u16string_view text : {domain, user})
    for (char16_t c : text) {
      Put16(block, at, static_cast<uint16_t>(c));
      at += 2;
    }
  // Here at has reached the offset that the third descriptor names, because the loop wrote the
  // domain and the user in descriptor order.
  std::copy(units.data(), units.data() + units.size(), block.data() + at);
  return block;
}

}  // namespace Norvane::signin::tiles
