/*
 * Runs real copies and a delete through MessageBoxFileUi while scripted answers stand in for the
 * user, checking the result, the captions and the files.
 */
#include "vault/file_operations/message_box_file_ui.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

#include <filesystem>
#include <fstream>

#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using testing::DialogScript;

// The user answers the shell's questions in message boxes.
TEST(MessageBoxFileUi, QuestionsGoToMessageBoxes) {
  test::TempDir dir("norvane-file-boxes");
  const fs::path src = fs::path(dir.path()) / "a.txt";
  const fs::path dst = fs::path(dir.path()) / "dst";
  fs::create_directories(dst);
  std::ofstream(src) << "new";
  std::ofstream(dst / "a.txt") << "old";
  MessageBoxFileUi ui(nullptr);

  DialogScript cancel;
  cancel.AnswerBox(wxID_CANCEL);
  // Cancel must leave the old a.txt in place, because the next copy relies on meeting it again.
  EXPECT_EQ(CopyFilesWithProgress(ui, {src.string()}, dst.string(), false), 31u);
  ASSERT_EQ(cancel.Boxes().size(), 1u);
  EXPECT_EQ(cancel.Boxes()[0].caption, "Copying files...");
  EXPECT_NE(cancel.Boxes()[0].text.find("\"a.txt\""), std::string::npos);

  DialogScript replace;
  replace.AnswerBox(wxID_YES);
  EXPECT_EQ(CopyFilesWithProgress(ui, {src.string()}, dst.string(), false), 0u);
  std::ifstream in(dst / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");

  DialogScript confirm;
  confirm.AnswerBox(wxID_YES);
  // The folder still holds a.txt, yet one box is enough: the question is asked per call, not per
  // item.
  EXPECT_EQ(DeleteFilesWithProgress(ui, {dst.string()}), 0u);
  ASSERT_EQ(confirm.Boxes().size(), 1u);
  EXPECT_EQ(confirm.Boxes()[0].caption, "Deleting files...");
  EXPECT_FALSE(fs::exists(dst));

  DialogScript failure;
  failure.AnswerBox();
  // The destination exists, so the one box can only be the error about the missing source.
  EXPECT_EQ(CopyFilesWithProgress(ui, {(fs::path(dir.path()) / "missing").string()}, dir.path(), false), 31u);
  ASSERT_EQ(failure.Boxes().size(), 1u);
  EXPECT_EQ(failure.Boxes()[0].caption, "Copying files...");
}

}  // namespace
}  // namespace Norvane
