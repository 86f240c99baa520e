// Shared by the sign-in prompt's window tests and shots: simulated tokens
// in the in-process readers, a controller bound to them, and a view of the
// prompt's controls.
#pragma once
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <ctime>
#include <functional>
#include <string>

#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "core/token/codec/text.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/settings.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/signin_prompt/usb_portal_prompt.h"

namespace Norvane {

struct PromptTestAccess {
  // Without the line breaks of its wrapping.
  static wxString Status(wxDialog& d) {
    wxString text = Prompt(d).statusText_->GetLabel();
    text.Replace("\n", " ");
    return text;
  }
  // The line naming the token asked for; empty while hidden.
  static wxString TokenLine(wxDialog& d) {
    wxStaticText* line = Prompt(d).tokenText_;
    return line->IsShown() ? line->GetLabel() : wxString();
  }
  static wxTextCtrl* Pin(wxDialog& d) { return Prompt(d).pinText_; }
  static wxTextCtrl* Answer(wxDialog& d) { return Prompt(d).answerText_; }
  static wxChoice* Questions(wxDialog& d) { return Prompt(d).questionChoice_; }
  static wxButton* Ok(wxDialog& d) { return Prompt(d).okButton_; }
  static wxButton* Cancel(wxDialog& d) { return Prompt(d).cancelButton_; }
  static wxButton* PersonalizeNow(wxDialog& d) { return Prompt(d).personalizeButton_; }
  static PortalPinPrompt& Prompt(wxDialog& d) { return dynamic_cast<PortalPinPrompt&>(d); }
};

namespace test {

inline constexpr char kPromptPin[] = "2468";
inline constexpr char kPromptDescription[] = "Desk token";
inline constexpr uint8_t kFirmwareWithoutApproval = 0x71;

// What a simulated token holds for the prompt.
struct PromptTokenSpec {
  uint8_t role = 0x01;
  uint32_t serial = 0x4C500001;
  uint8_t firmware = 144;
  bool personalised = true;
  uint8_t requiredFlags = 0x01;
  std::array<std::string, 3> questions{};
  std::array<std::string, 3> answers{};
  std::string vaultServer{};
  uint8_t pinTries = 0;  // 0: the simulator's default
  int32_t offlineUses = 0;  // offline unlocks allowed (a day long), none used
};

// The offline-use counter as the host seals it: count and owner under the
// settings' counter key (AES-256, one ECB pass over 32 bytes).
inline Bytes SealedOfflineCounter(uint32_t count, const TokenId& owner) {
  SecretBuffer key;
  EXPECT_EQ(settings::ReadBytes("token.offline_counter_key", 32, key), 0u);
  Bytes plain(32, 0x5A);
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<uint8_t>(count >> (8 * i));
  std::copy(owner.begin(), owner.end(), plain.begin() + 4);
  Bytes sealed(32 + 16);
  int length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, sealed.data(), &length, plain.data(), 32), 1);
  EVP_CIPHER_CTX_free(ctx);
  sealed.resize(32);
  return sealed;
}

inline void PreparePromptToken(TokenSim::TokenState& s, const PromptTokenSpec& spec) {
  TokenConfig config;
  config.typeCode = spec.requiredFlags;
  config.vaultServer = spec.vaultServer;
  if (spec.offlineUses > 0) {
    config.offlineDeadline = static_cast<uint64_t>(std::time(nullptr)) + 86400;
    config.maxOfflineUses = spec.offlineUses;
    SetObject(s, kTagOfflineCounter, SealedOfflineCounter(0, IdOf(s.profile)));
  }
  SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
  if (spec.personalised) {
    SetReference(s, kRefUserPin, Secret(kPromptPin));
    SetObject(s, kTagDescription, Text(kPromptDescription));
  }
  for (int n = 0; n < 3; ++n) {
    if (spec.questions[n].empty()) continue;
    SetObject(s, kTagQuestion1 + n, Text(spec.questions[n]));
    SetReference(s, static_cast<uint8_t>(0xA2 + n), Secret(spec.answers[n]));
  }
  if (spec.pinTries != 0) SetTries(s, kRefUserPin, spec.pinTries);
}

struct PromptToken {
  TokenSim::SimulatedTokenOnReader sim;
  TokenId id;
  PromptToken(size_t reader, const PromptTokenSpec& spec)
      : sim(reader, TokenSim::TokenProfile{.role = spec.role, .serial = spec.serial, .firmware = spec.firmware}),
        id(IdOf(sim.token().Profile())) {
    sim.token().WithState([&](TokenSim::TokenState& s) { PreparePromptToken(s, spec); });
  }
  void Insert() {
    std::string error;
    ASSERT_TRUE(sim.Insert(&error)) << error;
  }
};

// Waits inside a dialog step until the prompt's status reads `text`.
inline bool WaitForStatus(wxDialog& d, const std::string& text,
                          std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const bool reached =
      testing::DialogScript::PumpUntil([&] { return PromptTestAccess::Status(d).utf8_string() == text; }, patience);
  if (!reached) ADD_FAILURE() << "status is \"" << PromptTestAccess::Status(d).utf8_string() << "\"";
  return reached;
}

inline void TypePin(wxDialog& d, const std::string& pin) { PromptTestAccess::Pin(d)->SetValue(wxString::FromUTF8(pin)); }

}  // namespace test
}  // namespace Norvane
