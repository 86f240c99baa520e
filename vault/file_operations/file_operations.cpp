/*
 * Copies, moves and deletes lists of files and folders with std::filesystem, asking and reporting
 * through a ShellFileUi. Both entry points count the items first, then pass one Walk with the
 * title and the running count down the recursive helpers. A helper that returns false has met a
 * failure or a cancel, and that false travels up unchanged until the entry point answers kFailed.
 * An item the user chooses to skip is no failure, so the walk goes on after it. Nothing is rolled
 * back: what was done before a stop stays done.
 */
#include "vault/file_operations/file_operations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFailed = 31;

// Skip leaves this item alone and goes on with the next; Stop ends the whole operation.
enum class Step { Go, Skip, Stop };

// What the walk over the items needs: the owner, the title and the counts.
struct Walk {
  ShellFileUi& ui;
  std::string_view title;
  uint64_t done = 0;
  uint64_t total = 0;

  // Counts first, then reports, so the first call shows 1 after the entry point's own 0. False
  // means the user cancelled.
  bool Advance() { return ui.Progress(title, ++done, total); }
  void Fail(std::string_view what, const fs::path& path, const std::error_code& ec) {
    ui.ReportError(title, std::string(what) + " \"" + path.filename().string() + "\": " + ec.message());
  }
};

// The kind of the item itself, links not followed; none when it is absent.
fs::file_status StatusOf(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec);
}

bool IsFolder(const fs::file_status& s) { return s.type() == fs::file_type::directory; }

// A folder counts itself and its contents, so one with two files gives 3. A link counts 1 and is
// not entered, and a missing path also counts 1.
uint64_t CountItems(const fs::path& path) {
  uint64_t n = 1;
  if (!IsFolder(StatusOf(path))) return n;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) n += CountItems(it->path());
  return n;
}

// Removes an item, a folder with its contents; links are removed, never
// followed.
bool RemoveItem(Walk& walk, const fs::path& path, bool counted) {
  std::error_code ec;
  if (IsFolder(StatusOf(path))) {
    std::vector<fs::path> children;
    // The children are collected before any is removed, because changing a folder during its
    // iteration leaves it unspecified which entries still turn up.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) {
      walk.Fail("Cannot delete", path, ec);
      return false;
    }
    for (const fs::path& child : children) {
      if (!RemoveItem(walk, child, counted)) return false;
    }
  }
  // fs::remove answers false without an error code for a path that is already gone, so that case
  // gets a code of its own for the message.
  if (!fs::remove(path, ec) || ec) {
    walk.Fail("Cannot delete", path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    return false;
  }
  // Uncounted removals are those of a replaced target, which is not part of the total, and of a
  // moved source, whose items the copy has already counted.
  return !counted || walk.Advance();
}

// An existing target: replaced only on Yes.
Step ClearTarget(Walk& walk, const fs::path& target) {
  switch (walk.ui.Ask(walk.title, "The destination already has \"" + target.filename().string() + "\". Replace it?")) {
    case ShellFileUi::Answer::Yes: break;
    case ShellFileUi::Answer::No: return Step::Skip;
    case ShellFileUi::Answer::Cancel: return Step::Stop;
  }
  // A folder in the way goes with all its contents. RemoveItem has already reported its failure,
  // so Stop needs no further message.
  return RemoveItem(walk, target, false) ? Step::Go : Step::Stop;
}

// Folders merge without a question; anything else in the way needs a Yes. A target that is a link
// to a folder counts as a link here, so it is asked about and not merged into.
bool CopyItem(Walk& walk, const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::file_status from = StatusOf(source);
  const fs::file_status to = StatusOf(target);
  const bool targetExists = to.type() != fs::file_type::not_found && to.type() != fs::file_type::none;
  if (IsFolder(from)) {
    if (targetExists && !IsFolder(to)) {
      const Step step = ClearTarget(walk, target);
      if (step != Step::Go) return step == Step::Skip ? walk.Advance() : false;
    }
    // The status is read again because ClearTarget may just have removed what stood here.
    if (!IsFolder(StatusOf(target)) && !fs::create_directory(target, ec)) {
      walk.Fail("Cannot copy", source, ec);
      return false;
    }
    if (!walk.Advance()) return false;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) {
      walk.Fail("Cannot copy", source, ec);
      return false;
    }
    for (const fs::path& child : children) {
      if (!CopyItem(walk, child, target / child.filename())) return false;
    }
    return true;
  }
  if (targetExists) {
    const Step step = ClearTarget(walk, target);
    if (step != Step::Go) return step == Step::Skip ? walk.Advance() : false;
  }
  // The link's own text is copied. Both this call and copy_file refuse an existing target, so
  // ClearTarget has to come first.
  if (from.type() == fs::file_type::symlink) {
    fs::copy_symlink(source, target, ec);
  } else if (from.type() == fs::file_type::regular) {
    fs::copy_file(source, target, ec);
  } else {
    ec = std::make_error_code(from.type() == fs::file_type::not_found ? std::errc::no_such_file_or_directory
                                                                     : std::errc::operation_not_supported);
  }
  if (ec) {
    walk.Fail("Cannot copy", source, ec);
    return false;
  }
  return walk.Advance();
}

