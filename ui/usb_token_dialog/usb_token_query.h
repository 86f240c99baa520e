// The portal's USB-token state query, and the small pure pieces of the
// USB-token account dialog: the token's identity text, the stored phone
// split into dialling code and number, and the portal's question list.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/token/codec/token_id.h"
#include "ui/portal/account_form.h"
#include "ui/portal/portal_fields.h"

namespace Norvane {

// The five bytes as ten upper-case hexadecimal digits without separators.
std::string UsbTokenIdText(const TokenId& id);

// The state of a USB token's account: posts "usbtoken" (always) and
// "EncData", "email" and "PINHint" when not empty to query-usb-token.php
// through the proxy. The reply's fields; a failed post adds "err" = its
// code in decimal, a reply without "Status" "err" = "87". Blocking; shows
// nothing.
PortalFields QueryUsbToken(std::string_view tokenIdText, std::string_view encData, std::string_view email,
                           std::string_view pinHint);
// The same for a bare identity: only "usbtoken" is sent.
PortalFields QueryUsbToken(const TokenId& tokenId);

// A phone stored as "+<code> <number>": the text before the first blank
// and the text after it. Anything else: "+1" and the whole stored text.
std::pair<std::string, std::string> SplitStoredPhone(std::string_view stored, std::string_view defaultCode);

}  // namespace Norvane
