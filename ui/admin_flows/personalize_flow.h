// The personalisation flow: takes the controller's token from its state to
// a personalised one (only a PIN change for a token without questions),
// through the registration question, the three wizard steps, the write,
// and for a freshly personalised Master or GrandMaster the offer of its
// first groups and registrations. Online registration opens the portal's
// page in the browser.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/token/codec/token_id.h"

namespace Norvane {

class NorvaneGui;

// 0 personalised or PIN changed; -2 no token (after saying so); 16
// cancelled, deferred or registering elsewhere; else the failing step's
// result (EnsureTokenAndPin's, or the token's after "Personalization
// Failed").
int32_t RunPersonalizeFlow(NorvaneGui& gui);

// A question as the token stores it: the placeholder stands for none, and
// at most kStoredQuestionBytes of UTF-8, cut at a character boundary.
inline constexpr size_t kStoredQuestionBytes = 128;
std::string StoredQuestion(std::string_view typed);

// The portal's registration page for the token whose keys were issued
// under `duplicateId`: https://<portal host>/register-token.php?<10 hex>.
std::string RegistrationPageAddress(const TokenId& duplicateId);
// The software download page: the maker's for the product wording
// "Norvane", else the later brand's support page.
std::string DownloadPageAddress();

// The settings that name the hosts of the two download pages.
inline constexpr std::string_view kMakerDownloadHostSetting = "ui.maker_download_host";
inline constexpr std::string_view kSupportDownloadHostSetting = "ui.support_download_host";

}  // namespace Norvane
