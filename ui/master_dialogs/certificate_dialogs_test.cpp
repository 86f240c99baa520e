// The smart card certificates dialog and the PIV settings dialog on
// simulated tokens in the in-process readers: a Master operator in reader
// 0, targets beside it. In-process readers report no reader changes, so
// the tests run a dialog's refresh themselves where its poll would.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <wx/button.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/card/piv_slots.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/piv_keys.h"
#include "testing/token-sim/rig.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/frame/certificate_viewer.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/modify_certificates.h"
#include "ui/master_dialogs/piv_admin.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using testing::ShownBox;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

constexpr char kPin[] = "1357";
constexpr char kPassword[] = "pfx-Pa55";
constexpr uint8_t kRoleUser = 0x01;
constexpr uint8_t kModelWithSlots = 2;  // model 1 cards have no slots
constexpr uint8_t kInsChangeReference = 0x24;
constexpr uint8_t kRefUnblock = 0x81;
constexpr uint8_t kRefManagement = 0x9B;

// Turns a C free function into a deleter type without state, so the smart pointers below release
// OpenSSL objects even when an assertion leaves a test early. unique_ptr does not call it for
// null.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;

// EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t; a plain unsigned would be
// passed at the wrong width.
KeyPtr RsaKey(unsigned bits) { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits})); }
KeyPtr EcKey(const char* curve) { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

// A self-signed certificate valid for one day. The name becomes the CN, which the slot list and
// the viewer show. Signing is last because it covers the fields set before it; the key stays the
// caller's.
CertPtr Certificate(EVP_PKEY* key, const char* name) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x59);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

