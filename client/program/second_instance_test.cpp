// A second client process finds the first through the finder: this test
// plays the running client (its finder, recording what arrives) and starts
// the real program as the second one.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <wx/uiaction.h>

#include "client/program/command_line.h"
#include "client/program/norvane_app.h"
#include "testing/dialog-script/x_display.h"
#include "platform/instance_finder.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"

extern char** environ;

namespace Norvane {
namespace {

class SecondInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/client-second-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    setenv("XDG_SESSION_ID", "second-instance", 1);
    setenv("NORVANE_REGISTRY_ROOT", (folder_ + "/registry").c_str(), 1);
    setenv("NORVANE_PATH_MAP", (folder_ + "/no-map.conf").c_str(), 1);
    setenv("NORVANE_RUN_DIR", (folder_ + "/run").c_str(), 1);  // no driver
  }
  void TearDown() override {
    first_.Unregister();
    std::filesystem::remove_all(folder_);
  }

  // The running client: records the requests, in order.
  void RegisterFirst(std::function<void()> onMessage = nullptr) {
    ASSERT_TRUE(first_.Register(kClientFinderName, kClientWindowTag, std::string(kClientWindowTitle),
                                [this, onMessage](const FinderRequest& r) -> int64_t {
                                  if (onMessage) onMessage();
                                  std::lock_guard lock(mutex_);
                                  received_.push_back(r.kind == FinderRequestKind::BringForward
                                                          ? "forward"
                                                          : "message " + std::to_string(r.message));
                                  return 1;
                                }));
  }

  // Runs the program with these arguments in the test's folder; its exit
  // code. What it writes on stderr goes to `errors` when given; without a
  // display it runs as from a console with none.
  int Run(std::vector<std::string> args, std::string* errors = nullptr, bool display = true) {
    args.insert(args.begin(), NORVANE_CLIENT_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
      if (display || (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "GDK_BACKEND=", 12) != 0))
        envp.push_back(*e);
    envp.push_back(nullptr);
    const std::string errorFile = folder_ + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (errors != nullptr)
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, NORVANE_CLIENT_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 999;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 998;
    if (errors != nullptr) {
      std::ifstream in(errorFile);
      errors->assign(std::istreambuf_iterator<char>(in), {});
    }
    return static_cast<int8_t>(WEXITSTATUS(status));
  }

