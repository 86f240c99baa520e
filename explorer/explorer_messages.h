// How the explorer talks to the user: the message box that any thread may
// call (workers post it to a window, which shows it on the window thread),
// the message sink of its dialog controllers, failure reports, the count
// of modal interactions, and the small texts and the shell opening of files.
#pragma once
#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <string>
#include <string_view>

class wxWindow;

namespace Norvane {

// The cross-thread message command: a menu command with this id, its
// string "text|caption", its extra long the box style, its int 0 (for one
// window) or the sink's sequence number (posted to several windows).
inline constexpr int kExplorerMessageCommand = 2024;
inline constexpr char kExplorerCaption[] = "NorvaneVault Explorer";
// The busy rule's refusal.
inline constexpr char kOperationBusyText[] =
    "This feature is not available because another operation is already in progress. Please let the other "
    "operation finish and try again.";

// Window thread: the answer (wxOK, wxYES, wxNO, wxCANCEL). A warning-only
// or information-only style with "<a " in the text shows the link dialog
// (answer wxOK). Another thread: posted to `parent` (nothing without one),
// 0 at once.
int ExplorerMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent);

// The MessageSink callback: UTF-8 text; code 0 information, else warning.
void ExplorerMessageSink(uintptr_t userData, std::string_view text, uint32_t code);

// Action 1 enters, 0 leaves (never below 0), anything else reads; the count
// after. With disableWindows on the window thread, every top-level window
// stays disabled while the count is entered.
int32_t UpdateBusyCount(int action, bool disableWindows);

// "Failed to <operation>. <reason>" in an "Operation Failed" box over
// `parent`, unless code is 0 or 0x8010006E; returns the code.
int32_t ReportOperationFailure(std::string_view operation, int32_t code, wxWindow* parent);

// Units of 1024, as the list shows sizes.
std::string FormatFileSize(uint64_t bytes);
// At most 17 characters: a longer text becomes its first 14 and "...".
wxString ShortenForDisplay(const wxString& text);

// The shell's answer in its own numbers: above 32 success; 2, 3, 5, 8, 11,
// 26, 27, 31, 32 its failures.
int ShellResultToError(int shellResult);
// Opens the file with the desktop's handler for its type (xdg-open, no
// shell). Above 32 on success; else the code that was reported (0 for
// none): a missing file 2, no handler for its type 1155.
int OpenWithShell(const std::string& path, wxWindow* window);

// The receiving side of the cross-thread message command, for the window
// that handles it: shows the message over `self` unless its sequence
// number is the last one shown.
class PostedMessages {
 public:
  void Show(const wxCommandEvent& command, wxWindow* self);

 private:
  int lastShown_ = 0;
};

// The command as the sink and the box post it.
wxCommandEvent MakeMessageCommand(const wxString& text, const wxString& caption, long style, int sequence);

}  // namespace Norvane
