// The controller's token and PIN flow: a session with the cached
// credentials when it opens, else the sign-in prompt.
#include "core/net/vault_state.h"
#include "core/token/card/token_result.h"
#include "platform/win32_errors.h"
#include "ui/controller/controller_flows.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/frame/message_box.h"
#include "ui/signin_prompt/prompt_rules.h"
#include "ui/signin_prompt/usb_portal_prompt.h"

namespace Norvane {
namespace {

// The prompt's link: no server, hardware token only.
VaultUrl HardwareOnlyLink() {
  VaultUrl link;
  link.hardwareSession = true;
  return link;
}

// Shows the prompt modally and destroys it as soon as the loop returns.
int RunPrompt(NorvaneGui& gui, uint8_t flags, int32_t typeFilter, bool anyToken, bool personalizeOffer) {
  wxUsbPortalPrompt prompt(gui.ParentWindow(), HardwareOnlyLink(), gui.Connection(), gui.Token(), flags, typeFilter,
                           anyToken);
  prompt.SetPersonalizeOffer(personalizeOffer);
  return prompt.ShowModal();
}

// Whether a token of `type` passes the filter of NrUsbToken::Connect.
bool PassesFilter(int32_t type, int32_t filter) {
  const auto t = static_cast<TokenType>(type);
  const auto f = static_cast<TokenType>(filter);
  if (f == kTokenTypeAny) return t == kTokenTypeGrandMaster || t == kTokenTypeMaster || t == kTokenTypeUser;
  if (f == kTokenTypeMasterOrGrandMaster) return t == kTokenTypeGrandMaster || t == kTokenTypeMaster;
  return t == f;
}

}  // namespace

int32_t NorvaneGui::EnsureTokenAndPin(uint8_t authFlags, int32_t typeFilter, bool anyToken) {
  NrUsbToken& token = Token();
  TokenInfo info;
  token.GetTokenInfo(info, 0);
  // Binding again would forget the cached PIN of a token that still fits.
  const bool bound = !IsNullTokenId(info.tokenId) && PassesFilter(info.type, typeFilter);
  if (bound || token.Connect(typeFilter) == kTokenOk) {
    token.GetTokenInfo(info, 0);
    const TokenResult opened = token.BeginSession(info.typeCode | authFlags);
    (void)token.EndSession();
    if (opened == kTokenOk) return 0;
  }
  WxLibraryReference wx;
  // Without its settings no token can be recognised: say so rather than
  // wait for one.
  if (const std::string problem = SettingsProblemText(); !problem.empty()) {
    (void)ShowMessageBox(ParentWindow(), wxString::FromUTF8(problem), kSettingsProblemCaption, BoxButtons::Ok,
                         BoxIcon::Error);
    return static_cast<int32_t>(kUserCancelledFlow);
  }
  const int result = RunPrompt(*this, authFlags, typeFilter, anyToken, true);
  if (result == kPromptVerified) return 0;
  if (result == kPromptPersonalize) (void)Personalize();
  return static_cast<int32_t>(kUserCancelledFlow);
}

int32_t NorvaneGui::Personalize() {
  WxLibraryReference wx;
  auto flow = InstalledControllerFlows().personalize;
  return flow ? flow(*this) : static_cast<int32_t>(ERROR_NOT_SUPPORTED);
}

}  // namespace Norvane
