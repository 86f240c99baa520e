// A world for drive tests: a private driver behind its control socket,
// a simulated token in process with its PIN verified, containers of it.
// Header-only, for tests that link driver_norvaned and the in-process rig.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/program/process_objects.h"
#include "client/secure_drive/container_file.h"
#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/header_writer.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/test_containers.h"
#include "core/token/card/key_references.h"
#include "core/token/card/key_records.h"
#include "core/token/session/token_session_test_support.h"
#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/norvaned/control_server.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane::test {

// Runs driver, control server, mount manager and token in the test process, with the run folder,
// registry and drive C: kept in a temporary folder of the fixture. SetUp brings these up first,
// then inserts the token and verifies its PIN on the token object of TheNorvaneGui(). MakeDrive
// asks that same token for key sets, so it needs a finished SetUp. TearDown logs out and removes
// the token before it stops the server, unloads the driver and clears the path map.
class DriveWorld : public ::testing::Test {
 protected:
  static constexpr std::string_view kWorldReaders[] = {"Norvane Rig 3 00 00"};
  static constexpr char kWorldPin[] = "2468";
  static constexpr uint32_t kWorldSerial = 0x44440001;

  // More of the token's state (groups, keys), before it is inserted.
  virtual void PrepareToken(TokenSim::TokenState&) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    ASSERT_TRUE(HaveRigReaders(kWorldReaders));
    runDir_ = dir_.path() + "/run";
    drive_ = dir_.path() + "/c";
    fs::create_directories(drive_);
    setenv("NORVANE_RUN_DIR", runDir_.c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    // The C: mapping is given twice, as a file named in the environment and directly to kio, and
    // both must lead to drive_.
    const std::string mapFile = dir_.path() + "/path-map.conf";
    std::ofstream(mapFile) << "C: = " << drive_ << "\n";
    setenv("NORVANE_PATH_MAP", mapFile.c_str(), 1);
    PathMap map;
    ASSERT_TRUE(map.SetDrive(u'C', drive_));
    kio::SetPathMap(std::move(map));
    ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
    ASSERT_EQ(STATUS_SUCCESS, driver::DriverEntry(&driver_, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
    ASSERT_EQ(driver::ControlServer::StartResult::Started, server_.Start(runDir_));
    // The handle object belongs to the process, not the fixture, so one opened earlier must not
    // stay in use with this server.
    TheDriverHandle().Close();

    sim_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(RigReader(kWorldReaders, 0),
                                                              TokenSim::TokenProfile{.serial = kWorldSerial});
    sim_->token().WithState([this](TokenSim::TokenState& s) {
      // The key is filed under the id made from the same serial as the inserted token's profile.
      TokenSim::HoldKey(s, IdOf(TokenSim::TokenProfile{.serial = kWorldSerial}), KeyModel::RandomKey());
      SetReference(s, kRefUserPin, Secret(kWorldPin));
      PrepareToken(s);
    });
    NrUsbToken& token = TheNorvaneGui().Token();
    // A fatal failure inside a helper only leaves the helper; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(InsertAndBind(*sim_, token));
    ASSERT_EQ(kTokenOk, token.VerifyPin(Secret(kWorldPin)));
  }

  void TearDown() override {
    TheNorvaneGui().Token().Logout();
    sim_.reset();
    TheDriverHandle().Close();
    server_.Stop();
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so DriverEntry may not have
    // set the unload routine.
    if (driver_.driverUnload) driver_.driverUnload(&driver_);
    kio::StopMountManager();
    kio::SetPathMap(PathMap());
  }

  // A registered container of the token for the groups; `owner`, when
  // given, replaces the owner entry's id (a drive another token made).
  SecureDriveRecord MakeDrive(const std::string& name, const std::vector<TokenId>& groups,
                              const TokenId* owner = nullptr) {
    SecureDriveRecord record;
    record.path = drive_ + "/" + name;
    NrUsbToken& token = TheNorvaneGui().Token();
    KeySet keySet{};
    // ASSERT macros need a void function, so failures here are recorded and the function runs on.
    EXPECT_EQ(kTokenOk, token.CreateKeySet(keySet, &groups));
    SecretBuffer secret(kDriveSecretSize);
    EXPECT_EQ(kTokenOk, UnwrapDriveSecret(token, keySet, secret));
    // Done after unwrapping, so the secret comes from the key set as the token made it, while the
    // header gets the changed id.
    if (owner) std::copy(owner->begin(), owner->end(), keySet.begin() + kKeySetOwnerOffset);
    HeaderPasswordBlock password;
    FillHeaderPassword(secret, password.record());
    ContainerPlan plan = *PlanContainer(1 << 20);
    SystemRandomSource random;
    SecretBuffer area(kHeaderAreaSize);
    // A span of fixed extent does not check its length, so area must hold exactly kHeaderAreaSize
    // bytes.
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    EXPECT_EQ(0, BuildHeaderArea(password, span, keys, plan.volumeSize, plan.volumeSize, random));
    PutKeySetAndDescription(span, keySet, u"Team drive");
    EXPECT_EQ(0, WriteContainerFile(record.path, plan, span, keys, 0x5EC0DE, nullptr));
    record.shortName = u"TEAM";
    record.sizeText = u"1.0 MB";
    record.description = u"Team drive";
    // Drive numbers count from A = 0, so 'A' + 20 gives U.
    record.preferredDriveNumber = record.driveNumber = 20;  // U:
    EXPECT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, true));
    return record;
  }

  // Declared first and so destroyed last, after the members that may still use its files.
  TempDir dir_;
  std::string runDir_, drive_;
  kio::DriverObject driver_{u"\\Driver\\norvane"};
  driver::ControlServer server_;
  std::unique_ptr<TokenSim::SimulatedTokenOnReader> sim_;
};

}  // namespace Norvane::test
