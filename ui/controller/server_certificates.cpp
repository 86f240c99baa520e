// Certificates in the token's PIV slots: a server's certificate request
// carried out on the controller's token, and the certificate viewer.
#include <wx/utils.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/net/pki_requests.h"
#include "core/token/card/certificates.h"
#include "core/token/card/token_result.h"
#include "platform/win32_errors.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/frame/certificate_viewer.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr int kSlots = 24;
// A slot object of this size or less holds no certificate.
constexpr size_t kEmptySlotObject = 32;
// The first firmware that takes keys other than RSA-1024.
constexpr uint8_t kFirmwareBeyondRsa1024 = 112;
constexpr int32_t kNotAnswered = 31;   // the token or the slot cannot be used
constexpr int32_t kSessionRefused = 5;
constexpr int kIdentity = 0x01;

const int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);

wxString Worded(const char* text) { return wxString::FromUTF8(ApplyTokenWording(text)); }

// The text gets the token wording here but the caption does not: a caption that names the token
// must already have gone through Worded, as "USB security token Not Found" does below.
BoxAnswer Ask(wxWindow* parent, BoxButtons buttons, BoxIcon icon, const wxString& caption, const char* text) {
  EndBusyCursorForMessage();
  return ShowMessageBox(parent, Worded(text), caption, buttons, icon);
}

// Opens the session level of `token` the request runs in and ends it on
// every way out.
class SessionLevel {
 public:
  // open_ starts true even when BeginSession was refused, so EndSession is called in that case
  // too.
  SessionLevel(NrUsbToken& token, int flags) : token_(token), result_(token.BeginSession(flags)) {}
  ~SessionLevel() { End(); }
  SessionLevel(const SessionLevel&) = delete;
  SessionLevel& operator=(const SessionLevel&) = delete;
  TokenResult result() const { return result_; }
  void End() {
    if (open_) (void)token_.EndSession();  // a no-op when BeginSession left nothing open
    open_ = false;
  }

 private:
  NrUsbToken& token_;
  TokenResult result_;
  bool open_ = true;
};

}  // namespace

// Asks its questions first, then tries the request with the token's own management key. Only when
// that session is refused with the PIN alone accepted does it bring in the registered Master and
// run the same request with the Master's token. Declining a question leaves with kDeclined before
// RunPkiRequest is called.
int32_t NorvaneGui::WriteServerCertificate(int32_t kind, int32_t slot, std::string_view requestCode) {
  WxLibraryReference wx;
  wxWindow* parent = ParentWindow();
  NrUsbToken& token = Token();
  TokenInfo info;
  token.GetTokenInfo(info, kInfoCertificates);
  // The range check comes before the slot is used as an index and narrowed to a byte.
  if (!info.connected || slot < 0 || slot >= kSlots) return kNotAnswered;

  if (info.hasPivObjects &&
      Ask(parent, BoxButtons::YesNo, BoxIcon::Warning, "CHUID Already Exists",
          "This USB token has a Card Holder Unique Identifier (CHUID). Writing a certificate will clear the "
          "existing CHUID.\n\nWould you like to continue anyway?") != BoxAnswer::Yes)
    return kDeclined;
  if (info.certificates[static_cast<size_t>(slot)].size() > kEmptySlotObject &&
      Ask(parent, BoxButtons::YesNo, BoxIcon::Warning, "Certificate Already Exists",
          "There is already a certificate in the specified slot on the USB security token. If you continue the "
          "existing certificate will be overwritten. Would you like to continue anyway?") != BoxAnswer::Yes)
    return kDeclined;
  const auto pkiSlot = static_cast<uint8_t>(slot);

  {
    // The enclosing block ends this level before the Master is asked for.
    SessionLevel session(token, kSessionPin | kSessionManagementKey);
    if (session.result() == kTokenOk) {
      // In an optional so it can be ended before the box: Ask ends one busy level itself, and a
      // cursor object still alive would then end another in its destructor.
      std::optional<wxBusyCursor> busy(std::in_place);
      int32_t result = static_cast<int32_t>(RunPkiRequest(token, kind, pkiSlot, requestCode, nullptr));
      busy.reset();
      if (result == static_cast<int32_t>(ERROR_NOT_SUPPORTED) && info.firmwareVersion < kFirmwareBeyondRsa1024) {
        (void)Ask(parent, BoxButtons::Ok, BoxIcon::Warning, "Public Key Type Not Supported",
                  "This version of the USB security token only supports RSA-1024 public keys. The requested "
                  "certificate size cannot be written.");
        // The box has already told the user, and ReportError shows nothing for this code.
        result = kDeclined;
      }
      return result;
    }
    TokenInfo state;
    // Read while the refused level is still in scope. Exactly the PIN flag leads on to the Master;
    // no flag, or further ones, gives 5.
    token.GetTokenInfo(state, 0);
    // The PIN was right but the management key refused: the token's
    // registered Master holds it.
    if (state.authFlags != kSessionPin) return kSessionRefused;
  }

  if (Ask(parent, BoxButtons::OkCancel, BoxIcon::Information, "Registered Master Required",
          "Writing a certificate to the connected USB token will require its registered Master. Please connect "
          "the registered Master in order to continue.") != BoxAnswer::Ok)
    return kDeclined;
  // A controller of its own gives the Master a separate token session, so the target stays bound
  // to this one.
  auto master = std::make_unique<NorvaneGui>();
  master->SetParentWindow(parent);
  // When the target is itself a Master, only a GrandMaster is accepted; for other types either
  // kind will do.
  const auto masterFilter = static_cast<int32_t>(info.type == static_cast<int32_t>(kTokenTypeMaster)
                                                     ? kTokenTypeGrandMaster
                                                     : kTokenTypeMasterOrGrandMaster);
  if (master->EnsureTokenAndPin(kSessionPin, masterFilter, true) != 0) return kDeclined;
  for (;;) {
    TokenInfo present;
    // The target must be present before its registration can be checked; OK looks again, and
    // another answer gives up.
    while (!token.GetTokenInfo(present, kIdentity).connected) {
      if (Ask(parent, BoxButtons::OkCancel, BoxIcon::Information, Worded("USB security token Not Found"),
              "The USB token to be modified can no longer be found. Please connect the original USB token along "
              "with its Master in order to continue.") != BoxAnswer::Ok)
        return kDeclined;
    }
    if (master->Token().GetRegistrationStatus(token) == kTokenOk) break;
    if (Ask(parent, BoxButtons::OkCancel, BoxIcon::Information, "Registered Master Required",
            "The registered Master or GrandMaster for this USB security token cannot be found. Please connect "
            "the registered Master in order to continue.") != BoxAnswer::Ok)
      return kDeclined;
    // EnsureTokenAndPin returns 0 without a prompt while the cached credentials still open a
    // session, so without this Logout the same wrong Master would be taken again and the box would
    // come back.
    master->Token().Logout();
    if (master->EnsureTokenAndPin(kSessionPin, masterFilter, true) != 0) return kDeclined;
  }
  wxBusyCursor busy;
  return static_cast<int32_t>(RunPkiRequest(token, kind, pkiSlot, requestCode, &master->Token()));
}

void NorvaneGui::ViewCertificate(const std::vector<uint8_t>& bytes) {
  WxLibraryReference wx;
  if (bytes.empty() || !wx.Running()) return;
  std::vector<uint8_t> der;
  // Bytes that yield no certificate from an object are handed on unchanged, which covers plain
  // DER.
  if (!ExtractCertificateDer(der, bytes) || der.empty()) der = bytes;
  (void)ShowCertificate(ParentWindow(), der);
}

}  // namespace Norvane
