// The vault items of the file manager's menu on the real road: the vault
// drive mounted against the server simulator in this process, which
// answers the extension's requests through its instance socket as the
// vault process does; the Nautilus extension loaded by a GTK 4 host process
// as the file manager loads it, asked for the items of file-info objects
// over paths on the drive, and its items activated as a click does.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include <algorithm>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/vault/vault_url.h"
#include "platform/instance_finder.h"
#include "platform/vault_host.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/support/as_nobody.h"
#include "testing/support/command_output.h"
#include "ui/links/policy_link.h"
#include "vault/drive/vault_drive.h"
#include "vault/drive/vault_menu.h"
#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

// The mount folder is made once per process, and the instance socket's
// folder with it: one of each for all the tests.
class Folders : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("norvane-vault-menu");
    const std::string data = dir_->path() + "/data", run = dir_->path() + "/run";
    std::filesystem::create_directories(data);
    ::mkdir(run.c_str(), 0700);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_SESSION_ID", "vault-menu-test", 1);
    (void)GetVaultMountFolder();
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test::TempDir> dir_;
};
const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new Folders);

constexpr char kCopyLink[] = "Copy Norvane Link";
constexpr char kResetTiles[] = "Reset tile images";
constexpr char kProperties[] = "Properties";
constexpr uint64_t kWritable = 1, kReadOnly = 3;

class VaultMenuRoad : public test::VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    AddVaults({{kWritable, false}, {kReadOnly, true}});
    {
      std::lock_guard lock(sim_.Items().mutex);
      sim_.Items().vaults[{}] = {
          // Numbered as the server numbers vaults: the item code's value.
          testing::SimVaultEntry{.number = (uint64_t{1} << 40) + kWritable, .detail = "", .name = "Plans", .text = "",
                                 .value = 0, .kind = 2, .shared = false}};
    }
    WriteVaultServerEntry(Server(), "1");
    VaultLibraryOptions options = Options(VaultHostRole::kDrive);
    options.drive = drive_;  // the real drive, not the fixture's recorder
    InitVaultLibrary(std::move(options));
    VaultState().sessions->opener = [this](VaultSession& s, NorvaneGui&, const VaultUrl& url) {
      return OpenOnSim(s.fs, url);
    };
    {
      ControllerGuard guard;
      ASSERT_EQ(AcquireController(guard, 0, nullptr), 0u);
      ASSERT_EQ(OpenOnSim(*guard.controller->gui, ParseVaultUrl("nrv://" + Server())), 0u);
    }
    const std::optional<uint32_t> mounted = drive_->WaitMounted(35000);
    ASSERT_TRUE(mounted.has_value());
    ASSERT_EQ(*mounted, 0u);
    host_ = VaultState().drive.mountedPath + "/127.0.0.1";
    for (const uint64_t code : {kWritable, kReadOnly}) {
      VaultSessionGuard guard;
      ASSERT_EQ(AcquireVaultSession(guard, ParseVaultUrl(VaultLink(code)), 0), 0u);
    }
    // As norvane-vaultd answers the extension; Properties waits here for
    // the window thread.
    ASSERT_TRUE(finder_.Register(std::string(kVaultHostProgram), kVaultHostTag, std::string(kVaultHostProgram), nullptr,
                                 [this](uint32_t request, const std::string& text, std::string& reply) {
                                   return HandleVaultMenuRequest(request, text, reply, [this](std::function<void()> call) {
                                     std::lock_guard hold(postedMutex_);
                                     posted_.push_back(std::move(call));
                                   });
                                 }));
  }
  void TearDown() override { finder_.Unregister(); }

  std::string V(uint64_t code, const std::string& path = "") { return host_ + "/" + Vault(code) + path; }

  // The file manager's host: the vault items it was offered, and what it
  // printed after activating `label`.
  struct HostRun {
    std::vector<std::string> items;
    std::vector<std::string> after;
  };
  HostRun Host(const std::string& kind, const std::string& path, const std::string& label = "") {
    HostRun run;
    std::string command = std::string("'") + NORVANE_NAUTILUS_HOST + "' '" + NORVANE_NAUTILUS_EXTENSION + "' " + kind +
                          " '" + path + "'";
    if (!label.empty()) command += " '" + label + "'";
    for (const std::string& line : test::CommandOutputLines(command + " 2>/dev/null")) {
      if (line.rfind("item: ", 0) == 0) {
        const std::string label = line.substr(6);
        if (label == kCopyLink || label == kResetTiles || label == kProperties) run.items.push_back(label);
      } else {
        run.after.push_back(line);
      }
    }
    return run;
  }

  // Runs what the requests handed to the window thread.
  void RunPosted() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard hold(postedMutex_);
      calls.swap(posted_);
    }
    for (auto& call : calls) call();
  }

  std::shared_ptr<VaultDrive> drive_ = std::make_shared<VaultDrive>();
  std::string host_;
  InstanceFinder finder_;
  std::mutex postedMutex_;
  std::deque<std::function<void()>> posted_;
};