  std::vector<std::string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::string folder_;
  InstanceFinder first_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

TEST_F(SecondInstance, DoesItsJobThenBringsTheFirstForwardUnlessSilent) {
  RegisterFirst();
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(Received(), std::vector<std::string>{"forward"});
  EXPECT_EQ(Run({"/S"}), 0);
  EXPECT_EQ(Received(), std::vector<std::string>{"forward"}) << "a silent start brings nothing forward";
}

TEST_F(SecondInstance, DriveJobsWithoutTheDriverEndWithMinusOne) {
  RegisterFirst();
  EXPECT_EQ(Run({"/L", "a.nrv"}), kExitDriverNotInstalled);
  EXPECT_EQ(Run({"/E", "a.txt"}), kExitDriverNotInstalled);
  EXPECT_EQ(Run({"/SD", "a.nrv"}), kExitDriverNotInstalled);
  EXPECT_EQ(Run({"/SU", "a.nrv"}), kExitDriverNotInstalled);
  EXPECT_EQ(Run({"/A"}), kExitDriverNotInstalled);
  EXPECT_EQ(Run({"a.nrv"}), kExitDriverNotInstalled);
  EXPECT_TRUE(Received().empty());
}

TEST_F(SecondInstance, WhatCannotBeShownIsSaidOnStderr) {
  // No display: the usage box's text goes to stderr.
  std::string errors;
  EXPECT_EQ(Run({"/X"}, &errors, false), 0);
  EXPECT_NE(errors.find(std::string(kUsageText)), std::string::npos) << errors;
  EXPECT_EQ(errors.find("assert"), std::string::npos) << errors;
  // No daemon: the drive jobs say why they end, and how to start it.
  for (const std::vector<std::string>& job :
       {std::vector<std::string>{"/U", "a.nrv"}, {"/L", "a.nrv"}, {"/A"}}) {
    EXPECT_EQ(Run(job, &errors), kExitDriverNotInstalled) << job[0];
    EXPECT_NE(errors.find("norvaned is not running"), std::string::npos) << job[0] << ": " << errors;
    EXPECT_NE(errors.find("Start it"), std::string::npos) << errors;
  }
  // No display and no client running: the main window cannot open, and the
  // process says so and ends with 2, as a drive job does.
  EXPECT_EQ(Run({}, &errors, false), kExitNoDisplay);
  EXPECT_NE(errors.find("cannot open the display"), std::string::npos) << errors;
}

TEST_F(SecondInstance, OnlyThePrivacySwitchSendsItsMessageAfterChangingHibernation) {
  const std::string sleepFolder = folder_ + "/sleep.conf.d";
  const std::string dropIn = sleepFolder + "/90-norvane-hibernation.conf";
  const std::string settingsFile = folder_ + "/settings.conf";
  std::ofstream(settingsFile) << "power.sleep_config_folder = " << sleepFolder << "\n";
  ::chmod(settingsFile.c_str(), 0600);
  const char* rigSettings = std::getenv("NORVANE_SETTINGS");
  const std::string keptSettings = rigSettings ? rigSettings : "";
  setenv("NORVANE_SETTINGS", settingsFile.c_str(), 1);
  // A missing folder fails the change; the client is told all the same.
  RegisterFirst();
  EXPECT_EQ(Run({"/W", "10"}), kExitElevatedChangeFailed);
  EXPECT_EQ(Received().size(), 1u);

  std::filesystem::create_directory(sleepFolder);
  bool seen = false;
  first_.Unregister();
  RegisterFirst([&] { seen = std::filesystem::exists(dropIn); });  // written by the time the message comes
  EXPECT_EQ(Run({"/W", "10"}), 0);
  EXPECT_TRUE(seen);
  EXPECT_EQ(Run({"/W", "01"}), 0);
  EXPECT_FALSE(seen);
  EXPECT_EQ(Run({"/W", "1"}), 0);  // resolved to a longer path ending in "/1": hibernation on
  EXPECT_EQ(Received().size(), 4u);
  if (keptSettings.empty()) {
    unsetenv("NORVANE_SETTINGS");
  } else {
    setenv("NORVANE_SETTINGS", keptSettings.c_str(), 1);
  }
}

TEST_F(SecondInstance, OneShotSwitchesEndBeforeTheStepWithTheirCodes) {
  RegisterFirst();
  EXPECT_EQ(Run({"/I"}), kExitDriverNotInstalled);  // no driver service to install
  EXPECT_EQ(Run({"/K"}), 0);
  EXPECT_EQ(Run({"/R"}), 0);
  EXPECT_TRUE(Received().empty());
}

TEST_F(SecondInstance, TheRealMainWindowIsFoundAndComesForward) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  std::string program = NORVANE_CLIENT_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  // Xvfb has no tray: the icon's changes go to a file.
  const std::string trayRecord = folder_ + "/tray.txt";
  setenv("NORVANE_TRAY_RECORD", trayRecord.c_str(), 1);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  std::optional<FoundInstance> found;
  for (int i = 0; i < 200 && !found; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = FindInstance(kClientFinderName, kClientWindowTag, kClientWindowTitle);
  }
  ASSERT_TRUE(found) << "the first client registered no finder";
  // A second start finds it and ends at once.
  EXPECT_EQ(Run({}), 0);
  (void)Run({"/W", "00"});  // its exit depends on this machine's sleep folder
  int64_t result = 0;
  EXPECT_TRUE(SendToInstance(*found, kClientWindowTag, kClientWindowTitle,
                             {FinderRequestKind::Message, WMU_RELOAD_OPTIONS, 0, 0}, &result));
  EXPECT_EQ(result, 1);
  ::kill(pid, SIGTERM);  // our own child, by its id: the end of the session
  int status = 0;
  ::waitpid(pid, &status, 0);
  unsetenv("NORVANE_TRAY_RECORD");
  EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal, not by the client";
  std::ifstream tray(trayRecord);
  std::string first;
  std::getline(tray, first);
  EXPECT_EQ(first, "show|All Norvane Secure Drives are locked||");
}

// Xvfb has no tray: Escape (as Close) must not hide the window where the
// user could not find it again; it is minimised (which, with no window
// manager here, leaves it on the screen).
TEST_F(SecondInstance, WithoutATrayClosingTheWindowDoesNotHideIt) {
  testing::XDisplay x;
  ASSERT_TRUE(x);
  const std::string title(kClientWindowTitle);
  std::string program = NORVANE_CLIENT_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  setenv("NORVANE_TRAY_RECORD", (folder_ + "/tray.txt").c_str(), 1);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  unsetenv("NORVANE_TRAY_RECORD");
  const bool shown = x.WaitFor(title, true, std::chrono::seconds(30));
  if (shown) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(x.Focus(title));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wxUIActionSimulator keys;
    keys.Char(WXK_ESCAPE);
    // A hidden window would be gone well within this time.
    EXPECT_FALSE(x.WaitFor(title, false, std::chrono::seconds(3))) << "the window was hidden";
  }
  ::kill(pid, SIGTERM);  // our own child, by its id
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(shown) << "the main window did not show";
}

}  // namespace
}  // namespace Norvane
