// The drive engine's test world: a private driver behind its control
// socket in the test process (volumes served as FUSE files where FUSE
// mounts), a simulated token in a rig reader with its PIN verified, a path
// map with a drive C: and a share, and the volume announcements heard.
// Shared by the engine's tests and those of the pages on it.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "client/program/process_objects.h"
#include "client/secure_drive/container_file.h"
#include "client/secure_drive/create_drive.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/file_transfer.h"
#include "client/secure_drive/legacy_token.h"
#include "client/secure_drive/per_file_encryption.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/test_containers.h"
#include "client/secure_drive/volume_label.h"
#include "core/token/card/key_references.h"
#include "core/token/codec/text.h"
#include "core/token/session/token_session_test_support.h"
#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/interface/control_interface.h"
#include "driver/norvaned/control_server.h"
#include "driver/norvaned/volume_files.h"
#include "platform/byte_order.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "platform/program_start.h"
#include "platform/registry.h"
#include "platform/shared_file.h"
#include "platform/volume_broadcast.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/private_messages.h"
#include "ui/signin_prompt/portal_pin_prompt.h"
#include "ui/signin_prompt/prompt_test_support.h"

namespace Norvane {
namespace drive_engine_test {

namespace fs = std::filesystem;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr std::string_view kReaders[] = {"Norvane Rig 3 00 00"};
constexpr char kPin[] = "1357";
constexpr uint32_t kSerial = 0x44520001;
// Drives count from A as 0, so Z is 25 and Bit(kDriveZ) is 0x02000000.
constexpr int kDriveZ = 25;

inline uint32_t Bit(int d) { return uint32_t{1} << d; }

// Answers the lock-status message as the main window's dialog would.
class LockStatusOwner : public wxFrame, public PrivateMessageTarget {
 public:
  LockStatusOwner() : wxFrame(nullptr, wxID_ANY, "Owner") {}
  // Keeps the message and its first parameter, drops the second, and gives a fixed nonzero answer
  // that a test can recognise.
  int64_t AnswerPrivateMessage(uint32_t message, uint64_t wParam, uint64_t) override {
    asked.push_back({message, wParam});
    return 42;
  }
  std::vector<std::pair<uint32_t, uint64_t>> asked;
};

class DriveEngine : public ::testing::Test {
 protected:
  // Order matters: folders and environment first, then the path map, mount manager, driver,
  // control server and listener, and the token last. A fatal failure on the way skips the test's
  // body, but TearDown still runs and has to cope with a world half built.
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
    ::chmod(dir_.path().c_str(), 0755);
    runDir_ = dir_.path() + "/run";
    drive_ = dir_.path() + "/c";
    share_ = dir_.path() + "/share";
    std::string xdg = dir_.path() + "/xdg";
    // The runtime folder gets 0700, as the XDG rules ask for a folder only its owner can enter;
    // the others are open to reading.
    for (const auto& f : {drive_, share_, xdg}) {
      fs::create_directories(f);
      ::chmod(f.c_str(), f == xdg ? 0700 : 0755);
    }
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    setenv("NORVANE_RUN_DIR", runDir_.c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    std::string mapFile = dir_.path() + "/path-map.conf";
    // The stream is a temporary, closed at the end of this statement, so the map is complete on
    // disk when Load reads it. The second entry comes out as \\FILER\data.
    std::ofstream(mapFile) << "C: = " << drive_ << "\n\\\\FILER\\data = " << share_ << "\n";
    setenv("NORVANE_PATH_MAP", mapFile.c_str(), 1);
    PathMap map;
    ASSERT_TRUE(PathMap::Load(mapFile, map));
    kio::SetPathMap(std::move(map));
    ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
    ASSERT_EQ(STATUS_SUCCESS, driver::DriverEntry(&driver_, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
    ASSERT_EQ(driver::ControlServer::StartResult::Started, server_.Start(runDir_));
    // The driver reports to the volume files only when they could start; otherwise the observer is
    // left alone and the tests run without them.
    if (files_.Start(runDir_)) driver::Driver().volumeObserver = &files_;
    TheDriverHandle().Close();
    ASSERT_TRUE(listener_.Start([this](const VolumeChange& c) {
      // Changes() empties the same vector, so both sides take the mutex.
      std::lock_guard l(mutex_);
      changes_.push_back(c);
    }));

    sim_ = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, 0), TokenProfile{.serial = kSerial});
    sim_->token().WithState([](TokenState& s) {
      // The id is derived from a profile with the same serial as the simulator's above; the two
      // must stay alike for the key to belong to this token.
      TokenSim::HoldKey(s, test::IdOf(TokenProfile{.serial = kSerial}), KeyModel::RandomKey());
      // Sets the PIN that VerifyPin presents below.
      test::SetReference(s, kRefUserPin, test::Secret(kPin));
    });
    NrUsbToken& token = TheNorvaneGui().Token();
    // A fatal assertion inside the helper only leaves the helper; the wrapper makes it end SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*sim_, token));
    ASSERT_EQ(kTokenOk, token.VerifyPin(test::Secret(kPin)));
  }