// Whether target is the source itself or lies inside it.
bool InsideItself(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(source, ec);
  const fs::path b = fs::weakly_canonical(target, ec);
  // Compares whole path components: "/s/tree" holds "/s/tree/sub/tree" but not "/s/tree2". If the
  // source cannot be resolved, its path is empty and also counts as inside, so the operation is
  // refused.
  auto [end, unused] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return end == a.end();
}

bool MoveItem(Walk& walk, const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::file_status to = StatusOf(target);
  if (to.type() != fs::file_type::not_found) {
    if (IsFolder(StatusOf(source)) && IsFolder(to)) {
      // Merged item by item: what the user keeps stays in the source.
      if (!walk.Advance()) return false;
      std::vector<fs::path> children;
      for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
      for (const fs::path& child : children) {
        if (!MoveItem(walk, child, target / child.filename())) return false;
      }
      // fs::remove takes only an empty folder, so whatever was skipped is kept; the error it then
      // gives is ignored.
      fs::remove(source, ec);  // stays when an item was skipped
      return true;
    }
    const Step step = ClearTarget(walk, target);
    if (step != Step::Go) return step == Step::Skip ? walk.Advance() : false;
  }
  // A rename keeps links as they are; across file systems the item is
  // copied and then removed.
  fs::rename(source, target, ec);
  if (!ec) {
    // One rename moves a whole tree, so the count catches up here item by item, counted at the new
    // place. A cancel at this point ends the operation with the item already moved.
    for (uint64_t items = CountItems(target); items != 0; --items) {
      if (!walk.Advance()) return false;
    }
    return true;
  }
  if (ec != std::errc::cross_device_link) {
    walk.Fail("Cannot move", source, ec);
    return false;
  }
  // The target is absent or just cleared, so CopyItem has nothing to ask, and true means that the
  // whole item arrived. Only then is the source removed.
  if (!CopyItem(walk, source, target)) return false;
  Walk quiet{walk.ui, walk.title, walk.done, walk.total};
  return RemoveItem(quiet, source, false);
}

}  // namespace

uint32_t CopyFilesWithProgress(ShellFileUi& owner, const std::vector<std::string>& sources,
                               std::string_view destination, bool move) {
  owner.BringForward();
  Walk walk{owner, kCopyingFilesTitle};
  for (const std::string& s : sources) walk.total += CountItems(fs::path(s).lexically_normal());
  if (!owner.Progress(walk.title, 0, walk.total)) return kFailed;
  const fs::path folder(destination);
  // fs::status follows links, so a link to a folder is accepted as the destination.
  if (!IsFolder(fs::status(folder))) {
    walk.Fail("Cannot copy into", folder, std::make_error_code(std::errc::not_a_directory));
    return kFailed;
  }
  for (const std::string& s : sources) {
    fs::path source = fs::path(s).lexically_normal();
    // A trailing slash leaves an empty file name: "/s/tree/" becomes "/s/tree", which gives the
    // target its name.
    if (!source.has_filename()) source = source.parent_path();
    const fs::path target = folder / source.filename();
    // This also catches an item copied into the folder it already lies in, where ClearTarget would
    // otherwise offer to remove the source itself.
    if (InsideItself(source, target)) {
      walk.Fail(move ? "Cannot move" : "Cannot copy", source, std::make_error_code(std::errc::invalid_argument));
      return kFailed;
    }
    if (!(move ? MoveItem(walk, source, target) : CopyItem(walk, source, target))) return kFailed;
  }
  return ERROR_SUCCESS;
}

uint32_t DeleteFilesWithProgress(ShellFileUi& owner, const std::vector<std::string>& paths) {
  owner.BringForward();
  if (paths.empty()) return ERROR_SUCCESS;
  const std::string question =
      paths.size() == 1
          ? "Are you sure you want to permanently delete \"" + fs::path(paths.front()).filename().string() + "\"?"
          : "Are you sure you want to permanently delete these " + std::to_string(paths.size()) + " items?";
  // No and Cancel are the same here: nothing has been touched yet.
  if (owner.Ask(kDeletingFilesTitle, question) != ShellFileUi::Answer::Yes) return kFailed;
  Walk walk{owner, kDeletingFilesTitle};
  for (const std::string& p : paths) walk.total += CountItems(p);
  if (!owner.Progress(walk.title, 0, walk.total)) return kFailed;
  for (const std::string& p : paths) {
    fs::path path = fs::path(p).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    if (!RemoveItem(walk, path, true)) return kFailed;
  }
  return ERROR_SUCCESS;
}

}  // namespace Norvane
