/*
 * Brings messages from any thread to a box on the window thread and keeps count of the modal
 * interactions open meanwhile. A worker's text travels as a queued command event, which
 * PostedMessages::Show unpacks and hands back to ExplorerMessageBox. That function holds a
 * BusyScope while its box is open, so the shared state in Busy() is raised and lowered in pairs.
 * OpenWithShell turns its failures into system error codes and passes them to
 * ReportOperationFailure, which uses the same box.
 */
#include "explorer/explorer_messages.h"

#include <sys/stat.h>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/token/codec/text.h"
#include "platform/busy_lock.h"
#include "platform/program_start.h"
#include "platform/url_protocol.h"
#include "platform/win32_errors.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/value_formats.h"
#include "ui/frame/dialog_module.h"
#include "ui/frame/message_box.h"
#include "ui/messages/show_message.h"

namespace Norvane {
namespace {

constexpr size_t kShortenedLength = 17;
// Together with the three dots this makes 17, so the two constants have to change together.
constexpr size_t kShortenedKept = 14;
// The shell's own numbers.
constexpr int kShellOpened = 42;
constexpr int kShellFileNotFound = 2;
constexpr int kShellPathNotFound = 3;
constexpr int kShellAccessDenied = 5;
constexpr int kShellNoAssociation = 31;
// ShellResultToError has no case for 0, so this ends as ERROR_GEN_FAILURE.
constexpr int kShellFailed = 0;

// The busy count and what the window thread keeps beside it.
struct BusyState {
  BusyLock lock;
  // Changed by any thread, under the lock.
  int32_t count = 0;
  // Window thread only.
  int32_t disablingDepth = 0;
  std::unique_ptr<wxWindowDisabler> disabler;
};

BusyState& Busy() {
  static BusyState state;
  return state;
}

// Incremented before use, so the first number is 1; 0 marks a message posted to one window, which
// is not checked for repeats.
std::atomic<int> messageSequence{0};

BoxButtons ButtonsOf(long style) {
  // wxYES_NO is two bits, and both must be set. Cancel is tested before wxNO_DEFAULT, which
  // therefore has no effect on a three-button box.
  if ((style & wxYES_NO) == wxYES_NO) {
    if ((style & wxCANCEL) != 0) return BoxButtons::YesNoCancel;
    return (style & wxNO_DEFAULT) != 0 ? BoxButtons::YesNoDefaultNo : BoxButtons::YesNo;
  }
  return (style & wxCANCEL) != 0 ? BoxButtons::OkCancel : BoxButtons::Ok;
}

BoxIcon IconOf(long style) {
  if ((style & wxICON_ERROR) != 0) return BoxIcon::Error;
  if ((style & wxICON_WARNING) != 0) return BoxIcon::Warning;
  if ((style & wxICON_QUESTION) != 0) return BoxIcon::Question;
  return BoxIcon::Information;
}

int AnswerOf(BoxAnswer answer) {
  switch (answer) {
    case BoxAnswer::Ok: return wxOK;
    case BoxAnswer::Yes: return wxYES;
    case BoxAnswer::No: return wxNO;
    // Whatever is not Ok, Yes or No counts as cancel, so a caller that tests for consent does not
    // go ahead.
    default: return wxCANCEL;
  }
}

// Leaves the busy state when it goes.
class BusyScope {
 public:
  // Enter and leave pass the same flag; otherwise the count and the disabling depth would drift
  // apart.
  BusyScope() { (void)UpdateBusyCount(1, true); }
  ~BusyScope() { (void)UpdateBusyCount(0, true); }
  // A copy would leave a second time for a single enter.
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

}  // namespace

wxCommandEvent MakeMessageCommand(const wxString& text, const wxString& caption, long style, int sequence) {
  wxCommandEvent command(wxEVT_MENU, kExplorerMessageCommand);
  // The receiver splits at the last bar, so the text may contain bars but the caption must not:
  // "a|b" with caption "C" travels as "a|b|C" and comes back whole.
  command.SetString(text + "|" + caption);
  command.SetExtraLong(style);
  command.SetInt(sequence);
  return command;
}

int ExplorerMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
  if (!CNrDialogModule::IsWindowThread()) {
    // The queue takes ownership of the event, hence the heap clone. The 0 returned next is none of
    // the wx answers, so a worker cannot ask a question this way.
    if (parent != nullptr) wxQueueEvent(parent->GetEventHandler(), MakeMessageCommand(text, caption, style, 0).Clone());
    return 0;
  }
  BusyScope busy;
  // The style is compared whole, not by bit: a warning icon combined with wxOK gets the plain box
  // even when its text holds a link.
  if ((style == wxICON_WARNING || style == wxICON_INFORMATION) && text.Contains("<a ")) {
    const uint32_t code = style == wxICON_WARNING ? kCancelledReportNothing : 0;
    ShowMessage(reinterpret_cast<uintptr_t>(parent), text.utf8_string(), code);
    return wxOK;
  }
  return AnswerOf(ShowMessageBox(parent, text, caption, ButtonsOf(style), IconOf(style)));
}

void ExplorerMessageSink(uintptr_t /*userData*/, std::string_view text, uint32_t code) {
  if (text.empty()) return;
  EndBusyCursorForMessage();
  const long style = code != 0 ? wxICON_WARNING : wxICON_INFORMATION;
  // The view need not end in a null, so its length is passed. The copy also lets the text outlive
  // this call, since the lambda below runs later.
  const wxString message = wxString::FromUTF8(text.data(), text.size());
  if (CNrDialogModule::IsWindowThread()) {
    (void)ExplorerMessageBox(message, kExplorerCaption, style, nullptr);
    return;
  }
  if (wxTheApp == nullptr) return;
  // One number for all copies of this message, so that a receiver can tell repeats from new
  // messages.
  const int sequence = ++messageSequence;
  // The window list belongs to the window thread: it is read there.
  wxTheApp->CallAfter([message, style, sequence] {
    wxWindow* top = wxTheApp->GetTopWindow();
    if (top == nullptr) {
      (void)ExplorerMessageBox(message, kExplorerCaption, style, nullptr);
      return;
    }
    for (wxWindow* child : top->GetChildren())
      wxQueueEvent(child->GetEventHandler(), MakeMessageCommand(message, kExplorerCaption, style, sequence).Clone());
  });
}

void PostedMessages::Show(const wxCommandEvent& command, wxWindow* self) {
  const int sequence = command.GetInt();
  if (sequence != 0) {
    if (sequence == lastShown_) return;
    // Noted before the box opens, because a modal box keeps handling events and another copy may
    // arrive while it is up.
    lastShown_ = sequence;
  }
  const wxString whole = command.GetString();
  const wxString text = whole.BeforeLast('|');
  const wxString caption = whole.AfterLast('|');
  (void)ExplorerMessageBox(text, caption, command.GetExtraLong(), self);
}

int32_t UpdateBusyCount(int action, bool disableWindows) {
  BusyState& state = Busy();
  BusyLockGuard hold(state.lock);
  if (action == 1) {
    ++state.count;
  } else if (action == 0 && state.count > 0) {
    --state.count;
  } else {
    // Reads end here, and so does a leave at count 0, before the disabling depth is touched.
    return state.count;
  }
  // Other threads move only the count; depth and disabler belong to the window thread.
  if (disableWindows && CNrDialogModule::IsWindowThread()) {
    if (action == 1) {
      ++state.disablingDepth;
    } else if (state.disablingDepth > 0 && --state.disablingDepth > 0) {
      // A nested modal dialog enabled the windows when it ended: a new
      // disabler takes them again for the one still open.
      state.disabler.reset();
      // The old disabler had to go first. Assigning over it would build the new one and then
      // destroy the old, whose destructor enables the windows again. Enter, enter, leave gets here
      // with depth 1.
      state.disabler = std::make_unique<wxWindowDisabler>();
    } else {
      state.disablingDepth = 0;
      state.disabler.reset();
    }
  }
  return state.count;
}

int32_t ReportOperationFailure(std::string_view operation, int32_t code, wxWindow* parent) {
  // The constant has its top bit set, so the signed code is negative and is cast to compare the
  // same bits.
  if (code == 0 || static_cast<uint32_t>(code) == kCancelledReportNothing) return code;
  EndBusyCursorForMessage();
  (void)ExplorerMessageBox(wxString::FromUTF8(ErrorReportText(operation, code)), "Operation Failed", wxICON_ERROR,
                           parent);
  return code;
}

std::string FormatFileSize(uint64_t bytes) { return WideToUtf8(FormatByteSize(bytes)); }

wxString ShortenForDisplay(const wxString& text) {
  if (text.length() <= kShortenedLength) return text;
  return text.Left(kShortenedKept) + "...";
}

int ShellResultToError(int shellResult) {
  switch (shellResult) {
    case 2:
    case 3:
    case 8: return shellResult;
    // Code 0 makes ReportOperationFailure return without a box.
    case 5: return 0;
    case 11: return static_cast<int>(ERROR_BAD_EXE_FORMAT);
    case 26: return static_cast<int>(ERROR_SHARING_VIOLATION);
    case 27:
    case 31: return static_cast<int>(ERROR_NO_ASSOCIATION);
    case 32: return static_cast<int>(ERROR_DLL_NOT_FOUND);
    // Success numbers would land here too, so the caller must sort them out first.
    default: return static_cast<int>(ERROR_GEN_FAILURE);
  }
}

int OpenWithShell(const std::string& path, wxWindow* window) {
  // Absolute, so that no name is read as an option of the tools.
  std::error_code ignored;
  // With an error code argument a failure does not throw but gives an empty path, which is
  // reported as file not found.
  const std::string file = std::filesystem::absolute(path, ignored).string();
  int result = kShellOpened;
  struct stat st {};
  if (file.empty()) {
    result = kShellFileNotFound;
  } else if (::stat(file.c_str(), &st) != 0) {
    result = errno == ENOENT ? kShellFileNotFound
             : errno == ENOTDIR ? kShellPathNotFound
             : errno == EACCES ? kShellAccessDenied
                               : kShellFailed;
  } else {
    // The desktop has no "Open with" choice to fall back on: a file without
    // a handler for its type is reported as such.
    const std::string type = XdgMimeAnswer({"query", "filetype", file});
    // Two questions in turn: the file's type, then the handler for that type. An empty answer to
    // either means no association.
    if (type.empty() || XdgMimeAnswer({"query", "default", type}).empty()) result = kShellNoAssociation;
    else if (StartDetachedProgram({"xdg-open", file}) != 0) result = kShellFailed;
  }
  if (result > 32) return result;
  const int code = ShellResultToError(result);
  return ReportOperationFailure("open file '" + path + "'", code, window);
}

}  // namespace Norvane
