// norvane-main-road: the secure drive's main road on the rig, step by
// step, as `./build.sh run` shows it. The demo token with its PIN is in a
// rig reader (norvane-rig-tokens', or one of our own); a private norvaned
// serves a scratch folder as drive C:; then the drive engine creates a secure drive with the token, unlocks
// it through the daemon, copies a file in and reads it back through the
// drive folder with plain file calls, locks it, unlocks it again and finds
// the file there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/program/process_objects.h"
#include "client/secure_drive/create_drive.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/secure_drive_results.h"
#include "core/token/codec/token_id.h"
#include "platform/device_io/control_channel.h"
#include "testing/token-sim/rig.h"
#include "ui/controller/norvane_gui.h"

extern char** environ;

namespace {

using namespace Norvane;
namespace fs = std::filesystem;

constexpr size_t kReader = TokenSim::kDemoTokenReader;
constexpr uint32_t kSerial = TokenSim::kDemoTokenSerial;
constexpr const char* kPin = TokenSim::kDemoTokenPin;
constexpr size_t kPinLength = sizeof TokenSim::kDemoTokenPin - 1;
constexpr char kNote[] = "Kept safe by the secure drive.\n";

int g_step = 0;

bool Step(const char* what, bool ok, const std::string& detail = {}) {
  std::printf("main road %d: %s: %s%s%s\n", ++g_step, what, ok ? "ok" : "FAILED", detail.empty() ? "" : " - ",
              detail.c_str());
  std::fflush(stdout);
  return ok;
}

// The drive letter's folder, as the daemon publishes it, and the FAT
// driver mounted there ("vfat", "fuse.fusefat"; empty for none).
std::string DriveFolderOf(int letter) {
  return LoadPathMap().DriveFolder(char16_t(u'A' + letter)).value_or("");
}
std::string FatDriverAt(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string field, point, type;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    while (fields >> field && field != "-") {
    }
    if (fields >> type && point == folder) return type;
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(cannot read)");
}

class Daemon {
 public:
  bool Start(const std::string& program) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(control_channel::ControlSocketPath())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // our own child, by its id
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
};

// A scratch folder, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = "/tmp/norvane-main-road-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int MainRoad() {
  Scratch scratch;
  if (scratch.path().empty()) return 1;
  const std::string drive = scratch.path() + "/c", run = scratch.path() + "/run", xdg = scratch.path() + "/xdg";
  fs::create_directories(drive);
  fs::create_directories(xdg);
  ::chmod(xdg.c_str(), 0700);
  const std::string map = scratch.path() + "/path-map.conf";
  std::ofstream(map) << "C: = " << drive << "\n";
  setenv("NORVANE_PATH_MAP", map.c_str(), 1);
  setenv("NORVANE_RUN_DIR", run.c_str(), 1);
  setenv("NORVANE_REGISTRY_ROOT", (scratch.path() + "/registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  MakeProcessObjects();

  if (TokenSim::RigReaders().size() <= kReader)
    return Step("simulated token", false, "needs the rig's readers in NORVANE_RIG_READERS") ? 0 : 1;
  NrUsbToken& token = TheNorvaneGui().Token();
  TokenId id;
  MakeTokenId(id, kSerial, 0x01);
  // The demo token that norvane-rig-tokens put in (and listed), else one of
  // our own in its reader.
  std::unique_ptr<TokenSim::SimulatedTokenOnReader> sim;
  const std::string where = FormatTokenId(id) + " in " + TokenSim::RigReaders()[kReader].name;
  if (token.SelectToken(id) == kTokenOk) {
    Step("demo token", true, where);
  } else {
    sim = std::make_unique<TokenSim::SimulatedTokenOnReader>(kReader, TokenSim::DemoTokenProfile());
    sim->token().WithState(TokenSim::PrepareDemoToken);
    std::string error;
    if (!Step("simulated token", sim->Insert(&error), error.empty() ? where : error)) return 1;
  }
  if (!Step("PIN verified", token.SelectToken(id) == kTokenOk &&
                                token.VerifyPin(SecretBuffer(kPin, kPinLength)) == kTokenOk, std::string("PIN ") + kPin))
    return 1;

  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string daemonPath = fs::path(std::string(self, n > 0 ? size_t(n) : 0)).parent_path() / "norvaned";
  Daemon daemon;
  if (!Step("norvaned started", daemon.Start(daemonPath), daemonPath)) return 1;

  SecureDriveRecord record;
  record.path = drive + "/Documents.nrv";
  record.shortName = u"Documents";
  record.description = u"Main road";
  int r = CreateSecureDrive(nullptr, record, 8 << 20);
  if (!Step("secure drive created and mounted", r == kCreateDriveOk, "result " + std::to_string(r))) return 1;

  int letter = -1;
  const bool mounted = IsContainerMounted(nullptr, record.path, &letter);
  if (!Step("drive mounted", mounted, mounted ? std::string(1, char('A' + letter)) + ":" : "")) return 1;
  std::string folder = DriveFolderOf(letter), driver = FatDriverAt(folder);
  if (!Step("drive folder", !driver.empty(), folder + " (" + (driver.empty() ? "no FAT" : driver) + ")")) return 1;
  // The owner's own files, with plain file calls.
  const std::string note = scratch.path() + "/note.txt";
  std::ofstream(note) << kNote;
  {
    std::ifstream from(note, std::ios::binary);
    std::ofstream to(folder + "/note.txt", std::ios::binary);
    to << from.rdbuf();
    if (!Step("file copied in", to.flush().good(), folder + "/note.txt")) return 1;
  }
  if (!Step("file read back", ReadFile(folder + "/note.txt") == kNote)) return 1;
  r = LockDrive(nullptr, false, record.path);
  if (!Step("drive locked", r == kLockOk && !IsContainerMounted(nullptr, record.path) && !fs::exists(folder),
            "result " + std::to_string(r)))
    return 1;
  r = UnlockContainerFile(nullptr, record.path);
  if (!Step("drive unlocked again", r == kUnlockOk && IsContainerMounted(nullptr, record.path, &letter),
            "result " + std::to_string(r)))
    return 1;
  folder = DriveFolderOf(letter);
  if (!Step("file found again", ReadFile(folder + "/note.txt") == kNote, folder + "/note.txt")) return 1;
  r = LockDrive(nullptr, false, record.path);
  Step("drive locked", r == kLockOk, "result " + std::to_string(r));
  WaitForVolumeBroadcasts();
  return r == kLockOk ? 0 : 1;
}

}  // namespace

int main() { return MainRoad(); }