std::vector<uint8_t> Der(X509* cert) {
  // Null asks i2d_X509 to allocate the buffer; the bytes are copied out before it is freed.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// A user token with PIV slots (24 from firmware 112).
TokenState SlotToken(uint32_t serial, uint8_t firmware = 114) {
  TokenState s = test::FactoryToken(kRoleUser, serial, firmware);
  s.profile.model = kModelWithSlots;
  return s;
}
// The object's tag depends on the firmware as well as on the slot, so the state's firmware must be
// final before a slot is filled.
void FillSlot(TokenState& s, uint8_t slot, const test::Bytes& object) {
  test::SetObject(s, SlotCertificateTag(slot, s.profile.firmware >= kFirmwareExtendedSlots), object);
}

// Reads the slot from the simulated card itself and not from what a dialog shows. A missing object
// and an empty one both give an empty result, so a test of a removal need not tell them apart.
test::Bytes SlotOn(SimulatedTokenOnReader& sim, uint8_t slot) {
  return sim.token().WithState([&](TokenState& s) {
    auto it = s.values.find("do." + test::HexNumber(SlotCertificateTag(slot, s.profile.firmware >= 112), 6));
    return it == s.values.end() ? test::Bytes{} : it->second;
  });
}

std::vector<std::string> Items(wxItemContainerImmutable& list) {
  std::vector<std::string> out;
  for (unsigned int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetString(i).utf8_string());
  return out;
}

// Setting a radio button in code sends no event, so the event a user's click would cause is sent
// by hand; without it the dialog would not enable or disable its fields.
void Choose(wxRadioButton* radio) {
  radio->SetValue(true);
  wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
  event.SetEventObject(radio);
  radio->GetEventHandler()->ProcessEvent(event);
}

// Holds the operator in reader 0, a scratch folder for PFX files, and the helpers that plug in
// targets and run the dialog under a script. The PIV settings tests build on it too.
class CertificateDialogsTest : public MasterDialogsFixture {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("norvane-pfx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // firmware_ is read here, so a derived fixture has to change it in its constructor; a change
    // made in a test body comes too late for the operator.
    ASSERT_NO_FATAL_FAILURE(
        InsertOperator(test::MasterOfItsOwn(kRoleMaster, 0x00005901, kPin, "Master One", firmware_), kPin));
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw when a file cannot be removed, so cleaning up
    // cannot fail a test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // A token the operator registered, then changed by `after` (a token
  // with a description, a CHUID or certificates is not registered).
  SimulatedTokenOnReader& Registered(size_t reader, TokenState state,
                                     const std::function<void(TokenState&)>& after = {}) {
    // Registers through the real programming call of the operator, so the target carries the
    // registration the dialogs look for. The returned reference is to the simulated token, for
    // changing its state or unplugging it later.
    SimulatedTokenOnReader& sim = Plug(reader, std::move(state));
    NrUsbToken target;
    EXPECT_EQ(target.SelectToken(test::IdOf(sim.token().Profile())), kTokenOk);
    ProgramTokenRequest request;
    request.operation = kProgramRegister;
    EXPECT_EQ(master_.ProgramToken(request, target), kTokenOk);
    if (after) sim.token().WithState(after);
    // Forgets the commands of the registration, so tests that count writes see only those that
    // follow.
    sim.token().ClearLog();
    return sim;
  }
  // A PFX file of the key (none: the certificate alone) and its certificate.
  std::string Pfx(const std::string& name, EVP_PKEY* key, X509* cert, const char* password = kPassword) {
    // A null key leaves a file with the certificate alone. The zeros ask OpenSSL for its default
    // ciphers and iteration counts.
    PKCS12* p12 = PKCS12_create(password, "slot key", key, cert, nullptr, 0, 0, 0, 0, 0);
    EXPECT_NE(p12, nullptr);
    const std::string path = (dir_ / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
    return path;
  }
  // Runs the certificates dialog with `step` inside its loop; then come
  // the boxes and windows `then` expects.
  int Run(std::function<void(wxModifyCertificates&)> step, DialogScript& script,
          const std::function<void(DialogScript&)>& then = {}) {
    // The step is moved into the script and runs once ShowModal has started the loop. Boxes that a
    // click opens are modal as well, so the click returns after the script has answered them.
    script.Step([step = std::move(step)](wxDialog& d) {
      step(dynamic_cast<wxModifyCertificates&>(d));
      // A step may already have ended the dialog; ending it a second time would be an error in wx.
      if (d.IsModal()) d.EndModal(kEndCancel);
    });
    // Called after the step is queued, because the script works in order and the boxes open from
    // within that step.
    if (then) then(script);
    wxModifyCertificates dialog(nullptr, &master_);
    return dialog.ShowModal();
  }
  // One answer for each box, in the order the boxes appear. The list is kept inside the returned
  // function, so it outlives this call.
  static std::function<void(DialogScript&)> Answers(std::vector<int> answers) {
    return [answers = std::move(answers)](DialogScript& s) {
      for (int a : answers) s.AnswerBox(a);
    };
  }

  // The operator's firmware, not the target's; targets get theirs from SlotToken.
  uint8_t firmware_ = 114;
  std::filesystem::path dir_;
};

// --- The slot lists -------------------------------------------------------------

TEST_F(CertificateDialogsTest, SlotListsFollowTheTargetsSlots) {
  // One dialog sees four targets in turn: a partly filled card, a full one, one of old firmware
  // and one without slots. Each is unplugged before the next, so the dialog has a single
  // candidate.
  KeyPtr key = RsaKey(2048);
  const test::Bytes alice = SlotObject(Der(Certificate(key.get(), "Alice").get()));
  TokenState two = SlotToken(0x5910);
  FillSlot(two, 0, alice);
  FillSlot(two, 2, {0x70, 0x03, 0x01, 0x02, 0x03});  // no certificate in it
  TokenState all = SlotToken(0x5911);
  // With 24 of 24 slots in use there is no empty slot to preselect, so the choice falls back to
  // index 0 and Import has to ask before it overwrites.
  for (uint8_t slot = 0; slot < 24; ++slot) FillSlot(all, slot, alice);
  TokenState old = SlotToken(0x5912, 111);
  TokenState none = SlotToken(0x5913);
  none.profile.model = 1;

  DialogScript script;
  Run([&](wxModifyCertificates& d) {
    EXPECT_EQ(d.GetTitle(), "Manage Built-in Smart Card");
    EXPECT_EQ(d.tokenStatus_->GetLabel(), "Please connect a Norvane...");
    EXPECT_FALSE(d.importButton_->IsEnabled());

    SimulatedTokenOnReader& first = Plug(1, std::move(two));
    // Stands in for the dialog's poll; without this call the newly plugged token would go
    // unnoticed.
    d.RefreshTokenState();
    // Slots 0 and 2 are filled, shown as 1 and 3. Data that cannot be read as a certificate still
    // counts as a slot in use, so it can be selected and removed.
    EXPECT_EQ(Items(*d.slotList_), (std::vector<std::string>{" 1. Alice - RSA-2048", " 3. Unexpected certificate data"}));
    ASSERT_EQ(d.slotChoice_->GetCount(), 24u);
    // Index 0 is in use, so index 1, shown as slot 2, is the first free one.
    EXPECT_EQ(d.slotChoice_->GetSelection(), 1) << "the first empty slot";
    EXPECT_EQ(d.slotChoice_->GetString(23), "24. Empty slot");
    EXPECT_TRUE(d.viewButton_->IsEnabled() && d.removeButton_->IsEnabled() && d.importButton_->IsEnabled());
    EXPECT_EQ(d.registrationStatus_->GetLabel(), "Not yet registered");
    Unplug(first);
    d.RefreshTokenState();
    EXPECT_TRUE(d.slotList_->IsEmpty());
    EXPECT_TRUE(d.slotChoice_->IsEmpty());
    EXPECT_EQ(d.registrationStatus_->GetLabel(), "None");
    EXPECT_FALSE(d.viewButton_->IsEnabled());

    SimulatedTokenOnReader& full = Plug(1, std::move(all));
    d.RefreshTokenState();
    EXPECT_EQ(d.slotList_->GetCount(), 24u);
    EXPECT_EQ(d.slotChoice_->GetSelection(), 0);
    // Slot 1 is selected and in use, so this opens the one box of the test. The script answers it
    // with OK, and the click then returns.
    Click(d.importButton_);  // "Certificate Slot in Use"
    Unplug(full);

    SimulatedTokenOnReader& older = Plug(1, std::move(old));
    d.RefreshTokenState();
    // Firmware 111 is below the limit for the extended slots, so four are offered and not 24.
    EXPECT_EQ(Items(*d.slotChoice_),
              (std::vector<std::string>{" 1. Empty slot", " 2. Empty slot", " 3. Empty slot", " 4. Empty slot"}));
    Unplug(older);

    Plug(1, std::move(none));
    d.RefreshTokenState();
    EXPECT_TRUE(d.slotChoice_->IsEmpty());
    EXPECT_FALSE(d.importButton_->IsEnabled() || d.viewButton_->IsEnabled() || d.removeButton_->IsEnabled());
  }, script, Answers({wxID_OK}));
  // Exactly one box also shows that the changes of target and the refreshes raised none.
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Certificate Slot in Use");
}

TEST_F(CertificateDialogsTest, ViewShowsTheSelectedSlotsCertificate) {
  KeyPtr key = EcKey("P-256");
  TokenState state = SlotToken(0x5920);
  // Slot 4 is the only one filled. The list holds used slots only, so it stands at list index 0;
  // list index and slot number differ.
  FillSlot(state, 4, SlotObject(Der(Certificate(key.get(), "Viewed").get())));
  Plug(1, std::move(state));
  DialogScript script;
  Run([&](wxModifyCertificates& d) {
    // Nothing is selected yet, so this first click brings the message box and no viewer.
    Click(d.viewButton_);
    ASSERT_EQ(d.slotList_->GetCount(), 1u);
    d.slotList_->SetSelection(0);
    Click(d.viewButton_);
  }, script, [](DialogScript& s) {
    s.AnswerBox();  // View without a selection
    // The viewer is a modal dialog opened by the second click. The step has to end it, or that
    // click would not return.
    s.Step([](wxDialog& v) {
      auto& shown = dynamic_cast<CertificateViewer&>(v);
      EXPECT_EQ(shown.Fields().subject, "CN=Viewed");
      EXPECT_EQ(shown.Fields().keyType, "EC P-256");
      v.EndModal(wxID_CANCEL);
    });
  });
  // Done shows that the viewer really opened; had the second click done nothing, its step would
  // still be waiting.
  EXPECT_TRUE(script.Done());
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "No Certificate Slot Selected");
  EXPECT_EQ(script.Boxes()[0].text,
            "You must select a slot from the list to view its certificate. If the certificate slot list is empty "
            "there are no certificates on the Norvane.");
}

// --- Removal --------------------------------------------------------------------

TEST_F(CertificateDialogsTest, RemoveAsksAndEmptiesTheSlotOfTheSameTarget) {
  KeyPtr key = RsaKey(1024);
  const test::Bytes cert = SlotObject(Der(Certificate(key.get(), "Gone").get()));
  // The card data is added after registration, in the callback. Slots 1 and 6 are filled so that
  // the test can see one emptied and the other left alone.
  SimulatedTokenOnReader& target = Registered(2, SlotToken(0x5930), [&](TokenState& s) {
    FillSlot(s, 1, cert);
    FillSlot(s, 6, cert);
    test::SetObject(s, kTagChuid, {0x3E, 0x02, 0xAB, 0xCD});
  });
  // It sits in reader 1 and has the lower serial number, so a dialog that simply took the first
  // candidate at each refresh would switch to it.
  TokenState other = SlotToken(0x592F);  // eligible too, and first in list order
  FillSlot(other, 0, cert);

  DialogScript script;
  Run([&](wxModifyCertificates& d) {
    Plug(1, std::move(other));
    d.RefreshTokenState();  // the target is still there: kept
    EXPECT_EQ(d.registrationStatus_->GetLabel(), "Currently registered (Master One)");
    ASSERT_EQ(d.slotList_->GetCount(), 2u);
    // List index 1 is slot index 6, the second used slot, and is shown as 7.
    d.slotList_->SetSelection(1);  // slot 7
    // The clicks need one, two and two answers: No at the first question; Yes, then No at the
    // CHUID question; Yes to both. That makes five boxes, and only the third click removes
    // anything.
    for (int i = 0; i < 3; ++i) Click(d.removeButton_);
    EXPECT_TRUE(SlotOn(target, 6).empty());
    EXPECT_EQ(SlotOn(target, 1), cert);
    // The list was read again after the removal and still shows the chosen target, not the other
    // card with its certificate in slot 0.
    EXPECT_EQ(Items(*d.slotList_), (std::vector<std::string>{" 2. Gone - RSA-1024"})) << "the same target, read again";
  }, script, Answers({wxID_NO,                 // Removing Certificate: No
                      wxID_YES, wxID_NO,       // CHUID Exists: No
                      wxID_YES, wxID_YES}));   // removed
  // Box 0 belongs to the first click and boxes 1 and 2 to the second, so index 2 is the first
  // CHUID question.
  ASSERT_EQ(script.Boxes().size(), 5u);
  EXPECT_EQ(script.Boxes()[0].caption, "Removing Certificate");
  EXPECT_EQ(script.Boxes()[2].caption, "CHUID Exists");
  EXPECT_EQ(script.Boxes()[2].text,
            "This Norvane has a Card Holder Unique Identifier (CHUID). Removing a certificate will clear the existing "
            "CHUID.\n\nWould you like to continue anyway?");
}

TEST_F(CertificateDialogsTest, RemoveRefusesAnUnregisteredOrGoneTargetAndReportsAFailure) {
  KeyPtr key = RsaKey(1024);
  const test::Bytes cert = SlotObject(Der(Certificate(key.get(), "Kept").get()));
  TokenState state = SlotToken(0x5940);
  FillSlot(state, 0, cert);
  // Plugged in before the dialog is made, so the dialog finds it when it opens and no refresh is
  // needed. It was not registered, yet its certificate is listed.
  SimulatedTokenOnReader& stranger = Plug(1, std::move(state));
  DialogScript script;
  Run([&](wxModifyCertificates& d) {
    d.slotList_->SetSelection(0);
    Click(d.removeButton_);
    // No refresh follows, so the list and the selection still show the token that is gone. The
    // click must therefore find out for itself that the token cannot be reached.
    Unplug(stranger);
    Click(d.removeButton_);

    SimulatedTokenOnReader& target =
        Registered(1, SlotToken(0x5941), [&](TokenState& s) { FillSlot(s, 0, cert); });
    d.RefreshTokenState();
    // The refresh fills the list anew for the other token, so a slot has to be selected again.
    d.slotList_->SetSelection(0);
    // Its registration taken away behind the dialog's back.
    target.token().WithState([](TokenState& s) { test::SetObject(s, kTagTokenConfig, EncodeTokenConfig({})); });
    // The dialog still goes by the registration it read at the refresh, so it passes its own check
    // and the card's refusal comes as a failed write. That is why the last box is the failure
    // message and not the missing Master.
    Click(d.removeButton_);
    EXPECT_EQ(SlotOn(target, 0), cert);
    EXPECT_EQ(d.slotList_->GetCount(), 1u) << "no refresh after a failure";
  }, script, Answers({wxID_YES, wxID_OK,     // not registered
                      wxID_YES, wxID_OK,     // gone
                      wxID_YES, wxID_OK}));  // the write fails
  // Each of the three removals asks first and then reports, so the reports are at the odd indexes
  // 1, 3 and 5.
  ASSERT_EQ(script.Boxes().size(), 6u);
  EXPECT_EQ(script.Boxes()[1].caption, "Missing Registered Master");
  EXPECT_EQ(script.Boxes()[1].text,
            "This Norvane is not registered to the connected Master. The registered Master, or GrandMaster, is "
            "required in order to remove a certificate.");
  EXPECT_EQ(script.Boxes()[3].caption, "Norvane Not Found");
  EXPECT_EQ(script.Boxes()[5].caption, "Removing Certificate Failed");
  EXPECT_EQ(script.Boxes()[5].text,
            "There was an error while removing the public key pair. If this problem persists, try using a different "
            "USB port or hub to connect the Norvane.");
}

// --- Import ---------------------------------------------------------------------

TEST_F(CertificateDialogsTest, ImportsEachSupportedKeyAndRefusesTheOthers) {
  // The target starts with its slots empty, so the first file goes to slot 0 and each later one to
  // the next free slot.
  SimulatedTokenOnReader& target = Registered(1, SlotToken(0x5950));
  KeyPtr rsa1024 = RsaKey(1024), rsa2048 = RsaKey(2048), p256 = EcKey("P-256"), p384 = EcKey("P-384"),
         rsa4096 = RsaKey(4096);
  // What one file should leave behind: the list line is made from the name and key type, and the
  // card is asked for the algorithm.
  struct Good {
    std::string file;
    const char* name;
    const char* keyType;
    uint8_t algorithm;  // of the key the slot then holds
  };
  std::vector<Good> good;
  for (auto [key, name, type, algorithm] : {std::tuple{rsa1024.get(), "rsa1024", "RSA-1024", 0x06},
                                            std::tuple{rsa2048.get(), "rsa2048", "RSA-2048", 0x07},
                                            std::tuple{p256.get(), "p256", "ECC P256", 0x11},
                                            std::tuple{p384.get(), "p384", "ECC P384", 0x14}})
    good.push_back({Pfx(std::string(name) + ".pfx", key, Certificate(key, name).get()), name, type,
                    static_cast<uint8_t>(algorithm)});
  // The RSA-4096 certificate serves two refusals: with its key the type is unsupported, and
  // without it the file has no private key.
  CertPtr big = Certificate(rsa4096.get(), "big");
  const std::string tooBig = Pfx("rsa4096.pfx", rsa4096.get(), big.get());
  const std::string noKey = Pfx("nokey.p12", nullptr, big.get());

  DialogScript script;
  Run([&](wxModifyCertificates& d) {
    // The file's index is also its slot index, because each import moves the choice on to the next
    // empty slot. The order of the files therefore matters.
    for (size_t i = 0; i < good.size(); ++i) {
      SCOPED_TRACE(good[i].file);
      d.fileName_->SetValue(good[i].file);
      d.password_->SetValue(kPassword);
      // One of the four imports goes through the Enter key, so both ways into the import are
      // covered without another key.
      if (i == 1) {
        // Enter in the password field imports as the button does.
        wxCommandEvent enter(wxEVT_TEXT_ENTER, d.password_->GetId());
        enter.SetEventObject(d.password_);
        d.password_->GetEventHandler()->ProcessEvent(enter);
      } else {
        Click(d.importButton_);
      }
      // The password must not stay in the field after an import.
      EXPECT_TRUE(d.password_->GetValue().empty());
      EXPECT_FALSE(SlotOn(target, static_cast<uint8_t>(i)).empty());
      // A filled certificate object alone would not prove that the private key was written, so the
      // simulated card is asked for the key in the same slot.
      EXPECT_EQ(target.token().WithState([&](TokenState& st) {
        return TokenSim::PivKeyAlgorithm(st, SlotKeyReference(static_cast<uint8_t>(i), true));
      }), good[i].algorithm) << "the key pair is in the slot";
      ASSERT_EQ(d.slotList_->GetCount(), i + 1);
      // "%2d" pads the number to two places: the first line reads " 1. rsa1024 - RSA-1024".
      EXPECT_EQ(d.slotList_->GetString(static_cast<unsigned>(i)),
                wxString::Format("%2d. %s - %s", int(i) + 1, good[i].name, good[i].keyType));
      EXPECT_EQ(d.slotChoice_->GetSelection(), int(i) + 1) << "the next empty slot";
    }
    // Taken after the good imports and before the refusals; the comparison below then shows that a
    // refusal comes before any further command of this kind.
    const size_t writes = TokenSim::Commands(target, 0x24).size();
    // The order here is the order of boxes 4 to 8: key too large, wrong password, no private key,
    // file missing, no file name.
    for (auto [file, password] : {std::pair{tooBig, kPassword}, std::pair{good[0].file, "wrong"},
                                  std::pair{noKey, kPassword}, std::pair{(dir_ / "missing.pfx").string(), kPassword},
                                  std::pair{std::string(), kPassword}}) {
      d.fileName_->SetValue(file);
      d.password_->SetValue(password);
      Click(d.importButton_);
    }
    EXPECT_EQ(TokenSim::Commands(target, 0x24).size(), writes) << "nothing more written";
  }, script, Answers(std::vector<int>(good.size() + 5, wxID_OK)));  // four imports, five refusals
  // Four completed imports and five refusals, one box each; index 4 is the first refusal.
  ASSERT_EQ(script.Boxes().size(), 9u);
  EXPECT_EQ(script.Boxes()[0].caption, "Import Complete");
  EXPECT_EQ(script.Boxes()[0].text, "The certificate and private key were successfully written to the Norvane.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  EXPECT_EQ(script.Boxes()[4].caption, "Unsupported Key Type");
  EXPECT_EQ(script.Boxes()[4].text,
            "The private key type is not supported, or the key is in an unsupported format. The following key types "
            "are supported by this software: RSA-1024, RSA-2048, ECC P256, and ECC P384.");
  EXPECT_EQ(script.Boxes()[5].caption, "Password Incorrect");
  EXPECT_EQ(script.Boxes()[6].caption, "No Private Key with Certificate");
  EXPECT_EQ(script.Boxes()[6].icon, wxICON_ERROR);
  EXPECT_EQ(script.Boxes()[7].caption, "Invalid PFX File");
  EXPECT_EQ(script.Boxes()[8].caption, "No PFX File Specified");
}

TEST_F(CertificateDialogsTest, OldFirmwareTakesOnlyRsa1024AndBrowseFillsTheName) {
  // Firmware 111 limits both the number of slots and the key types, so an RSA-2048 file that newer
  // cards accept is refused here.
  Registered(1, SlotToken(0x5960, 111));
  KeyPtr key = RsaKey(2048);
  const std::string file = Pfx("rsa2048.pfx", key.get(), Certificate(key.get(), "wide").get());
  DialogScript script;
  Run([&](wxModifyCertificates& d) {
    EXPECT_EQ(d.slotChoice_->GetCount(), 4u);
    // The script answers the file picker with the path made above. This comes before the box in
    // the queue, since the import is clicked later.
    Click(d.browseButton_);
    EXPECT_EQ(d.fileName_->GetValue().utf8_string(), file);
    d.password_->SetValue(kPassword);
    Click(d.importButton_);
  }, script, [&](DialogScript& s) { s.AnswerFile(file).AnswerBox(); });
  ASSERT_EQ(script.FilePickers(), (std::vector<std::string>{"Choose a certificate file to import"}));
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text,
            "The private key type is not supported. Only RSA-1024 keys are supported by this Norvane hardware "
            "version.");
}

TEST_F(CertificateDialogsTest, PivSettingsPauseTheRefreshAndAGoneOperatorEndsWith5007) {
  SimulatedTokenOnReader& target = Registered(1, SlotToken(0x5970));
  DialogScript script;
  // Two dialogs are nested: this step runs in the outer one, and its click on the PIV button
  // blocks until the second step has ended the inner one.
  script.Step([&](wxDialog& d) {
    auto& dialog = dynamic_cast<wxModifyCertificates&>(d);
    Click(dialog.pivButton_);
    // The target was unplugged while the refresh was paused. The outer dialog must notice that
    // once the inner one closes, without a further refresh from the test.
    EXPECT_EQ(dialog.registrationStatus_->GetLabel(), "None") << "caught up after";
    std::string error;
    // Takes the operator's own token away; the next refresh finds it gone and ends the dialog.
    ASSERT_TRUE(operator_->Remove(&error)) << error;
    dialog.RefreshTokenState();
    // Events have to be pumped until the dialog is no longer modal. Without the wait the step
    // could return too early to show that the refresh ended it.
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return !d.IsModal(); }));
  });
  script.Step([&](wxDialog& d) {
    auto& parent = dynamic_cast<wxModifyCertificates&>(*d.GetParent());
    EXPECT_EQ(d.GetTitle(), "PIV Card Management Settings");
    EXPECT_EQ(parent.BusyCount(), 1);
    Unplug(target);
    // This refresh must do nothing while the inner dialog is open. The label checked next still
    // shows the old registration, although the target is already unplugged.
    parent.RefreshTokenState();
    EXPECT_NE(parent.registrationStatus_->GetLabel(), "None") << "paused";
    d.EndModal(kEndCancel);
  });
  wxModifyCertificates dialog(nullptr, &master_);
  // The result tells the caller that the operator went away, as opposed to the user closing the
  // dialog.
  EXPECT_EQ(dialog.ShowModal(), kEndReopen);
}

