/*
 * Turns the user's options between a nine-character string and a record, and keeps that record in
 * step with the machine's hibernation setting. Load reads the string, then overwrites its two
 * machine digits with what the drop-in files say. Save stores the string first, then compares the
 * same two digits with the machine and, on a difference, hands them to a starter callback and
 * polls. The files are read afresh on every poll, because the change is expected from another
 * process. SetHibernation makes the change itself and is not called by Save.
 */
#include "client/secure_drive/security_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <wx/string.h>

#include "client/progress/progress_display.h"
#include "client/secure_drive/options_texts.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

// The index of a key here is also its index in `allowed` in IsHibernationDisabled, so both need
// the same length.
constexpr const char* kSleepKeys[] = {"AllowHibernation", "AllowSuspendThenHibernate", "AllowHybridSleep"};

// Has to set every key in kSleepKeys to "no"; with one missing, IsHibernationDisabled could go on
// answering false after a successful write.
constexpr std::string_view kDropInText =
    "# Written by the Norvane client: hibernation switched off.\n"
    "[Sleep]\n"
    "AllowHibernation=no\n"
    "AllowSuspendThenHibernate=no\n"
    "AllowHybridSleep=no\n";

// The result is a view into the caller's text, valid until that text changes. A trailing '\r' goes
// too, so files with CRLF line ends parse alike.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// systemd's boolean words; anything else leaves the key as it was.
std::optional<bool> ParseBoolean(std::string_view v) {
  std::string s(v);
  // tolower takes an unsigned char value; a negative char from a non-ASCII byte would be undefined
  // behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "yes" || s == "true" || s == "on" || s == "1" || s == "y" || s == "t") return true;
  if (s == "no" || s == "false" || s == "off" || s == "0" || s == "n" || s == "f") return false;
  return std::nullopt;
}

}  // namespace

SecurityOptionsRecord SecurityOptionsRecord::FromDigits(std::string_view d) {
  SecurityOptionsRecord r;
  // Positions past the end read as '\0', which matches no digit, so a short or empty string is
  // accepted: "01" gives powerSaving 1 and defaults for the rest.
  auto at = [&](size_t i) { return i < d.size() ? d[i] : '\0'; };
  r.screenSaver = at(0) == '1';
  r.powerSaving = at(1) == '1';
  r.tokenRemoved = at(2) == '1';
  r.lockSessionOnRemoval = at(3) == '1';
  r.sessionLocked = at(4) == '1';
  const char rightClick = at(kRightClickDigitIndex);
  r.rightClickMode = rightClick == '1' ? kRightClickReplace : rightClick == '2' ? kRightClickAsk : kRightClickNewFile;
  r.hibernationOff = at(6) == '1';
  r.swapCleared = at(7) == '1';
  // Tested the other way round from the flags above: a missing or unknown ninth digit leaves the
  // icons on.
  r.refreshIcons = at(8) == '0' ? 0 : 1;
  return r;
}

std::string SecurityOptionsRecord::Digits() const {
  // Values above 2 are written as '2', so each field stays one character and the positions hold.
  auto digit = [](uint8_t v) { return static_cast<char>('0' + std::min<uint8_t>(v, 2)); };
  // The order of the stored digits, which differs from the order of the members in the struct:
  // sessionLocked is fifth here. FromDigits reads the same positions.
  const uint8_t order[kSecurityOptionDigits] = {screenSaver, powerSaving, tokenRemoved, lockSessionOnRemoval,
                                                sessionLocked, rightClickMode, hibernationOff, swapCleared,
                                                refreshIcons};
  std::string out;
  for (uint8_t v : order) out += digit(v);
  return out;
}

int SecurityOptionsRecord::Load() {
  *this = SecurityOptionsRecord{};
  registry::RegKey key;
  if (registry::RegKey::Open(registry::Hive::CurrentUser, kClientOptionsKey, registry::Access::Read, key) !=
      ERROR_SUCCESS)
    return kLoadOptionsDefaults;
  std::string digits;
  // A missing value does not end the load: the record keeps its defaults, yet the machine's two
  // settings are still filled in below.
  const bool read = key.GetStringUtf8(kSecurityOptionsValue, digits) == ERROR_SUCCESS;
  if (read) *this = FromDigits(digits);
  hibernationOff = IsHibernationDisabled();
  swapCleared = IsSwapClearedAtShutdown();
  return read ? kLoadOptionsOk : kLoadOptionsDefaults;
}