using Items = std::vector<std::string>;

TEST_F(VaultMenuRoad, EachPlaceOnTheDriveIsOfferedItsVaultItems) {
  ASSERT_EQ(::mkdir(V(kWritable, "/docs").c_str(), 0755), 0);
  std::ofstream(V(kWritable, "/docs/a.txt")) << "a";
  {
    std::lock_guard lock(sim_.VaultFiles().mutex);
    sim_.VaultFiles().vaults[kReadOnly].files["ro.txt"].bytes = {1, 2};
  }
  const std::string local = dir_.path() + "/local.txt";
  std::ofstream(local) << "local";
  struct Case {
    std::string what, kind, path;
    Items items;
  };
  const Case cases[] = {
      {"a file", "items", V(kWritable, "/docs/a.txt"), {kCopyLink}},
      {"a folder", "items", V(kWritable, "/docs"), {kCopyLink}},
      {"a writable folder's background", "background", V(kWritable, "/docs"), {kCopyLink, kResetTiles}},
      {"a writable vault's background", "background", V(kWritable), {kCopyLink, kResetTiles}},
      {"a read-only vault's background", "background", V(kReadOnly), {kCopyLink}},
      {"a read-only vault's file", "items", V(kReadOnly, "/ro.txt"), {kCopyLink}},
      {"an open vault's folder", "items", V(kWritable), {kCopyLink, kProperties}},
      {"a read-only vault's folder", "items", V(kReadOnly), {kCopyLink, kProperties}},
      {"the server's folder", "items", host_, {}},
      {"the server's background", "background", host_, {}},
      {"the server's list file", "items", host_ + "/ROOT", {}},
      {"a file off the drive", "items", local, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Host(c.kind, c.path).items, c.items) << c.what;
  // A path that leaves the drive by its names is none of the drive's (the
  // file manager hands none such; the tile file would be deleted there).
  const std::string mount = VaultState().drive.mountedPath;
  ::mkdir((mount.substr(0, mount.rfind('/')) + "/outside").c_str(), 0755);
  const std::string out = V(kWritable, "/docs/../../../../outside");
  ASSERT_EQ(::access(out.c_str(), F_OK), 0);
  EXPECT_EQ(ComposeVaultMenu(true, {out}), VaultMenu{});
  EXPECT_EQ(ComposeVaultMenu(true, {V(kWritable, "/docs")}).commands,
            (std::vector<VaultMenuCommand>{VaultMenuCommand::CopyLink, VaultMenuCommand::ResetTiles}));
}

TEST_F(VaultMenuRoad, CopyLinkPutsTheItemsVaultLinkOnTheClipboard) {
  for (const std::string name : {"plain.txt", "50% #1 ä.txt"}) {
    SCOPED_TRACE(name);
    std::ofstream(V(kWritable, "/" + name)) << "x";
    std::string url;
    ASSERT_EQ(DriveLinkOf(V(kWritable, "/" + name).substr(VaultState().drive.mountedPath.size()), url), 0u);
    const HostRun run = Host("items", V(kWritable, "/" + name), kCopyLink);
    EXPECT_EQ(run.after, Items{"clipboard: " + PolicyLinkText(ParseVaultUrl(url), true)});
  }
  EXPECT_EQ(Host("items", V(kWritable, "/plain.txt"), kCopyLink).after,
            Items{"clipboard: nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/" + Vault(kWritable) + "/plain.txt"});
}

TEST_F(VaultMenuRoad, ResetTileImagesDeletesTheFoldersTileFileThroughTheDrive) {
  {
    std::lock_guard lock(sim_.VaultFiles().mutex);
    sim_.VaultFiles().vaults[kWritable].files[std::string(kTileImagesName)].bytes = {0xFF, 0xD8};
  }
  const HostRun run = Host("background", V(kWritable), kResetTiles);
  EXPECT_EQ(run.items, (Items{kCopyLink, kResetTiles}));
  EXPECT_EQ(sim_.VaultFiles().FileBytes(kWritable, std::string(kTileImagesName)), std::nullopt);
}

// The texts of a window's text fields, its children's too.
void CollectTexts(wxWindow* window, std::vector<std::string>& texts) {
  if (auto* text = dynamic_cast<wxTextCtrl*>(window)) texts.push_back(text->GetValue().utf8_string());
  for (wxWindow* child : window->GetChildren()) CollectTexts(child, texts);
}

TEST_F(VaultMenuRoad, PropertiesShowsTheVaultDialogInTheVaultProcess) {
  {
    std::lock_guard lock(sim_.Vaults().mutex);
    sim_.Vaults().label = "Plans";
    sim_.Vaults().description = "Drawings of the new hall";
    sim_.Vaults().capacity = 10ull << 30;
    sim_.Vaults().freeSpace = 4ull << 30;
    sim_.Vaults().identifier = kWritable;
  }
  std::string title;
  std::vector<std::string> texts;
  testing::DialogScript script;
  script.Step([&](wxDialog& dialog) {
    title = dialog.GetTitle().utf8_string();
    CollectTexts(&dialog, texts);
    testing::ShootLater(&dialog, "vault_menu", "properties", [&dialog] { dialog.EndModal(wxID_CANCEL); });
  });
  {
    // The controller's session on the vault, as a sign-in into it leaves it.
    ControllerGuard guard;
    ASSERT_EQ(AcquireController(guard, 0, nullptr), 0u);
    ASSERT_EQ(OpenOnSim(*guard.controller->gui, ParseVaultUrl(VaultLink(kWritable, ""))), 0u);
  }
  EXPECT_EQ(Host("items", V(kWritable), kProperties).items, (Items{kCopyLink, kProperties}));
  RunPosted();
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(title, "File Share Properties");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Plans"), texts.end());
}

// The socket is the user's own: another user's process neither gets a
// menu nor hands Properties over.
TEST_F(VaultMenuRoad, AnotherUsersProcessCannotReachTheVaultProcess) {
  const std::string folder = V(kWritable);
  const FoundInstance socket{FinderSocketPath(kVaultHostProgram)};
  const std::string name(kVaultHostProgram);
  const auto reached = test::AsUser(test::kOtherUser, [&] {
    std::string reply;
    return std::vector<uint32_t>{
        AskVaultMenu(false, {folder}).has_value(), AskVaultProperties(folder).has_value(),
        SendTextToInstance(socket, kVaultHostTag, name, uint32_t(VaultHostRequest::Properties), folder, 1000, nullptr,
                           &reply)};
  });
  EXPECT_EQ(reached, (std::vector<uint32_t>{0, 0, 0}));
  std::lock_guard hold(postedMutex_);
  EXPECT_TRUE(posted_.empty());
  // This user's own request is answered.
  EXPECT_EQ(AskVaultMenu(false, {folder}), (VaultMenu{{VaultMenuCommand::CopyLink, VaultMenuCommand::Properties},
                                                      PolicyLinkText(ParseVaultUrl(VaultLink(kWritable, "")), true),
                                                      ""}));
}

}  // namespace
}  // namespace Norvane
