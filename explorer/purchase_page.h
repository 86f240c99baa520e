// The vault purchase page: its address is a setting; a signed-in token's id
// rides along so the store can offer that token's vaults.
#pragma once
#include <string>

#include "core/token/codec/token_id.h"

namespace Norvane {

inline constexpr char kPurchasePageSetting[] = "explorer.purchase_page";

// The page with "?" and the five id bytes in hex appended, unless the id is
// the null id (no token signed in).
std::string PurchasePageAddress(const std::string& page, const TokenId& signedIn);

}  // namespace Norvane
