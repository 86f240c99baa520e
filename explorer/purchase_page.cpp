/*
 * Appends the signed-in id to the page address as plain text; the page itself is taken as it is.
 */
#include "explorer/purchase_page.h"

#include <cstdio>

namespace Norvane {

std::string PurchasePageAddress(const std::string& page, const TokenId& signedIn) {
  if (IsNullTokenId(signedIn)) return page;
  // The question mark, ten hex digits and the terminator take 12 of the 16 bytes.
  char id[16];
  std::snprintf(id, sizeof id, "?%02X%02X%02X%02X%02X", signedIn[0], signedIn[1], signedIn[2], signedIn[3],
                signedIn[4]);
  return page + id;
}

}  // namespace Norvane