  void TearDown() override {
    // Broadcasts still under way are let through before the listener stops, so none is left to
    // arrive in the next test.
    WaitForVolumeBroadcasts();
    listener_.Stop();
    // The token session ends while the simulated token is still there to talk to.
    TheNorvaneGui().Token().Logout();
    sim_.reset();
    // The client's handle is closed before the server behind it stops, and the driver is unloaded
    // only after that.
    TheDriverHandle().Close();
    server_.Stop();
    files_.Stop();
    // Empty when SetUp failed before DriverEntry had filled it in.
    if (driver_.driverUnload) driver_.driverUnload(&driver_);
    // The observer points into this fixture, which goes after each test, while the driver's state
    // lives on in the process.
    driver::Driver().volumeObserver = nullptr;
    kio::StopMountManager();
    kio::SetPathMap(PathMap());
    (void)TakeClosedExplorerDrives();
  }

  // A container as creation makes it: a key set of the token, the header
  // password from the secret the token releases, the header and the FAT of
  // the client's writer.
  void MakeContainer(const std::string& path, uint64_t size, uint32_t magic = kKeySetMagic) {
    // Needs the PIN that SetUp verified. The secret is unwrapped from the key set as the token
    // made it.
    NrUsbToken& token = TheNorvaneGui().Token();
    KeySet keySet{};
    ASSERT_EQ(kTokenOk, token.CreateKeySet(keySet, nullptr));
    SecretBuffer secret(kDriveSecretSize);
    ASSERT_EQ(kTokenOk, UnwrapDriveSecret(token, keySet, secret));
    // Changed only after the secret is out, so the container has a header password that fits and
    // differs from a normal one just in the first four bytes of its key set.
    if (magic != kKeySetMagic) StoreLe32(keySet.data(), magic);
    WriteContainer(path, size, keySet, secret);
  }

  // Builds the header area in memory and then writes the whole file. `size` has to be one
  // PlanContainer can plan for. The assertions return from this helper only, so a caller that must
  // not go on wraps the call in ASSERT_NO_FATAL_FAILURE.
  void WriteContainer(const std::string& path, uint64_t size, const KeySet& keySet, const SecretBuffer& secret) {
    HeaderPasswordBlock password;
    FillHeaderPassword(secret, password.record());
    ContainerPlan plan = *PlanContainer(size);
    test::SystemRandomSource random;
    SecretBuffer area(kHeaderAreaSize);
    // A view of `area`, not a copy: the header and the key set both go into the one buffer that
    // WriteContainerFile stores.
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    // Also fills `keys`, which the file writer needs below, so this has to come first.
    ASSERT_EQ(0, BuildHeaderArea(password, span, keys, plan.volumeSize, plan.volumeSize, random));
    PutKeySetAndDescription(span, keySet, u"Engine test");
    ASSERT_EQ(0, WriteContainerFile(path, plan, span, keys, 0x5EC0DE, nullptr));
  }

  std::vector<VolumeChange> Changes() {
    // Waits before taking the mutex: the listener's callback needs it, and waiting with it held
    // could block the broadcast being waited for.
    WaitForVolumeBroadcasts();
    std::lock_guard l(mutex_);
    // Hands over the list and leaves it empty, so a second call returns only what was heard since
    // the first.
    return std::exchange(changes_, {});
  }

  uint32_t MountedMask() {
    uint32_t mask = 0;
    // A failed query is reported without ending the test.
    EXPECT_EQ(kQueryMountedOk, QueryMountedVolumes(nullptr, mask, nullptr));
    return mask;
  }

  // A running total; take it before and after an action to see whether the token was asked
  // anything.
  size_t TokenCommands() { return sim_->token().CommandLog().size(); }

  // Declared first and so destroyed last, after the members that use the folder.
  test::TempDir dir_;
  std::string runDir_, drive_, share_;
  kio::DriverObject driver_{u"\\Driver\\norvane"};
  driver::ControlServer server_;
  driver::VolumeFiles files_;
  std::unique_ptr<SimulatedTokenOnReader> sim_;
  // The mutex and the list are declared after the listener and so destroyed before it, which is
  // why TearDown has to stop it.
  VolumeChangeListener listener_;
  std::mutex mutex_;
  std::vector<VolumeChange> changes_;
};

// A volume file held open keeps its drive from locking without force.
class HeldVolume {
 public:
  // Opening can fail, so a test checks held() before relying on it. O_CLOEXEC keeps programs
  // started meanwhile from inheriting the descriptor and holding the volume after Release.
  explicit HeldVolume(int drive) : fd_(::open(VolumeFileOfDrive(drive).c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~HeldVolume() { Release(); }
  HeldVolume(const HeldVolume&) = delete;
  HeldVolume& operator=(const HeldVolume&) = delete;
  bool held() const { return fd_ >= 0; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor after an early Release does not close a
    // number that may since have been reused.
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace drive_engine_test
}  // namespace Norvane
