/*
 * Runs the copy, move and delete calls on real files in a temporary folder, with a scripted user
 * in place of message boxes. Each test checks the answer, and most also check what is left on disk
 * and what the user was shown. The source tree holds links to files outside it, and those files
 * must survive, which shows that links are not followed.
 */
#include "vault/file_operations/file_operations.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

// The user, as a script: answers in order, cancels at progress call N.
class ScriptedUi : public ShellFileUi {
 public:
  std::deque<Answer> answers;
  // Counts from 1 and includes the opening call with 0 done; -1 matches no call.
  int cancelAtProgress = -1;
  std::vector<std::string> questions;
  std::vector<std::string> errors;
  std::vector<std::string> titles;     // of the progress calls
  std::vector<std::string> boxTitles;  // of the questions and errors
  uint64_t lastDone = 0, lastTotal = 0;
  int forwards = 0;

  void BringForward() override { ++forwards; }
  bool Progress(std::string_view title, uint64_t done, uint64_t total) override {
    titles.emplace_back(title);
    lastDone = done;
    lastTotal = total;
    return static_cast<int>(titles.size()) != cancelAtProgress;
  }
  Answer Ask(std::string_view title, std::string_view text) override {
    questions.emplace_back(text);
    boxTitles.emplace_back(title);
    // A question the script did not expect gets Cancel, so the operation stops with 31 instead of
    // going on unnoticed.
    if (answers.empty()) return Answer::Cancel;
    const Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  void ReportError(std::string_view title, std::string_view text) override {
    errors.emplace_back(text);
    boxTitles.emplace_back(title);
  }
};

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
// A missing file reads as an empty string, so comparing with the expected text also proves that
// the file exists.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// src/tree: a file, a folder with a file, a link to a file outside and a
// link to a folder outside.
class FileOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_ / "tree" / "sub");
    fs::create_directories(dst_);
    fs::create_directories(outside_ / "folder");
    Write(outside_ / "target.txt", "keep me");
    Write(outside_ / "folder" / "inner.txt", "keep me too");
    Write(src_ / "tree" / "a.txt", "a");
    Write(src_ / "tree" / "sub" / "b.txt", "b");
    fs::create_symlink(outside_ / "target.txt", src_ / "tree" / "file-link");
    fs::create_symlink(outside_ / "folder", src_ / "tree" / "folder-link");
  }
  // Reading through a link would give the same text as a copied file, so the links are checked by
  // kind and by the path they store.
  void ExpectCopiedTree(const fs::path& tree) {
    EXPECT_EQ(Read(tree / "a.txt"), "a");
    EXPECT_EQ(Read(tree / "sub" / "b.txt"), "b");
    ASSERT_TRUE(fs::is_symlink(tree / "file-link"));
    EXPECT_EQ(fs::read_symlink(tree / "file-link"), outside_ / "target.txt");
    ASSERT_TRUE(fs::is_symlink(tree / "folder-link"));
    EXPECT_EQ(fs::read_symlink(tree / "folder-link"), outside_ / "folder");
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Read(outside_ / "target.txt"), "keep me");
    EXPECT_EQ(Read(outside_ / "folder" / "inner.txt"), "keep me too");
  }

  // Must stay ahead of the paths below, which are initialised from it in declaration order.
  test::TempDir dir_{"norvane-file-ops"};
  fs::path src_ = fs::path(dir_.path()) / "src";
  fs::path dst_ = fs::path(dir_.path()) / "dst";
  fs::path outside_ = fs::path(dir_.path()) / "outside";
  ScriptedUi ui_;
};

TEST_F(FileOperations, CopyKeepsLinksAsLinksAndReportsProgress) {
  // a.txt goes along twice, inside the tree and by itself. The two land in different folders, so
  // no question comes up.
  EXPECT_EQ(CopyFilesWithProgress(ui_, {(src_ / "tree").string(), (src_ / "tree" / "a.txt").string()}, dst_.string(), false), 0u);
  ExpectCopiedTree(dst_ / "tree");
  EXPECT_EQ(Read(dst_ / "a.txt"), "a");
  EXPECT_TRUE(fs::exists(src_ / "tree" / "a.txt"));
  EXPECT_EQ(ui_.forwards, 1);
  ASSERT_FALSE(ui_.titles.empty());
  for (const std::string& t : ui_.titles) EXPECT_EQ(t, "Copying files...");
  EXPECT_EQ(ui_.lastTotal, 7u);  // tree, a.txt, sub, b.txt, two links; a.txt again
  EXPECT_EQ(ui_.lastDone, ui_.lastTotal);
  EXPECT_TRUE(ui_.questions.empty());
  ExpectOutsideUntouched();
}

// Source and destination lie under one temporary folder, so this takes the rename route. The equal
// counts at the end show that the items of a tree moved in one step are still counted singly.
TEST_F(FileOperations, MoveTakesTheTreeAndItsLinksAlong) {
  EXPECT_EQ(CopyFilesWithProgress(ui_, {(src_ / "tree").string()}, dst_.string(), true), 0u);
  ExpectCopiedTree(dst_ / "tree");
  EXPECT_FALSE(fs::exists(src_ / "tree"));
  EXPECT_EQ(ui_.titles.back(), "Copying files...");
  EXPECT_EQ(ui_.lastDone, ui_.lastTotal);
  ExpectOutsideUntouched();
}