// A Master of firmware 113 takes only user tokens as target.
class OlderMasterTest : public CertificateDialogsTest {
 protected:
  // googletest constructs the fixture before it calls SetUp, so the operator is already made with
  // firmware 113.
  OlderMasterTest() { firmware_ = 113; }
};

TEST_F(OlderMasterTest, TakesOnlyUserTokens) {
  Plug(1, test::MasterOfItsOwn(kRoleMaster, 0x5990, kPin, "Other Master"));
  DialogScript script;
  Run([&](wxModifyCertificates& d) {
    EXPECT_EQ(d.tokenStatus_->GetLabel(), "Please connect a Norvane...") << "another Master is no target";
    // The user token goes in beside the other Master, which stays in its reader. The refresh has
    // to pass over the Master and settle on this one.
    Plug(2, SlotToken(0x5991));
    d.RefreshTokenState();
    EXPECT_EQ(d.slotChoice_->GetCount(), 24u);
  }, script);
}

// --- PIV settings ---------------------------------------------------------------

class PivSettingsTest : public CertificateDialogsTest {
 protected:
  // Runs the settings for `target` (null: none) with `step` in its loop.
  void RunSettings(SimulatedTokenOnReader* target, std::function<void(wxPivAdmin&)> step, DialogScript& script,
                   int boxes = 0) {
    // Works as Run does for the certificates dialog: the step is queued first and the boxes it
    // opens after it.
    script.Step([step = std::move(step)](wxDialog& d) {
      step(dynamic_cast<wxPivAdmin&>(d));
      if (d.IsModal()) d.EndModal(kEndCancel);
    });
    for (int i = 0; i < boxes; ++i) script.AnswerBox();
    // A default id stands for "no target". Otherwise the id is taken from the simulated token,
    // which still has it after being unplugged.
    const TokenId id = target ? test::IdOf(target->token().Profile()) : TokenId{};
    wxPivAdmin dialog(nullptr, &master_, id, "Norvane - Pat Doe");
    dialog.ShowModal();
  }
  // Lists the key references written since the log was last cleared, in order and with repeats.
  // Both keys are changed by the same instruction, so P2 tells them apart; other references are
  // left out.
  static std::vector<int> KeysWritten(SimulatedTokenOnReader& sim) {
    std::vector<int> out;
    for (const TokenSim::CommandRecord& r : TokenSim::Commands(sim, kInsChangeReference))
      if (r.command.p2 == kRefUnblock || r.command.p2 == kRefManagement) out.push_back(r.command.p2);
    return out;
  }
  // Types into whichever of the field's two controls is showing and clicks Apply. Apply normally
  // answers with a box, so the script needs one answer for each call.
  static std::string TypeKey(wxPivAdmin& d, HexSecretField& field, const std::string& text) {
    field.Visible()->SetValue(text);
    Click(d.applyButton_);
    return text;
  }
};

