/*
 * Runs whole client starts against a host that records its calls and answers by named conditions.
 * Each line of start_up.txt gives the arguments, the conditions, the expected calls in order, the
 * exit code and whether the event loop is to run. One more test, outside the table, covers the cap
 * on ending other clients.
 */
#include "client/program/norvane_app.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Empty parts are kept for '|' and dropped for ',', so the table can pass an empty argument:
// "a||b" gives three parts, while "a,,b" gives two. A separator at the very end adds no part.
std::vector<std::string> Split(const std::string& joined, char by) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  std::string part;
  std::istringstream in(joined);
  while (std::getline(in, part, by))
    if (!part.empty() || by == '|') out.push_back(part);
  return out;
}

// Records every call start-up makes, in order.
class RecordingHost : public StartUpHost {
 public:
  // Words from the table that turn an answer away from its default, such as "running" or
  // "prepare-fails".
  std::set<std::string> conditions;
  std::vector<std::string> calls;
  // The number of rounds that still end a client. With 2 the answers are 0, 0, 1, so three
  // Terminate calls are recorded.
  int terminateLeft = 0;

  bool Has(const char* c) const { return conditions.count(c) > 0; }
  void Add(std::string call) { calls.push_back(std::move(call)); }

  void Sleep(int ms) override { Add("Sleep(" + std::to_string(ms) + ")"); }
  void ShowUsageBox(bool asked) override { Add(asked ? "Usage asked" : "Usage"); }
  int InstallDriverService(int retries) override {
    Add("Install(" + std::to_string(retries) + ")");
    return Has("install-fails") ? -1 : 0;
  }
  int RemoveDriverService(int retries) override {
    Add("Remove(" + std::to_string(retries) + ")");
    return 0;
  }
  bool OpenDriver() override {
    Add("OpenDriver");
    return Has("driver");
  }
  bool IsLastLoggedOnUser() override {
    Add("Last");
    return Has("lastuser");
  }
  int TerminateOtherClients() override {
    Add("Terminate");
    return terminateLeft-- > 0 ? 0 : 1;
  }
  int PrepareUninstall() override {
    Add("Prepare");
    return Has("prepare-fails") ? -3 : 0;
  }
  int LockAllDrives(bool unattended, bool dialog) override {
    Add("LockAll(" + std::to_string(unattended) + "," + std::to_string(dialog) + ")");
    return 0;
  }
  int EncryptFiles(const std::vector<std::string>& files) override {
    std::string joined;
    for (auto& f : files) joined += (joined.empty() ? "" : ",") + f;
    Add("Encrypt(" + joined + ")");
    // The jobs answer -1 to make their result visible: it remains as the exit code if the process
    // ends, and gives way to 0 once the main window is made.
    return -1;
  }
  int DecryptFile(const std::string& f) override {
    Add("Decrypt(" + f + ")");
    return -1;
  }
  int LockDrive(const std::string& f, bool unattended) override {
    Add("Lock(" + f + "," + std::to_string(unattended) + ")");
    return -1;
  }
  int UnlockContainerFile(const std::string& f) override {
    Add("Unlock(" + f + ")");
    return Has("unlock100") ? 100 : -1;
  }
  int OpenDriveInExplorer(const std::string& f) override {
    Add("Open(" + f + ")");
    return Has("open100") ? 100 : 0;
  }
  int CreateDriveInEmptyFile(const std::string& f) override {
    // Recorded with its path, which tells it from the bare "Create" of CreateMainWindow.
    Add("Create(" + f + ")");
    return 0;
  }
  void SetProgressTexts(const std::string& caption, const std::string& text) override {
    EXPECT_EQ(caption, kProgressCaption);
    // An unexpected text becomes "?" and so fails the comparison with the table.
    Add(text == kUnlockingText ? "Progress(Unlocking)" : text == kOpeningText ? "Progress(Opening)" : "Progress(?)");
  }
  void StopProgress() override { Add("Stop"); }
  bool SetHibernation(bool off) override {
    Add(off ? "Hibernation(off)" : "Hibernation(on)");
    return !Has("change-fails");
  }
  bool SwitchLockdown(bool on) override {
    Add(on ? "LockdownSwitch(on)" : "LockdownSwitch(off)");
    return !Has("change-fails");
  }
  bool FindRunningClient() override {
    Add("Find");
    return Has("running");
  }
  bool BringRunningClientForward() override {
    Add("Forward");
    return true;
  }
  bool SendToRunningClient(uint32_t message, uint64_t w, uint64_t l) override {
    std::ostringstream s;
    // Written in upper-case hex, so WMU_RELOAD_OPTIONS appears as "Send(806C)".
    s << "Send(" << std::hex << std::uppercase << message << ")";
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(l, 0u);
    Add(s.str());
    return true;
  }
  bool LockdownCheckPasses() override {
    Add("Lockdown");
    return !Has("lockdown-fails");
  }
  bool LockOnTokenRemoval() override {
    Add("Digit3");
    return Has("digit3");
  }
  bool RefreshDriveList(bool& keepsResident) override {
    Add("List");
    keepsResident = Has("resident");
    return !Has("list-fails");
  }
  bool CreateMainWindow() override {
    Add("Create");
    return true;
  }
  void ShowMainWindow() override { Add("Show"); }
  void KeepMainWindowHidden() override { Add("Hidden"); }
};

// Uses a fixed directory instead of the real one, so the expected paths are the same on any
// machine: "a.nrv" becomes "/cwd/a.nrv", and an empty text stays empty.
std::string TestResolver(std::string_view text) {
  if (text.empty()) return {};
  return text.front() == '/' ? std::string(text) : "/cwd/" + std::string(text);
}

TEST(StartUp, Table) {
  for (const auto& line : test::ReadDataFile("start_up.txt")) {
    // Stops the test on a malformed line, because the code below reads all five fields by index.
    ASSERT_EQ(line.fields.size(), 5u) << "line " << line.number;
    SCOPED_TRACE("line " + std::to_string(line.number) + ": " + line.fields[0] + " [" + line.fields[1] + "]");
    RecordingHost host;
    // A "-" in the table stands for no conditions.
    if (line.fields[1] != "-")
      for (auto& c : Split(line.fields[1], ',')) host.conditions.insert(c);
    if (host.Has("terminate2")) host.terminateLeft = 2;

    std::vector<std::string> args = {"norvane"};
    for (auto& a : Split(line.fields[0], '|')) args.push_back(a);
    // Filled after args is complete: the pointers refer to its strings, and a later push_back
    // could move them.
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());

    CNorvaneAdminApp app(host, TestResolver);
    bool loop = app.InitInstance(static_cast<int>(argv.size()), argv.data());

    std::string calls;
    for (auto& c : host.calls) calls += (calls.empty() ? "" : " ") + c;
    EXPECT_EQ(calls, line.fields[2]);
    EXPECT_EQ(app.ExitCode(), std::stoi(line.fields[3]));
    EXPECT_EQ(loop, line.fields[4] == "yes");
  }
}

TEST(StartUp, StopsEndingOtherClientsAfterAThousandRounds) {
  RecordingHost host;
  // More than kMaxTerminateRounds, so the loop has to end by its own cap and not by the host's
  // answer.
  host.terminateLeft = 5000;  // a client that never goes
  const char* argv[] = {"norvane", "/K"};
  CNorvaneAdminApp app(host, TestResolver);
  EXPECT_FALSE(app.InitInstance(2, argv));
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "Terminate"), kMaxTerminateRounds);
}

}  // namespace
}  // namespace Norvane
