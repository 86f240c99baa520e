// The drive jobs of the command line as a user runs them: `norvane` and
// `norvaned` are processes of their own on the test's display, the token is
// a simulated one in a rig reader, and the windows the program shows are
// answered from outside, by keys typed into them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/program/norvane_app.h"
#include "client/program/process_objects.h"
#include "testing/dialog-script/x_display.h"
#include "client/secure_drive/container_file.h"
#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/secured_folders.h"
#include "client/secure_drive/test_containers.h"
#include "client/secure_drive/volume_label.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/device_io/control_channel.h"
#include "platform/instance_finder.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"

extern char** environ;

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr std::string_view kReaders[] = {"Norvane Rig 3 00 00", "Norvane Rig 3 00 01"};
constexpr char kPin[] = "1357";
constexpr uint32_t kSerial = 0x44520031;
constexpr char kOtherPin[] = "2468";
constexpr char kPromptTitle[] = "Enter Norvane PIN";
constexpr char kNote[] = "Copied in by the test.\n";

// A child process of the test, ended by its id when it outlives the test.
class Child {
 public:
  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }
  // The exit code once it ended within `limit` (signed, as the program
  // returns it); nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : 1000 + WTERMSIG(status);
      }
      // The program's windows are answered on this display meanwhile.
      wxYield();
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // our own child, by its id
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
};

class DriveJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    ASSERT_FALSE(dir_.path().empty());
    ::chmod(dir_.path().c_str(), 0755);
    drive_ = dir_ / "c";
    const std::string xdg = dir_ / "xdg";
    fs::create_directories(drive_);
    fs::create_directories(xdg);
    ::chmod(xdg.c_str(), 0700);
    std::ofstream(dir_ / "path-map.conf") << "C: = " << drive_ << "\n";
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    setenv("XDG_SESSION_ID", "drive-jobs", 1);
    setenv("NORVANE_PATH_MAP", (dir_ / "path-map.conf").c_str(), 1);
    setenv("NORVANE_RUN_DIR", (dir_ / "run").c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    MakeProcessObjects();
    TheDriverHandle().Close();

    ASSERT_TRUE(daemon_.Start({NORVANED_PROGRAM}));
    for (int i = 0; i < 200 && !fs::exists(control_channel::ControlSocketPath()); ++i)
      std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(control_channel::ControlSocketPath())) << "norvaned did not start";

    // A personalised token that asks for its PIN.
    sim_ = PersonalisedToken(0, TokenProfile{.serial = kSerial}, kPin, "Desk token");
    NrUsbToken token;
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*sim_, token));
    ASSERT_EQ(kTokenOk, token.VerifyPin(test::Secret(kPin)));
    container_ = drive_ + "/Documents.nrv";
    ASSERT_NO_FATAL_FAILURE(MakeContainer(token, container_, 4 << 20));
    token.Logout();
  }

  void TearDown() override {
    RestoreEnvironment();
    TheDriverHandle().Close();
    sim_.reset();
  }

  // A token with its own key, its PIN and a description, in a rig reader.
  static std::unique_ptr<SimulatedTokenOnReader> PersonalisedToken(size_t reader, TokenProfile profile,
                                                                   const char* pin, const char* description) {
    auto sim = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, reader), profile);
    sim->token().WithState([&](TokenState& s) {
      TokenSim::HoldKey(s, test::IdOf(profile), KeyModel::RandomKey());
      test::SetReference(s, kRefUserPin, test::Secret(pin));
      TokenConfig config;
      config.typeCode = 0x01;
      test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
      test::SetObject(s, kTagDescription, test::Text(description));
    });
    return sim;
  }

  // The environment of the programs started next: the variable set, or
  // taken away with a null value; put back at the end of the test.
  void SetForPrograms(const char* name, const char* value) {
    if (!kept_.count(name)) {
      const char* old = std::getenv(name);
      kept_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  void RestoreEnvironment() {
    for (const auto& [name, value] : kept_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    kept_.clear();
  }

  // A container as creation makes it, keyed by the token.
  static void MakeContainer(NrUsbToken& token, const std::string& path, uint64_t size) {
    KeySet keySet{};
    ASSERT_EQ(kTokenOk, token.CreateKeySet(keySet, nullptr));
    SecretBuffer secret(kDriveSecretSize);
    ASSERT_EQ(kTokenOk, UnwrapDriveSecret(token, keySet, secret));
    HeaderPasswordBlock password;
    FillHeaderPassword(secret, password.record());
    ContainerPlan plan = *PlanContainer(size);
    test::SystemRandomSource random;
    SecretBuffer area(kHeaderAreaSize);
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    ASSERT_EQ(0, BuildHeaderArea(password, span, keys, plan.volumeSize, plan.volumeSize, random));
    PutKeySetAndDescription(span, keySet, u"Drive jobs");
    ASSERT_EQ(0, WriteContainerFile(path, plan, span, keys, 0x5EC0DE, nullptr));
  }

  // The resident client, as the session's first start leaves it.
  void StartResidentClient() {
    ASSERT_TRUE(resident_.Start({NORVANE_CLIENT_PROGRAM}));
    for (int i = 0; i < 400; ++i) {
      if (FindInstance(kClientFinderName, kClientWindowTag, kClientWindowTitle)) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "the resident client registered no finder";
  }

  // Types into the window titled `title` once it shows, as a person does
  // who clicked into it first.
  static void TypeInto(const std::string& title, const std::string& text, int key = WXK_RETURN) {
    testing::XDisplay x;
    ASSERT_TRUE(x);
    ASSERT_TRUE(x.WaitFor(title, true, 60s)) << "no window \"" << title << "\"";
    // The window reads the token before its fields take input.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(x.Focus(title));
    std::this_thread::sleep_for(200ms);
    wxUIActionSimulator keys;
    if (!text.empty()) keys.Text(text.c_str());
    if (key != 0) keys.Char(key);
  }

  std::map<std::string, std::optional<std::string>> kept_;
  test::ScratchDir dir_;
  std::string drive_, container_;
  Child daemon_, resident_;
  std::unique_ptr<SimulatedTokenOnReader> sim_;
};

TEST_F(DriveJobs, UnlockThroughTheSignInPromptThenCopyInAndLock) {
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());

  Child unlock;
  ASSERT_TRUE(unlock.Start({NORVANE_CLIENT_PROGRAM, "/U", container_}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  EXPECT_EQ(unlock.Wait(90s), std::optional<int>(kExitOk)) << "norvane /U";

  int drive = -1;
  ASSERT_TRUE(IsContainerMounted(nullptr, container_, &drive));
  const std::string note = dir_ / "note.txt";
  std::ofstream(note) << kNote;
  Child copy;
  ASSERT_TRUE(copy.Start({"mcopy", "-i", VolumeFileOfDrive(drive), note, "::NOTE.TXT"}));
  EXPECT_EQ(copy.Wait(30s), std::optional<int>(0)) << "mcopy";

  {
    // A file open on the drive: the lock asks before it forces, and No
    // leaves the drive mounted.
    const int held = ::open(VolumeFileOfDrive(drive).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    Child busy;
    ASSERT_TRUE(busy.Start({NORVANE_CLIENT_PROGRAM, "/L", container_}));
    ASSERT_NO_FATAL_FAILURE(TypeInto("Drive Not Locking", "", WXK_ESCAPE));
    EXPECT_EQ(busy.Wait(60s), std::optional<int>(kLockDeclined)) << "norvane /L of a busy drive, kept";
    ::close(held);
    EXPECT_TRUE(IsContainerMounted(nullptr, container_));
  }
  Child lock;
  ASSERT_TRUE(lock.Start({NORVANE_CLIENT_PROGRAM, "/L", container_}));
  EXPECT_EQ(lock.Wait(60s), std::optional<int>(kExitOk)) << "norvane /L";
  EXPECT_FALSE(IsContainerMounted(nullptr, container_));
}

// A token fresh from the factory, plugged while the main window has the
// focus, is taken to personalisation: the registration question first.
TEST_F(DriveJobs, AFreshTokenIsOfferedPersonalisation) {
  sim_.reset();
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());
  testing::XDisplay x;
  ASSERT_TRUE(x);
  ASSERT_TRUE(x.WaitFor(std::string(kClientWindowTitle), true, 60s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(x.Focus(std::string(kClientWindowTitle)));
  std::this_thread::sleep_for(500ms);

  sim_ = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, 0), TokenProfile{.serial = kSerial + 1});
  sim_->token().WithState([](TokenState& s) {
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(TokenConfig{}));
  });
  std::string error;
  ASSERT_TRUE(sim_->Insert(&error)) << error;
  const std::string question = "Norvane Registration Needed";
  ASSERT_NO_FATAL_FAILURE(TypeInto(question, "", WXK_ESCAPE));  // "Ask Me Later"
  EXPECT_TRUE(x.WaitFor(question, false, 30s));
}

TEST_F(DriveJobs, TheBoxesOfACommandLineJobAreShown) {
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());
  testing::XDisplay x;
  ASSERT_TRUE(x);

  // A registered container that is gone: the user is told.
  SecureDriveRecord gone;
  gone.path = drive_ + "/gone.nrv";
  gone.sizeText = std::u16string(kEmptyContainerSize);
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(gone, false));
  Child unlock;
  ASSERT_TRUE(unlock.Start({NORVANE_CLIENT_PROGRAM, "/U", gone.path}));
  ASSERT_NO_FATAL_FAILURE(TypeInto("File Not Found", ""));
  EXPECT_EQ(unlock.Wait(60s), std::optional<int>(kUnlockNoPassword)) << "the job's failure is the exit code";

  // A FIFO named as a container is refused at once, with the box.
  const std::string fifo = drive_ + "/pipe.nrv";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  Child piped;
  ASSERT_TRUE(piped.Start({NORVANE_CLIENT_PROGRAM, "/U", fifo}));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Drive Unlock Failed", ""));
  EXPECT_EQ(piped.Wait(60s), std::optional<int>(kUnlockNoPassword));
  EXPECT_FALSE(IsContainerMounted(nullptr, fifo));
}

TEST_F(DriveJobs, ASilentStartStaysOnlyForADriveThatIsMountedOrUnlocksWithTheToken) {
  // No registered drive: the silent start ends.
  Child first;
  ASSERT_TRUE(first.Start({NORVANE_CLIENT_PROGRAM, "/S"}));
  EXPECT_EQ(first.Wait(60s), std::optional<int>(kExitOk));

  SecureDriveRecord record;
  record.path = container_;
  record.sizeText = u"4 MB";
  record.alwaysUnlock = true;
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, false));
  Child resident;
  ASSERT_TRUE(resident.Start({NORVANE_CLIENT_PROGRAM, "/S"}));
  bool found = false;
  for (int i = 0; i < 400 && !found; ++i) {
    found = FindInstance(kClientFinderName, kClientWindowTag, kClientWindowTitle).has_value();
    if (!found) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(found) << "the silent start did not stay";
  EXPECT_FALSE(testing::XDisplay().Shows(std::string(kClientWindowTitle))) << "a silent start shows no window";
}