int SecurityOptionsRecord::Save(wxWindow* owner, const ElevatedStarter& startElevated, SaveWaits waits) const {
  registry::RegKey key;
  if (registry::RegKey::Create(registry::Hive::CurrentUser, kClientOptionsKey, registry::Access::Write, key) !=
      ERROR_SUCCESS)
    return kSaveOptionsNoKey;
  // Stored before the machine is asked, so the user's choice stays in the registry even when the
  // elevated change is refused or times out.
  if (key.SetStringUtf8(kSecurityOptionsValue, Digits()) != ERROR_SUCCESS) return kSaveOptionsNotWritten;
  auto machineAgrees = [this] {
    return (hibernationOff != 0) == IsHibernationDisabled() && (swapCleared != 0) == IsSwapClearedAtShutdown();
  };
  if (machineAgrees()) return kSaveOptionsOk;
  // Hibernation first, then swap: "10" asks for hibernation off and swap left uncleared.
  std::string wanted{static_cast<char>('0' + (hibernationOff != 0)), static_cast<char>('0' + (swapCleared != 0))};
  // An empty starter counts as one that could not start the instance.
  std::optional<ElevatedFailed> failed = startElevated ? startElevated(wanted) : std::nullopt;
  if (!failed) return kSaveOptionsMachineDidNotFollow;
  // The machine is checked before the probe, so a change that has landed counts even if the
  // instance has ended by then. The default waits allow 300 polls of 300 ms, about 90 seconds.
  for (int poll = 0; poll < waits.polls; ++poll) {
    if (machineAgrees()) {
      (void)MessageBoxWithProgress(owner, wxString::FromUTF8(options_text::kSettingsUpdated),
                                   wxString::FromUTF8(options_text::kSettingsUpdatedCaption), BoxButtons::Ok,
                                   BoxIcon::Information);
      return kSaveOptionsOk;
    }
    // A refused elevation ends the wait at once.
    if (*failed && (*failed)()) return kSaveOptionsMachineDidNotFollow;
    std::this_thread::sleep_for(waits.interval);
  }
  return kSaveOptionsMachineDidNotFollow;
}

std::string SleepConfigFolder() {
  std::string folder;
  if (settings::ReadPublicText(kSleepConfigFolderSetting, folder) != ERROR_SUCCESS || folder.empty())
    return std::string(kDefaultSleepConfigFolder);
  return folder;
}

bool IsHibernationDisabled() {
  std::error_code ec;
  std::vector<fs::path> files;
  // With a missing folder the error code is set and the loop has no entries, so hibernation counts
  // as allowed.
  for (const auto& entry : fs::directory_iterator(SleepConfigFolder(), ec)) {
    if (entry.path().extension() == ".conf" && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Later drop-ins override earlier ones, as systemd reads them.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  // Shared by all files, so the three keys may be switched off in different drop-ins. A key that
  // no file mentions stays allowed.
  bool allowed[3] = {true, true, true};
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::string line;
    // Starts anew with each file: keys ahead of the first section header are ignored.
    bool inSleep = false;
    while (std::getline(in, line)) {
      std::string_view l = Trim(line);
      if (l.empty() || l.front() == '#' || l.front() == ';') continue;
      if (l.front() == '[') {
        inSleep = l == "[Sleep]";
        continue;
      }
      size_t eq = l.find('=');
      if (!inSleep || eq == std::string_view::npos) continue;
      std::string_view name = Trim(l.substr(0, eq));
      for (int i = 0; i < 3; ++i) {
        if (name != kSleepKeys[i]) continue;
        if (auto v = ParseBoolean(Trim(l.substr(eq + 1)))) allowed[i] = *v;
      }
    }
  }
  return !allowed[0] && !allowed[1] && !allowed[2];
}

bool IsSwapClearedAtShutdown() { return false; }

bool SetHibernation(bool off) {
  const fs::path folder = SleepConfigFolder();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const fs::path dropIn = folder / kHibernationDropIn;
  if (!off) {
    // Removing a file that is not there is no error, so switching on twice succeeds. Another
    // drop-in may still keep hibernation off.
    fs::remove(dropIn, ec);
    return !ec;
  }
  // Written beside and renamed over, so a reader never sees half of it.
  const fs::path temporary = folder / (std::string(kHibernationDropIn) + ".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << kDropInText;
    // Flushed before the check, so that a full disk shows up here and not unnoticed in the
    // destructor.
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      return false;
    }
  }
  ::chmod(temporary.c_str(), 0644);
  fs::rename(temporary, dropIn, ec);
  if (ec) fs::remove(temporary, ec);
  return !ec && fs::exists(dropIn);
}

}  // namespace Norvane
