// The menu's main road as a user takes it: in a file manager that loaded
// the Nautilus extension, "Encrypt with Norvane" on a file starts the real
// client from the install folder (PIN and group dialog answered by keys),
// "Unlock Secure Drive" on the new container unlocks it through `norvaned`
// so that its drive folder lists the file, and once the daemon holds the
// container the menu offers "Lock Secure Drive", which locks it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/program/install_path.h"
#include "client/program/norvane_app.h"
#include "client/program/process_objects.h"
#include "testing/dialog-script/x_display.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/test_containers.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/device_io/control_channel.h"
#include "platform/instance_finder.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "shell_ext/context_menu.h"
#include "shell_ext/test_nautilus_host.h"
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

constexpr std::string_view kReaders[] = {"Norvane Rig 3 00 00"};
constexpr char kPin[] = "2468";
constexpr uint32_t kSerial = 0x44520041;
constexpr char kPromptTitle[] = "Enter Norvane PIN";
constexpr char kNote[] = "Put in through the file manager's menu.\n";

// A process of the test, ended by its id when it outlives the test.
class Child {
 public:
  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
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

// Waits for `done`, answering windows on this display meanwhile.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxYield();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class MenuMainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    ASSERT_TRUE(menu_.loaded());
    ASSERT_FALSE(dir_.path().empty());
    ::chmod(dir_.path().c_str(), 0755);
    home_ = dir_ / "home";
    const std::string xdg = dir_ / "xdg";
    const std::string install = dir_ / "install/";
    fs::create_directories(home_);
    fs::create_directories(xdg);
    fs::create_directories(install);
    ::chmod(xdg.c_str(), 0700);
    // The installed client, where the install folder setting says.
    fs::create_symlink(NORVANE_CLIENT_PROGRAM, install + "norvane");
    std::ofstream(dir_ / "path-map.conf") << "C: = " << home_ << "\n";
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    setenv("XDG_SESSION_ID", "file-menus", 1);
    setenv("NORVANE_PATH_MAP", (dir_ / "path-map.conf").c_str(), 1);
    setenv("NORVANE_RUN_DIR", (dir_ / "run").c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              registry::RegKey::Create(registry::Hive::LocalMachine, kInstallKey, registry::Access::Write, key));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kInstallPathValue, install));
    MakeProcessObjects();
    TheDriverHandle().Close();

    ASSERT_TRUE(daemon_.Start({NORVANED_PROGRAM}));
    for (int i = 0; i < 200 && !fs::exists(control_channel::ControlSocketPath()); ++i)
      std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(control_channel::ControlSocketPath())) << "norvaned did not start";

    sim_ = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, 0), TokenProfile{.serial = kSerial});
    sim_->token().WithState([](TokenState& s) {
      TokenSim::HoldKey(s, test::IdOf(TokenProfile{.serial = kSerial}), KeyModel::RandomKey());
      test::SetReference(s, kRefUserPin, test::Secret(kPin));
      TokenConfig config;
      config.typeCode = 0x01;
      test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
      test::SetObject(s, kTagDescription, test::Text("Menu token"));
    });
    std::string error;
    ASSERT_TRUE(sim_->Insert(&error)) << error;

    // The session's resident client: the menu's starts end at the
    // single-instance step once their job is done.
    ASSERT_TRUE(resident_.Start({NORVANE_CLIENT_PROGRAM}));
    ASSERT_TRUE(WaitUntil([] { return FindInstance(kClientFinderName, kClientWindowTag, kClientWindowTitle).has_value(); },
                          30s))
        << "the resident client registered no finder";
  }

  void TearDown() override {
    TheDriverHandle().Close();
    sim_.reset();
  }

  // Picks the item labelled `label` from the menu of `path`.
  void Pick(const std::string& path, MenuCommand command) {
    const auto items = menu_.ItemsFor({path});
    const std::string label(InfoOf(command).text);
    for (const auto& item : items) {
      if (item.label == label) {
        nautilus_menu_item_activate(item.object);
        return;
      }
    }
    FAIL() << "no \"" << label << "\" for " << path;
  }

  // Types into the window titled `title` once it shows.
  static void TypeInto(const std::string& title, const std::string& text) {
    testing::XDisplay x;
    ASSERT_TRUE(x);
    ASSERT_TRUE(x.WaitFor(title, true, 60s)) << "no window \"" << title << "\"";
    // The window reads the token before its fields take input.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(x.Focus(title));
    std::this_thread::sleep_for(200ms);
    wxUIActionSimulator keys;
    if (!text.empty()) keys.Text(text.c_str());
    keys.Char(WXK_RETURN);
  }

  test::ScratchDir dir_;
  std::string home_;
  Child daemon_, resident_;
  std::unique_ptr<SimulatedTokenOnReader> sim_;
  test::ExtensionMenu menu_{NORVANE_NAUTILUS_EXTENSION};
};

TEST_F(MenuMainRoad, EncryptUnlockAndLockFromTheMenu) {
  const std::string file = home_ + "/Q3 report.txt";
  std::ofstream(file) << kNote;
  ASSERT_EQ(std::vector<std::string>{std::string(InfoOf(MenuCommand::Encrypt).text)},
            test::ExtensionMenu::Labels(menu_.ItemsFor({file})));
  ASSERT_NO_FATAL_FAILURE(Pick(file, MenuCommand::Encrypt));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  ASSERT_NO_FATAL_FAILURE(TypeInto("Create an Encrypted File", ""));
  const std::string container = home_ + "/Q3 report.nrv";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(container); }, 120s)) << "no container from the encrypt item";

  // Not mounted: Decrypt and Unlock.
  const auto decryptAnd = [](MenuCommand c) {
    return std::vector<std::string>{std::string(InfoOf(MenuCommand::Decrypt).text), std::string(InfoOf(c).text)};
  };
  std::vector<std::string> labels;
  ASSERT_TRUE(WaitUntil(
      [&] {
        labels = test::ExtensionMenu::Labels(menu_.ItemsFor({container}));
        return labels == decryptAnd(MenuCommand::Unlock);
      },
      60s))
      << "the encrypt job left the container in use";
  ASSERT_NO_FATAL_FAILURE(Pick(container, MenuCommand::Unlock));
  ASSERT_NO_FATAL_FAILURE(TypeInto(kPromptTitle, kPin));
  int drive = -1;
  ASSERT_TRUE(WaitUntil([&] { return IsContainerMounted(nullptr, container, &drive); }, 90s)) << "not unlocked";
  const std::string folder = LoadPathMap().DriveFolder(char16_t(u'A' + drive)).value_or("");
  ASSERT_FALSE(folder.empty());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Q3 report.txt")) << "the drive folder lists the file";

  // The daemon holds the container now: the menu offers the lock.
  EXPECT_TRUE(ContainerInUse(container));
  ASSERT_EQ(decryptAnd(MenuCommand::Lock), test::ExtensionMenu::Labels(menu_.ItemsFor({container})));
  ASSERT_NO_FATAL_FAILURE(Pick(container, MenuCommand::Lock));
  EXPECT_TRUE(WaitUntil([&] { return !IsContainerMounted(nullptr, container); }, 60s)) << "not locked";
  EXPECT_TRUE(WaitUntil(
      [&] { return test::ExtensionMenu::Labels(menu_.ItemsFor({container})) == decryptAnd(MenuCommand::Unlock); },
      30s));
}

}  // namespace
}  // namespace Norvane
