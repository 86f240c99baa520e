/*
 * Reads and changes a FAT volume's label, and reads its free space, by running the mtools programs
 * on the drive's volume file and parsing what they print. The public functions check the drive
 * number, build the file name with VolumeFileOfDrive and pass an argument list to RunTool. A
 * result counts when the tool exits with 0; the parsers then pick the label or the numbers out of
 * its text. DriveFolderItems uses the label as well, to leave its listed entry out of a folder's
 * contents.
 */
#include "client/secure_drive/volume_label.h"

#include <fcntl.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/device_io/control_channel.h"
#include "platform/utf8.h"

extern char** environ;

namespace Norvane {
namespace {

constexpr std::string_view kLabelLead = "Volume label is ";

// Runs the tool directly (no shell) and waits for it; its standard output
// goes to `output`. True when it ended with 0.
bool RunTool(const std::vector<std::string>& args, std::string& output) {
  int pipeFds[2];
  // Both ends close on exec, so the child keeps just the copy made on its standard output. The
  // parent closes its own write end after the spawn; otherwise the read loop would never see the
  // end of the output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Our volumes' geometry is the formatter's, not a floppy's.
  std::vector<std::string> env{"MTOOLS_SKIP_CHECK=1"};
  // An inherited setting is dropped so that ours is the one the tool finds. The 18 is the length
  // of the name with its equals sign.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 18) != "MTOOLS_SKIP_CHECK=") env.emplace_back(*e);
  // Pointers are taken once env has stopped growing, since a reallocation would move the strings.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return false;
  }
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Past 64 KiB the output is dropped but still read: a child blocked on a full pipe would
      // never exit, and waitpid below would hang.
      if (output.size() < 65536) output.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal counts as failed, like one with a non-zero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string VolumeFileOfDrive(int32_t driveNumber) {
  // 0 gives the letter A and 25 gives Z. The range is not checked here, so callers must do it
  // first.
  return control_channel::RunDirectory() + "/volumes/NorvaneVolume" + std::string(1, char('A' + driveNumber));
}

bool ReadVolumeLabel(int32_t driveNumber, std::u16string& label) {
  if (driveNumber < 0 || driveNumber > 25) return false;
  std::string output;
  if (!RunTool({"mlabel", "-s", "-i", VolumeFileOfDrive(driveNumber), "::"}, output)) return false;
  // A successful run without this phrase means a volume without a label: text stays empty and the
  // function still returns true.
  auto lead = output.find(kLabelLead);
  std::string text;
  if (lead != std::string::npos) {
    text = output.substr(lead + kLabelLead.size());
    text = text.substr(0, text.find('\n'));
    // Cuts off the short form printed after a long label: "My Files (abbr=MYFILES)" becomes "My
    // Files".
    if (auto abbreviation = text.find(" (abbr="); abbreviation != std::string::npos) text.resize(abbreviation);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  }
  label = Utf8ToUtf16(text);
  return true;
}

namespace {

// The number on the line of `lead`, before `unit` (mtools groups digits
// with blanks).
std::optional<uint64_t> NumberBefore(const std::string& text, std::string_view lead, std::string_view unit) {
  const size_t at = text.find(lead);
  if (at == std::string::npos) return std::nullopt;
  // The search goes back to the start of the line because the number may stand before the lead. In
  // "1 457 664 bytes free" the lead and the unit are the same words, and the digits before them
  // give 1457664.
  const size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  const size_t end = text.find(unit, lineStart);
  if (end == std::string::npos) return std::nullopt;
  uint64_t value = 0;
  bool any = false;
  for (size_t i = lineStart; i < end; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // Leaves room for one more digit of up to 9, so the next step cannot overflow.
      if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + uint64_t(c - '0');
      any = true;
    } else if (c != ' ' && any) {
      // Words before the first digit are skipped, but other text between the digits and the unit
      // means the number does not belong to it.
      return std::nullopt;
    }
  }
  return any ? std::optional<uint64_t>(value) : std::nullopt;
}

}  // namespace

bool ReadVolumeFreeSpace(int32_t driveNumber, uint64_t& freeBytes, uint32_t& clusterBytes) {
  if (driveNumber < 0 || driveNumber > 25) return false;
  std::string info, listing;
  if (!RunTool({"minfo", "-i", VolumeFileOfDrive(driveNumber), "::"}, info) ||
      !RunTool({"mdir", "-i", VolumeFileOfDrive(driveNumber), "::"}, listing))
    return false;
  const auto sector = NumberBefore(info, "sector size:", " bytes");
  const auto cluster = NumberBefore(info, "cluster size:", " sectors");
  const auto free = NumberBefore(listing, "bytes free", "bytes free");
  // The outputs are written after this check, so a failure leaves them untouched. Sectors of 512
  // bytes with 8 to a cluster give 4096.
  if (!sector || !cluster || !free || *sector * *cluster == 0 || *sector * *cluster > UINT32_MAX) return false;
  freeBytes = *free;
  clusterBytes = static_cast<uint32_t>(*sector * *cluster);
  return true;
}

bool SetVolumeLabel(int32_t driveNumber, std::u16string_view label) {
  if (driveNumber < 0 || driveNumber > 25) return false;
  // FAT keeps labels in upper case (as Windows sets them); mixed case
  // would make mtools write a long-name label beside it.
  std::u16string upper(label.substr(0, kMaxFatLabel));
  // Changes ASCII letters; other characters pass through as they are.
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  std::string text = Utf16ToUtf8(upper);
  std::string output;
  // Clearing needs its own switch, since a bare "::" names the drive without giving a label.
  if (text.empty()) return RunTool({"mlabel", "-c", "-i", VolumeFileOfDrive(driveNumber), "::"}, output);
  return RunTool({"mlabel", "-i", VolumeFileOfDrive(driveNumber), "::" + text}, output);
}

namespace {

// The label's eleven bytes as a directory listing shows a short name.
std::string LabelAsListed(const std::u16string& label) {
  std::string bytes = Utf16ToUtf8(label);
  // Padding to eleven bytes lets the 8 and 3 split below work for short labels: "BACKUP" leaves a
  // blank extension and is listed without a dot.
  bytes.resize(kMaxFatLabel, ' ');
  auto trimmed = [](std::string part) {
    while (!part.empty() && part.back() == ' ') part.pop_back();
    return part;
  };
  const std::string name = trimmed(bytes.substr(0, 8)), extension = trimmed(bytes.substr(8));
  return extension.empty() ? name : name + "." + extension;
}

}  // namespace

std::vector<std::string> DriveFolderItems(int32_t driveNumber, const std::string& folder) {
  constexpr long kFuseMagic = 0x65735546;
  std::string label;
  struct statfs fs {};
  std::u16string text;
  // Only a FUSE file system lists the label; the kernel's vfat does not.
  if (::statfs(folder.c_str(), &fs) == 0 && long(fs.f_type) == kFuseMagic && ReadVolumeLabel(driveNumber, text) &&
      !text.empty())
    label = LabelAsListed(text);
  std::vector<std::string> items;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return items;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // Name, type and size must all match, so a real file that shares the label's name but has
    // content is still returned.
    if (!label.empty() && name == label && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
      continue;
    items.push_back(path);
  }
  ::closedir(dir);
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace Norvane
