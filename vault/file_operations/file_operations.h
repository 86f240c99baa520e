// The shell's copy, move and delete of file lists, with progress and the
// shell's questions. Links are copied and moved as links and never followed
// when deleting. Both calls block until done and answer 0, or 31 for any
// failure, refusal or cancel.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

inline constexpr std::string_view kCopyingFilesTitle = "Copying files...";
inline constexpr std::string_view kDeletingFilesTitle = "Deleting files...";

// What the operations show and ask: the owner window's side (message boxes)
// or a script in tests.
class ShellFileUi {
 public:
  enum class Answer { Yes, No, Cancel };
  virtual ~ShellFileUi() = default;
  // Called once before the operation starts.
  virtual void BringForward() {}
  // done of total items under the title; false when the user cancels.
  virtual bool Progress(std::string_view title, uint64_t done, uint64_t total) = 0;
  // A question with Yes, No and Cancel (replace an item, delete for good),
  // under the operation's title.
  virtual Answer Ask(std::string_view title, std::string_view text) = 0;
  // A failure the operation stops on.
  virtual void ReportError(std::string_view title, std::string_view text) = 0;
};

// Copies (or moves) each source into the destination folder under its own
// name. Folders merge into existing folders; an existing file or link is
// replaced only when the user says Yes (No skips the item).
[[nodiscard]] uint32_t CopyFilesWithProgress(ShellFileUi& owner, const std::vector<std::string>& sources,
                                             std::string_view destination, bool move);

// Deletes the paths for good, folders with their contents, after the user
// confirmed it.
[[nodiscard]] uint32_t DeleteFilesWithProgress(ShellFileUi& owner, const std::vector<std::string>& paths);

}  // namespace Norvane
