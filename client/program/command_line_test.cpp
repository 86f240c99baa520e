/*
 * Runs each row of command_lines.txt through CMyCommandLineInfo and compares the outcome with the
 * row's other fields, then checks the usage text by itself. A row holds the arguments, the
 * validity, the switch letters and the files, with arguments and files joined by '|' and cut apart
 * by Split. TestResolver puts relative names under a fixed folder, so the resolved paths do not
 * depend on where the test runs.
 */
#include "client/program/command_line.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// The loop runs one step past the end so that the last piece is cut too: a|b gives a at index 1
// and b at index 3. Empty pieces are kept, but an empty string gives no pieces at all.
std::vector<std::string> Split(const std::string& joined) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  size_t start = 0;
  for (size_t i = 0; i <= joined.size(); ++i) {
    if (i == joined.size() || joined[i] == '|') {
      out.push_back(joined.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// An empty argument resolves to nothing, which makes the command line invalid.
std::string TestResolver(std::string_view text) {
  if (text.empty()) return {};
  if (text.front() == '/' || (text.size() > 1 && text[1] == ':')) return std::string(text);
  return "/cwd/" + std::string(text);
}

std::string FlagsOf(const CMyCommandLineInfo& c) {
  std::string out;
  const std::pair<char, bool> flags[] = {
      {'E', c.encrypt}, {'D', c.decrypt}, {'M', c.letterM}, {'N', c.letterN}, {'L', c.lock},
      {'U', c.unlock},  {'A', c.lockAll}, {'S', c.silent},  {'I', c.installDriver},
      {'R', c.removeDriver}, {'C', c.clearSecuredFolders}, {'W', c.privacySettings},
      {'K', c.stopOtherClients}, {'P', c.pause}};
  for (auto [letter, set] : flags)
    if (set) out += letter;
  return out.empty() ? "-" : out;
}

// FlagsOf lists letters in table order, so both sides are sorted and a row may name its switches
// in any order.
std::string Sorted(std::string s) {
  std::sort(s.begin(), s.end());
  return s;
}

TEST(CommandLine, Table) {
  for (const auto& line : test::ReadDataFile("command_lines.txt")) {
    ASSERT_EQ(line.fields.size(), 4u) << "line " << line.number;
    std::vector<std::string> args = {"norvane"};
    for (auto& a : Split(line.fields[0])) args.push_back(a);
    if (line.fields[0].empty()) args.resize(1);
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    CMyCommandLineInfo info(TestResolver);
    // This also asks the real file system whether an argument exists, and one that does is a file,
    // not a switch.
    info.ParseCommandLine(static_cast<int>(argv.size()), argv.data());

    SCOPED_TRACE("line " + std::to_string(line.number) + ": " + line.fields[0]);
    EXPECT_EQ(info.valid, line.fields[1] == "yes");
    EXPECT_EQ(info.helpAsked, line.fields[1] == "help");
    EXPECT_EQ(Sorted(FlagsOf(info)), Sorted(line.fields[2]));
    std::vector<std::string> files = line.fields[3] == "-" ? std::vector<std::string>{} : Split(line.fields[3]);
    EXPECT_EQ(info.files, files);
    EXPECT_EQ(info.firstFile, files.empty() ? "" : files.front());
  }
}

TEST(CommandLine, UsageTextIsTheListedLines) {
  // Eleven lines, each ended by a newline; K, P, W, M and N are not listed.
  EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 11);
  EXPECT_NE(kUsageText.find("/A \t\tLock all Secure Drives\n"), std::string_view::npos);
  for (const char* unlisted : {"/K", "/P", "/W", "/M", "/N"})
    EXPECT_EQ(kUsageText.find(unlisted), std::string_view::npos) << unlisted;
  // Asked for, the same table under a heading that complains of nothing.
  EXPECT_EQ(UsageText(false), kUsageText);
  EXPECT_TRUE(UsageText(true).starts_with(kUsageHeading));
  EXPECT_TRUE(UsageText(true).ends_with(kUsageText.substr(kUsageText.find('\n') + 1)));
}

}  // namespace
}  // namespace Norvane