TEST_F(PivSettingsTest, OpensUnchangedAndNamesTheParentsTarget) {
  DialogScript script;
  // Without a target the name handed in is not used, and the dialog shows the prompt instead.
  RunSettings(nullptr, [](wxPivAdmin& d) {
    EXPECT_EQ(d.targetName_->GetLabel(), "Please connect a Norvane...");
  }, script);
  SimulatedTokenOnReader& target = Registered(1, SlotToken(0x5980));
  RunSettings(&target, [](wxPivAdmin& d) {
    EXPECT_EQ(d.targetName_->GetLabel(), "Norvane - Pat Doe");
    EXPECT_TRUE(d.keyUnchanged_->GetValue());
    EXPECT_TRUE(d.pukUnchanged_->GetValue());
    // With both choices at "unchanged" there is nothing to write, so Apply is off; choosing a
    // custom key turns it on.
    EXPECT_FALSE(d.applyButton_->IsEnabled());
    EXPECT_FALSE(d.key_.hidden->IsEnabled() || d.puk_.hidden->IsEnabled());
    Choose(d.keyCustom_);
    EXPECT_TRUE(d.applyButton_->IsEnabled());
    EXPECT_TRUE(d.key_.hidden->IsEnabled() && d.key_.show->IsEnabled());
    d.key_.hidden->SetValue("00112233");
    // Ticking the box in code sends no event, so the event is sent by hand below to make the
    // dialog swap its two text controls.
    d.key_.show->SetValue(true);
    wxCommandEvent show(wxEVT_CHECKBOX, d.key_.show->GetId());
    show.SetEventObject(d.key_.show);
    d.key_.show->GetEventHandler()->ProcessEvent(show);
    EXPECT_TRUE(d.key_.shown->IsShown());
    EXPECT_EQ(d.key_.shown->GetValue(), "00112233");
    // The text moves from the hidden control to the visible one, so the secret is not held in
    // both.
    EXPECT_TRUE(d.key_.hidden->GetValue().empty()) << "one copy only";
    Choose(d.keyUnchanged_);
    EXPECT_FALSE(d.applyButton_->IsEnabled());
  }, script);
}

