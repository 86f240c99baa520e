// Pictures of the smart card certificates dialog (with a target holding
// two certificates), its PIV settings and the certificate viewer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <wx/button.h>

#include <functional>
#include <memory>
#include <string>

#include "core/token/card/piv_slots.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/token-sim/rig.h"
#include "ui/frame/certificate_viewer.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/modify_certificates.h"
#include "ui/master_dialogs/piv_admin.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::TokenState;

constexpr char kPin[] = "1357";

// Makes a fresh key and a self-signed certificate for it and returns the DER bytes. The curve name
// in parameter is read for types other than "RSA", so RSA callers may pass null.
std::vector<uint8_t> CertificateDer(const char* name, const char* type, const char* parameter) {
  EVP_PKEY* key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", parameter);
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x2F41);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // 365 * 86400 = 31,536,000 seconds, one year from now.
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Norvane Test"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the names, dates and public key set above.
  X509_sign(cert, key, EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer, which is then copied and given back with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

class CertificateDialogsShots : public MasterDialogsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InsertOperator(test::MasterOfItsOwn(kRoleMaster, 0x00005991, kPin, "Master One"), kPin));
  }
  // Puts the target in reader 1 with slots 0 and 2 filled, so the picture shows a gap between used
  // slots. Call it before the dialog is made.
  void PlugTarget() {
    TokenState user = test::FactoryToken(0x01, 0x5992);
    // Slots need model 2; a model 1 card has none.
    user.profile.model = 2;
    test::SetObject(user, kTagDescription, test::Text("Erin Vale"));
    test::SetObject(user, SlotCertificateTag(0, true), SlotObject(CertificateDer("Erin Vale", "RSA", nullptr)));
    test::SetObject(user, SlotCertificateTag(2, true), SlotObject(CertificateDer("Erin Vale (mail)", "EC", "P-256")));
    Plug(1, std::move(user));
  }
};

TEST_F(CertificateDialogsShots, CertificatesWithTarget) {
  PlugTarget();
  DialogScript script;
  // Queued before ShowModal, which blocks until the dialog ends; the step then runs inside the
  // dialog's loop.
  script.Step([&](wxDialog& d) {
    auto& dialog = dynamic_cast<wxModifyCertificates&>(d);
    dialog.slotList_->SetSelection(0);
    // ChangeValue sets the text without sending a text event.
    dialog.fileName_->ChangeValue("/home/erin/erin-signature.pfx");
    // The dialog is ended from the callback, after the picture, since ending it here would leave
    // nothing to shoot.
    testing::ShootLater(&d, "smart-card-certificates", "target", [&d] { d.EndModal(wxID_CANCEL); });
  });
  wxModifyCertificates dialog(nullptr, &master_);
  dialog.ShowModal();
}

// Nothing is plugged in beside the operator, so the picture shows the dialog waiting for a target.
TEST_F(CertificateDialogsShots, CertificatesWithoutTarget) {
  DialogScript script;
  script.Step([&](wxDialog& d) {
    testing::ShootLater(&d, "smart-card-certificates", "no-target", [&d] { d.EndModal(wxID_CANCEL); });
  });
  wxModifyCertificates dialog(nullptr, &master_);
  dialog.ShowModal();
}

TEST_F(CertificateDialogsShots, PivSettingsCustomKey) {
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& dialog = dynamic_cast<wxPivAdmin&>(d);
    // SetValue sends no radio event, so the dialog's own handler does not run; the fields and the
    // Apply button are therefore enabled by hand below.
    dialog.keyCustom_->SetValue(true);
    dialog.pukSpecify_->SetValue(true);
    for (wxWindow* w : {static_cast<wxWindow*>(dialog.keyCaption_), static_cast<wxWindow*>(dialog.key_.hidden),
                        static_cast<wxWindow*>(dialog.key_.show), static_cast<wxWindow*>(dialog.pukCaption_),
                        static_cast<wxWindow*>(dialog.puk_.hidden), static_cast<wxWindow*>(dialog.puk_.show)})
      w->Enable();
    // Lengths the dialog accepts: 48 hex digits for the key, and 8 for the PUK, which may have 8
    // to 16.
    dialog.key_.hidden->ChangeValue("00112233445566778899AABBCCDDEEFF0011223344556677");
    dialog.puk_.hidden->ChangeValue("0A0B0C0D");
    dialog.applyButton_->Enable();
    testing::ShootLater(&d, "piv-settings", "custom-key", [&d] { d.EndModal(wxID_CANCEL); });
  });
  // No target is plugged in for this picture; the id and the name to show are simply handed in.
  wxPivAdmin dialog(nullptr, &master_, TokenId{0x01, 0, 0, 0x59, 0x92}, "Norvane - Erin Vale");
  dialog.ShowModal();
}

TEST_F(CertificateDialogsShots, PivSettingsOpened) {
  DialogScript script;
  script.Step([&](wxDialog& d) {
    testing::ShootLater(&d, "piv-settings", "opened", [&d] { d.EndModal(wxID_CANCEL); });
  });
  wxPivAdmin dialog(nullptr, &master_, TokenId{0x01, 0, 0, 0x59, 0x92}, "Norvane - Erin Vale");
  dialog.ShowModal();
}

TEST_F(CertificateDialogsShots, CertificateViewer) {
  DialogScript script;
  script.Step([&](wxDialog& d) {
    testing::ShootLater(&d, "certificate-viewer", "rsa", [&d] { d.EndModal(wxID_CANCEL); });
  });
  // ShowCertificate makes and runs its dialog itself, so the step has to be queued before this
  // call.
  EXPECT_TRUE(ShowCertificate(nullptr, CertificateDer("Erin Vale", "RSA", nullptr)));
}

}  // namespace
}  // namespace Norvane
