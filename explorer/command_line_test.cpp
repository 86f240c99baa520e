/*
 * Tests the parser with cases from a data file, then the wiping of PIN values, the choice of
 * remote-management mode and the layout of the usage text. The parser writes into its arguments,
 * so the tests give it a writable copy built by Argv and can inspect that memory afterwards.
 */
#include "explorer/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// argv as the system hands it over: writable strings one after another.
struct Argv {
  // Offsets are collected first and turned into pointers only when block is complete, because
  // growing the vector may move its storage. For "x" and "--pin=2468" the offsets are 0 and 2.
  explicit Argv(const std::vector<std::string>& args) {
    std::vector<size_t> starts;
    for (const auto& a : args) {
      starts.push_back(block.size());
      block.insert(block.end(), a.begin(), a.end());
      block.push_back('\0');
    }
    for (size_t s : starts) argv.push_back(block.data() + s);
    argv.push_back(nullptr);
  }
  // Leaves out the closing null pointer, which argv carries as it does in main.
  int argc() const { return static_cast<int>(argv.size()) - 1; }
  std::vector<char> block;
  // These point into block, so a copied Argv would still refer to the original's memory.
  std::vector<char*> argv;
};

TEST(ExplorerCommandLine, CasesFromTheTable) {
  for (const auto& line : test::ReadDataFile("command_lines.txt")) {
    SCOPED_TRACE("command_lines.txt:" + std::to_string(line.number));
    const auto& f = line.fields;
    // Fields 0 to 3 hold the expected error flag, PIN, flag letters and link, with "-" for none;
    // the arguments start at field 4, and there may be none.
    ASSERT_GE(f.size(), 4u);
    std::vector<std::string> args{"norvane-vault-explorer"};
    args.insert(args.end(), f.begin() + 4, f.end());
    Argv argv(args);
    const ExplorerOptions o = ParseExplorerCommandLine(argv.argc(), argv.argv.data());
    EXPECT_EQ(o.usageError, f[0] == "1");
    // After a usage error the remaining options are not compared.
    if (f[0] == "1") continue;
    EXPECT_EQ(std::string(o.pin.view()), f[1] == "-" ? "" : f[1]);
    const std::string flags = f[2] == "-" ? "" : f[2];
    EXPECT_EQ(o.remoteManage, flags.find('r') != std::string::npos);
    EXPECT_EQ(o.manageAny, flags.find('m') != std::string::npos);
    EXPECT_EQ(o.download, flags.find('d') != std::string::npos);
    EXPECT_EQ(o.upload, flags.find('u') != std::string::npos);
    EXPECT_EQ(o.urlGiven, f[3] != "-");
    EXPECT_EQ(o.serverUrl, f[3] == "-" ? "" : f[3]);
  }
}

// The PIN leaves the command line's memory (what /proc/<pid>/cmdline
// shows), the option's name and every other argument stay, and so it is
// after a usage error too.
TEST(ExplorerCommandLine, PinValuesAreWipedFromTheArguments) {
  // The first list is accepted and carries two PINs; the second fails at "--bad", before either
  // PIN is reached.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"x", "--pin=2468", "nrv://h/", "--pin=1357"},
        std::vector<std::string>{"x", "--bad", "--pin=2468", "--pin=1357"}}) {
    Argv argv(args);
    const ExplorerOptions o = ParseExplorerCommandLine(argv.argc(), argv.argv.data());
    // Built from the whole block, embedded NULs included, so the search does not stop at the first
    // terminator.
    const std::string whole(argv.block.begin(), argv.block.end());
    EXPECT_EQ(whole.find("2468"), std::string::npos);
    EXPECT_EQ(whole.find("1357"), std::string::npos);
    // Six characters are the length of "--pin=". The comparison ends at the first NUL, so it
    // passes only if the value's first byte is wiped and the name is intact; "--bad" is shorter
    // and is compared whole.
    EXPECT_STREQ(argv.argv[1], args[1].substr(0, 6).c_str());
    EXPECT_EQ(std::string(argv.argv[2]), args[2].starts_with("--pin=") ? "--pin=" : args[2]);
    EXPECT_EQ(argv.block.size(), whole.size());
    if (!o.usageError) {
      // The later of the two PINs replaces the earlier one.
      EXPECT_EQ(o.pin.view(), "1357");
    } else {
      EXPECT_TRUE(o.pin.empty()) << "no PIN is kept for a command line that is refused";
    }
  }
}

TEST(ExplorerCommandLine, ManageAnyWinsOverRemoteManage) {
  struct Case {
    bool remote, any;
    int mode, flag;
  };
  // All four combinations of the two flags.
  for (const Case c : {Case{false, false, 0, 0}, Case{true, false, 1, 1}, Case{false, true, 2, 0},
                       Case{true, true, 2, 0}}) {
    ExplorerOptions o;
    o.remoteManage = c.remote;
    o.manageAny = c.any;
    const RemoteManagementMode m = RemoteManagementModeOf(o);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(m.flag, c.flag);
  }
}

TEST(ExplorerCommandLine, UsageTextPadsTheOptionColumnTo20) {
  const std::string usage(kExplorerUsage);
  for (const char* option : {"  --pin=USER_PIN", "  --remote-manage", "  --manage-any", "  --download", "  --upload"}) {
    // The leading newline ties the match to the start of a line, so at + 1 is the line's first
    // column.
    const size_t at = usage.find(std::string("\n") + option);
    ASSERT_NE(at, std::string::npos) << option;
    // The first non-space after the option is where its description starts: "  --remote-manage"
    // takes 17 columns and three spaces bring it to 20.
    const size_t text = usage.find_first_not_of(' ', at + 1 + std::strlen(option));
    EXPECT_EQ(text - (at + 1), 20u) << option;
  }
}

}  // namespace
}  // namespace Norvane