TEST_F(PivSettingsTest, ValidationMessagesWriteNothing) {
  SimulatedTokenOnReader& target = Registered(1, SlotToken(0x5981));
  DialogScript script;
  RunSettings(&target, [&](wxPivAdmin& d) {
    Choose(d.keyCustom_);
    // 47 digits are one short of the 48 needed. The next try has 48 but ends in "G", so it fails
    // on its value; an empty field counts as a wrong length.
    TypeKey(d, d.key_, std::string(47, 'a'));
    TypeKey(d, d.key_, std::string(47, 'a') + "G");
    TypeKey(d, d.key_, "");
    // The key goes back to "unchanged", so that the messages that follow can come only from the
    // PUK.
    Choose(d.keyUnchanged_);
    Choose(d.pukSpecify_);
    // Seven digits are too few, 17 too many, and nine are in range but odd. Eight with an "x" pass
    // the length check and fail on the value.
    TypeKey(d, d.puk_, "1234567");
    TypeKey(d, d.puk_, "12345678901234567");
    TypeKey(d, d.puk_, "123456789");
    TypeKey(d, d.puk_, "1234567x");
  }, script, 7);
  std::vector<std::string> captions;
  for (const ShownBox& b : script.Boxes()) captions.push_back(b.caption);
  // The length is checked before the characters, so each bad input brings one message, seven in
  // all.
  EXPECT_EQ(captions, (std::vector<std::string>{"Invalid Key Length", "Invalid Key Value", "Invalid Key Length",
                                                "Invalid PUK Length", "Invalid PUK Length", "Invalid PUK Length",
                                                "Invalid PUK Value"}));
  EXPECT_EQ(script.Boxes()[5].text,
            "The PIN Unblock Key has an invalid length. It must be an even number of 8 to 16 hex characters in "
            "length.");
  EXPECT_TRUE(KeysWritten(target).empty());
}

