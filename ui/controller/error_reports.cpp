/*
 * Turns error codes and refused token features into message boxes. A code of 0 or
 * kCancelledReportNothing shows nothing, and a refusal that has been shown returns the latter, so
 * passing the result on to ReportError does not open a second box. Both kinds of message first end
 * a busy cursor.
 */
#include "ui/controller/error_reports.h"

#include <wx/utils.h>

#include <array>
#include <utility>

#include "core/token/codec/text.h"
#include "platform/system_messages.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

// Searched before the system's texts, so a wording here replaces the system's for the same code.
constexpr std::array<std::pair<int32_t, std::string_view>, 10> kReasons{{
    {1, "An invalid function was used."},
    {31, "There was a general failure."},
    {32, "The process cannot access the file because it is being used by another process or computer."},
    {50, "The requested action is not supported by the server."},
    {87, "One or more parameters are incorrect."},
    {111, "The file name is too long for Windows."},
    {156, "Encryption access was denied. This could be caused by changes to group access for this vault. Please "
          "try again later."},
    {206, "The filename or extension is too long for Windows."},
    {1460, "The server connection timed out. Please check your connectivity and try again later."},
    {2250, "The network connection no longer exists."},
}};

// The system's texts are looked up into a buffer of this many UTF-16 units.
constexpr size_t kSystemTextUnits = 256;

// Tries the table, then the system's text, then falls back to the number, so the result is never
// empty for want of a known code.
std::string Reason(int32_t code) {
  for (const auto& [known, reason] : kReasons)
    if (known == code) return std::string(reason);
  if (auto text = SystemMessageText(static_cast<uint32_t>(code))) {
    // The length is counted in UTF-16 units, not UTF-8 bytes: 255 units are accepted, 256 are not
    // and lead to the numeric text.
    if (Utf8ToWide(*text).size() < kSystemTextUnits) return std::string(*text);
  }
  return "Failed with error code " + std::to_string(code) + ".";
}

bool Silent(int32_t code) { return code == 0 || static_cast<uint32_t>(code) == kCancelledReportNothing; }

}  // namespace

std::string ErrorReportText(std::string_view operation, int32_t code) {
  if (Silent(code)) return {};
  return "Failed to " + std::string(operation) + ". " + Reason(code);
}

void EndBusyCursorForMessage() {
  // Ends one level, and only if one is on; an unmatched end would push wx's count below zero and
  // spoil the next busy cursor.
  if (wxIsBusy()) wxEndBusyCursor();
}

int32_t NorvaneGui::ReportError(std::string_view operation, int32_t code) {
  if (Silent(code)) return code;
  const std::string text = ErrorReportText(operation, code);
  EndBusyCursorForMessage();
  // Held until the function returns, so wx stays referenced while the box is open.
  WxLibraryReference wx;
  (void)ShowMessageBox(ParentWindow(), wxString::FromUTF8(text), "Operation Failed", BoxButtons::Ok,
                       BoxIcon::Error);
  return code;
}

// Several bits may be refused at once; the order of the table decides which one is explained.
std::string FeatureRefusalText(int32_t refused, std::string_view typeName) {
  constexpr std::array<std::pair<int32_t, std::string_view>, 5> kEndings{{
      {kFeatureClearByMaster, " cannot be cleared by a Master because the feature is disabled in hardware."},
      {kFeatureModifyByOtherMaster,
       " cannot be modified by a non-registered Master because the feature is disabled in hardware."},
      {kFeatureNetworkAuthentication,
       " cannot be used for network authentication because the feature is disabled in hardware."},
      {kFeatureCloudEncryption,
       " cannot be used to encrypt cloud storage because the feature is disabled in hardware."},
      {kFeatureCertificates, " cannot be used with certificates because the feature is disabled in hardware."},
  }};
  // Stays in use when none of the refused bits is in the table.
  std::string_view ending = " cannot perform the requested operation because the feature is disabled in hardware.";
  for (const auto& [bit, text] : kEndings) {
    if ((refused & bit) != 0) {
      ending = text;
      break;
    }
  }
  return "This " + std::string(typeName) + std::string(ending);
}

int32_t CheckTokenFeatures(int32_t disabledFeatures, std::string_view typeName, int32_t required, wxWindow* parent,
                           bool quiet) {
  // With disabled 0x03 and required 0x02, the refused part is 0x02; a disabled feature that is not
  // required does not matter.
  const int32_t refused = disabledFeatures & required;
  if (refused == 0) return 0;
  // A quiet caller gets 50 and can report it in its own way, as the user has seen nothing.
  if (quiet) return static_cast<int32_t>(ERROR_NOT_SUPPORTED);
  EndBusyCursorForMessage();
  (void)ShowMessageBox(parent, wxString::FromUTF8(FeatureRefusalText(refused, typeName)), "Feature Not Supported",
                       BoxButtons::Ok, BoxIcon::Warning);
  return static_cast<int32_t>(kCancelledReportNothing);
}

}  // namespace Norvane