// The context menu's switches: /SE puts a file into a new container beside
// it (the PIN prompt and the group dialog answered by keys), /SD copies it
// back out; the container is neither mounted nor listed in between.
TEST_F(DriveJobs, EncryptAndDecryptSwitches) {
  const std::string file = drive_ + "/f.txt";
  std::ofstream(file) << kNote;
  Child encrypt;
  ASSERT_TRUE(encrypt.Start({NORVANE_CLIENT_PROGRAM, "/SE", file}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Create an Encrypted File", ""));
  EXPECT_EQ(encrypt.Wait(120s), std::optional<int>(kExitOk)) << "norvane /SE";
  const std::string container = drive_ + "/f.nrv";
  ASSERT_TRUE(fs::exists(container));
  EXPECT_FALSE(IsContainerMounted(nullptr, container));
  std::vector<SecureDriveRecord> list;
  EXPECT_NE(kLoadDriveRecordOk, LoadDriveRecord(list, *DriveRegistryName(container)));

  fs::remove(file);
  Child decrypt;
  ASSERT_TRUE(decrypt.Start({NORVANE_CLIENT_PROGRAM, "/SD", container}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  EXPECT_EQ(decrypt.Wait(120s), std::optional<int>(kExitOk)) << "norvane /SD";
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kNote);
  EXPECT_TRUE(fs::exists(container)) << "kept (the default mode)";
  EXPECT_FALSE(IsContainerMounted(nullptr, container));
}

// The uninstaller's C switch with a secured folder: No locks every drive
// and leaves the folder secured; Yes unlocks the primary drive (the PIN
// prompt), moves the folder out and, asked, deletes the primary drive.
TEST_F(DriveJobs, TheClearSwitchLocksOnNoAndMovesTheFoldersOutOnYes) {
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());
  SecureDriveRecord record;
  record.path = container_;
  record.sizeText = u"4 MB";
  record.primaryDrive = true;
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, false));
  Child unlock;
  ASSERT_TRUE(unlock.Start({NORVANE_CLIENT_PROGRAM, "/U", container_}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  ASSERT_EQ(unlock.Wait(90s), std::optional<int>(kExitOk)) << "norvane /U";
  const std::string folder = dir_ / "home/Documents";
  fs::create_directories(folder);
  std::ofstream(folder + "/note.txt") << kNote;
  {
    testing::DialogScript script;
    ASSERT_EQ(kSecureFolderOk, SecureFolder(nullptr, folder));
  }
  ASSERT_TRUE(fs::is_symlink(folder));

  Child keep;
  ASSERT_TRUE(keep.Start({NORVANE_CLIENT_PROGRAM, "/C"}));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Files in Secure Drive", "", WXK_ESCAPE));
  EXPECT_EQ(keep.Wait(90s), std::optional<int>(kExitOk)) << "norvane /C, No";
  EXPECT_FALSE(IsContainerMounted(nullptr, container_));
  EXPECT_TRUE(fs::is_symlink(folder));
  std::vector<SecuredFolderEntry> records;
  EXPECT_EQ(kLoadSecuredFoldersOk, LoadSecuredFolders(records));
  EXPECT_EQ(1u, records.size());

  Child clear;
  ASSERT_TRUE(clear.Start({NORVANE_CLIENT_PROGRAM, "/C"}));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Files in Secure Drive", ""));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Norvane Uninstall", ""));
  EXPECT_EQ(clear.Wait(120s), std::optional<int>(kExitOk)) << "norvane /C, Yes";
  EXPECT_FALSE(fs::is_symlink(folder));
  std::ifstream in(folder + "/note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kNote);
  records.clear();
  (void)LoadSecuredFolders(records);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(fs::exists(container_)) << "the primary drive deleted";
}

// Two tokens plugged in: the unlock asks for the one whose key opens the
// drive, not the one that sorts first (a Master with a higher id here).
TEST_F(DriveJobs, UnlockAsksForTheTokenThatHoldsTheDriveKey) {
  auto master = PersonalisedToken(1, TokenProfile{.role = 0x81, .serial = kSerial + 0x10}, kOtherPin, "Admin token");
  std::string error;
  ASSERT_TRUE(master->Insert(&error)) << error;
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());

  Child unlock;
  ASSERT_TRUE(unlock.Start({NORVANE_CLIENT_PROGRAM, "/U", container_}));
  // The drive's token's PIN is taken: a prompt for the Master would refuse it.
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  EXPECT_EQ(unlock.Wait(90s), std::optional<int>(kExitOk)) << "norvane /U";
  EXPECT_TRUE(IsContainerMounted(nullptr, container_));
  Child lock;
  ASSERT_TRUE(lock.Start({NORVANE_CLIENT_PROGRAM, "/L", container_}));
  EXPECT_EQ(lock.Wait(60s), std::optional<int>(kExitOk)) << "norvane /L";
}