TEST_F(FileOperations, ExistingTargetsAreReplacedOnlyOnYes) {
  // Both folders exist already and merge silently, which leaves a.txt and b.txt as the only
  // clashes and gives exactly two questions.
  fs::create_directories(dst_ / "tree" / "sub");
  Write(dst_ / "tree" / "a.txt", "old a");
  Write(dst_ / "tree" / "sub" / "b.txt", "old b");
  ui_.answers = {ShellFileUi::Answer::No, ShellFileUi::Answer::Yes};
  EXPECT_EQ(CopyFilesWithProgress(ui_, {(src_ / "tree").string()}, dst_.string(), true), 0u);
  EXPECT_EQ(ui_.questions.size(), 2u);
  EXPECT_EQ(ui_.boxTitles, std::vector<std::string>(2, "Copying files..."));
  // Which of the two came first follows the folder's order; one kept, one replaced.
  const std::string a = Read(dst_ / "tree" / "a.txt");
  const std::string b = Read(dst_ / "tree" / "sub" / "b.txt");
  // The answers are No and then Yes, so exactly one of the old texts must survive, whichever file
  // was asked about first.
  EXPECT_TRUE((a == "old a" && b == "b") || (a == "a" && b == "old b")) << a << " " << b;
  // The item the user kept stays in the source; the rest moved.
  EXPECT_TRUE(fs::exists(src_ / "tree" / (a == "old a" ? "a.txt" : "sub/b.txt")));
  EXPECT_TRUE(fs::is_symlink(dst_ / "tree" / "file-link"));
}

TEST_F(FileOperations, CancelAnswers31) {
  Write(dst_ / "a.txt", "old");
  ui_.answers = {ShellFileUi::Answer::Cancel};
  EXPECT_EQ(CopyFilesWithProgress(ui_, {(src_ / "tree" / "a.txt").string()}, dst_.string(), false), 31u);
  EXPECT_EQ(Read(dst_ / "a.txt"), "old");

  ScriptedUi progress;
  // Call 1 is the opening 0, call 2 the new tree folder and call 3 its first child, where the copy
  // stops. Three recorded titles prove that nothing was reported after the cancel.
  progress.cancelAtProgress = 3;
  EXPECT_EQ(CopyFilesWithProgress(progress, {(src_ / "tree").string()}, dst_.string(), false), 31u);
  EXPECT_EQ(progress.titles.size(), 3u);

  ScriptedUi deleting;
  deleting.answers = {ShellFileUi::Answer::Yes};
  // Call 2 comes after the first removed item. A folder goes only after its contents, so the tree
  // itself must still be there.
  deleting.cancelAtProgress = 2;
  EXPECT_EQ(DeleteFilesWithProgress(deleting, {(src_ / "tree").string()}), 31u);
  EXPECT_EQ(deleting.titles.size(), 2u);
  EXPECT_TRUE(fs::exists(src_ / "tree"));
}

TEST_F(FileOperations, FailuresAnswer31) {
  EXPECT_EQ(CopyFilesWithProgress(ui_, {(src_ / "missing").string()}, dst_.string(), false), 31u);
  // The target would be src/tree/sub/tree, inside its own source. Without the refusal the copy
  // would walk into the folder it is creating.
  EXPECT_EQ(CopyFilesWithProgress(ui_, {(src_ / "tree").string()}, (src_ / "tree" / "sub").string(), false), 31u);
  EXPECT_EQ(CopyFilesWithProgress(ui_, {(src_ / "tree").string()}, (dst_ / "none").string(), false), 31u);
  // Each of the three calls reports once: a missing source, a destination inside the source and a
  // destination that does not exist.
  EXPECT_EQ(ui_.errors.size(), 3u);
  EXPECT_FALSE(fs::exists(src_ / "tree" / "sub" / "tree"));
}

TEST_F(FileOperations, DeleteAsksAndNeverFollowsLinks) {
  ScriptedUi declined;
  declined.answers = {ShellFileUi::Answer::No};
  // No is answered before anything is removed, and the caller gets the same 31 as for a failure.
  EXPECT_EQ(DeleteFilesWithProgress(declined, {(src_ / "tree").string()}), 31u);
  EXPECT_TRUE(fs::exists(src_ / "tree" / "a.txt"));

  ui_.answers = {ShellFileUi::Answer::Yes};
  EXPECT_EQ(DeleteFilesWithProgress(ui_, {(src_ / "tree").string()}), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(src_ / "tree")));
  ExpectOutsideUntouched();
  ASSERT_EQ(ui_.questions.size(), 1u);
  EXPECT_NE(ui_.questions[0].find("\"tree\""), std::string::npos);
  for (const std::string& t : ui_.titles) EXPECT_EQ(t, "Deleting files...");
  // The single box is the confirming question, so no error was shown.
  EXPECT_EQ(ui_.boxTitles, std::vector<std::string>({"Deleting files..."}));
  EXPECT_EQ(ui_.lastDone, ui_.lastTotal);
  // The tree, a.txt, sub, b.txt and the two links, each link as one item; the file behind
  // folder-link is not counted.
  EXPECT_EQ(ui_.lastTotal, 6u);
}

}  // namespace
}  // namespace Norvane