TEST_F(PivSettingsTest, OnlyTheChangedKeyIsWrittenAndDisableLeavesNoKeyThatAuthenticates) {
  // The description is added after registration. It is needed because the dialog refuses to set
  // the PUK on a target without one.
  SimulatedTokenOnReader& target = Registered(
      1, SlotToken(0x5982), [](TokenState& s) { test::SetObject(s, kTagDescription, test::Text("Pat Doe")); });
  const std::string custom = "00112233445566778899AABBCCDDEEFF0011223344556677";
  // The factory key authenticates before.
  NrUsbToken holder;
  // A second handle on the same token tries the management key independently of the dialog; the
  // successful session is the baseline for the check at the end.
  ASSERT_EQ(holder.SelectToken(test::IdOf(target.token().Profile())), kTokenOk);
  EXPECT_EQ(holder.BeginSession(kSessionManagementKey), kTokenOk);
  (void)holder.EndSession();

  DialogScript script;
  RunSettings(&target, [&](wxPivAdmin& d) {
    Choose(d.keyCustom_);
    TypeKey(d, d.key_, custom);
    EXPECT_EQ(KeysWritten(target), (std::vector<int>{kRefManagement}));
    // Clearing the log after each part makes the next check see only its own write. Without it the
    // key reference of the first part would turn up again in the second.
    target.token().ClearLog();
    Choose(d.keyUnchanged_);
    Choose(d.pukSpecify_);
    // Upper and lower case are mixed to show that both are accepted as hex digits.
    TypeKey(d, d.puk_, "0a0B0c0D");
    EXPECT_EQ(KeysWritten(target), (std::vector<int>{kRefUnblock}));
    target.token().ClearLog();
    Choose(d.pukUnchanged_);
    Choose(d.keyDisable_);
    // Disabling also writes the management key reference: the key is replaced and not merely left
    // alone.
    Click(d.applyButton_);
    EXPECT_EQ(KeysWritten(target), (std::vector<int>{kRefManagement}));
  }, script, 3);
  for (const ShownBox& b : script.Boxes()) EXPECT_EQ(b.caption, "Changes Applied");
  target.token().WithState([&](TokenState& s) {
    // Eight hex digits give four bytes, 0A 0B 0C 0D; the stored value is filled up with FF to
    // eight bytes.
    EXPECT_TRUE(s.secrets.at("pin.81.value").Equals(std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0xFF, 0xFF,
                                                                            0xFF, 0xFF}));
  });
  EXPECT_NE(holder.BeginSession(kSessionManagementKey), kTokenOk) << "the factory key no longer";
  (void)holder.EndSession();
}