// The resident client's list (seen through its tray text) follows drives
// that other processes unlock and lock.
TEST_F(DriveJobs, TheResidentListFollowsUnlockAndLockOfOtherProcesses) {
  const std::string tray = dir_ / "tray.txt";
  SetForPrograms("NORVANE_TRAY_RECORD", tray.c_str());
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());
  SetForPrograms("NORVANE_TRAY_RECORD", nullptr);
  auto lastTrayLine = [&] {
    std::ifstream in(tray);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  };
  auto trayReaches = [&](const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      if (lastTrayLine() == line) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  Child unlock;
  ASSERT_TRUE(unlock.Start({NORVANE_CLIENT_PROGRAM, "/U", container_}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  ASSERT_EQ(unlock.Wait(90s), std::optional<int>(kExitOk)) << "norvane /U";
  EXPECT_TRUE(trayReaches("show|One Norvane Secure Drive is unlocked||")) << lastTrayLine();

  Child lock;
  ASSERT_TRUE(lock.Start({NORVANE_CLIENT_PROGRAM, "/L", container_}));
  ASSERT_EQ(lock.Wait(60s), std::optional<int>(kExitOk)) << "norvane /L";
  EXPECT_TRUE(trayReaches("show|All Norvane Secure Drives are locked||")) << lastTrayLine();
}

// Without its settings file the job says so (and where it looks), rather
// than asking for a token that is plugged in.
TEST_F(DriveJobs, AMissingSettingsFileIsToldNotAMissingToken) {
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());
  SetForPrograms("NORVANE_SETTINGS", (dir_ / "no-settings.conf").c_str());
  Child unlock;
  ASSERT_TRUE(unlock.Start({NORVANE_CLIENT_PROGRAM, "/U", container_}));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Settings Cannot Be Read", ""));
  EXPECT_EQ(unlock.Wait(60s), std::optional<int>(kUnlockNoPassword));
  EXPECT_FALSE(testing::XDisplay().Shows(kPromptTitle));
  EXPECT_FALSE(IsContainerMounted(nullptr, container_));
}

// Opening a drive where no file manager can show a folder: the drive is
// unlocked and the user told so (the opener here ends as xdg-open does
// when nothing handles folders).
TEST_F(DriveJobs, OpeningADriveWithoutAFileManagerSaysSo) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  SetForPrograms("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  ASSERT_NO_FATAL_FAILURE(StartResidentClient());
  Child open;
  ASSERT_TRUE(open.Start({NORVANE_CLIENT_PROGRAM, container_}));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Drive Folder Not Opened", ""));
  EXPECT_EQ(open.Wait(90s), std::optional<int>(kExitOk));
  EXPECT_TRUE(IsContainerMounted(nullptr, container_));
  Child lock;
  ASSERT_TRUE(lock.Start({NORVANE_CLIENT_PROGRAM, "/L", container_}));
  EXPECT_EQ(lock.Wait(60s), std::optional<int>(kExitOk)) << "norvane /L";
}

}  // namespace
}  // namespace Norvane