TEST_F(PivSettingsTest, RefusesTargetsItMayNotChange) {
  // Registered but without a description, which is what the first refusal is about.
  SimulatedTokenOnReader& blank = Registered(1, SlotToken(0x5983));
  SimulatedTokenOnReader& stranger = Plug(2, SlotToken(0x5984));
  SimulatedTokenOnReader& otherMaster = Plug(3, test::MasterOfItsOwn(kRoleMaster, 0x5985, kPin, "Other"));
  DialogScript script;
  // The PUK is valid, so each refusal comes from the target and not from the input checks.
  auto specifyPuk = [](wxPivAdmin& d) {
    Choose(d.pukSpecify_);
    TypeKey(d, d.puk_, "12345678");
  };
  RunSettings(&blank, specifyPuk, script, 1);
  // This token has no description either, yet the missing registration is what gets reported, so
  // that check comes first.
  RunSettings(&stranger, specifyPuk, script, 1);
  // Another Master is not accepted as a target and is reported as if it were not there.
  RunSettings(&otherMaster, specifyPuk, script, 1);
  // The same id is used again with the token out of its reader, so this time it is not found,
  // where before it lacked a description.
  Unplug(blank);
  RunSettings(&blank, specifyPuk, script, 1);
  std::vector<std::string> captions;
  for (const ShownBox& b : script.Boxes()) captions.push_back(b.caption);
  EXPECT_EQ(captions, (std::vector<std::string>{"Norvane Not Personalized", "Missing Registered Master",
                                                "Norvane Not Found", "Norvane Not Found"}));
  EXPECT_EQ(script.Boxes()[0].text,
            "The Norvane Token to be modified does not have a description. The PIN Unblock Key can only be set on "
            "Norvanes that have a description. Please personalize the Norvane and try again.");
  EXPECT_TRUE(KeysWritten(stranger).empty());
}

}  // namespace
}  // namespace Norvane
