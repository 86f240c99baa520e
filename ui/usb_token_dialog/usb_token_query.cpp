/*
 * Asks the portal for the state of a USB token's account and splits stored phone texts. Transport
 * failures and unusable replies both come back as an "err" field, so callers have a single place
 * to look.
 */
#include "ui/usb_token_dialog/usb_token_query.h"

#include "ui/portal/portal_client.h"

namespace Norvane {

std::string UsbTokenIdText(const TokenId& id) { return PortalTokenIdText(id); }

PortalFields QueryUsbToken(std::string_view tokenIdText, std::string_view encData, std::string_view email,
                           std::string_view pinHint) {
  PortalFields fields;
  if (!encData.empty()) fields.Set("EncData", encData);
  if (!email.empty()) fields.Set("email", email);
  if (!pinHint.empty()) fields.Set("PINHint", pinHint);
  fields.Set("usbtoken", tokenIdText);
  // The same object carries the request in and the reply out.
  const uint32_t code = PortalPost(kEndpointQueryUsbToken, fields, true);
  if (code != 0) {
    fields.Set("err", std::to_string(code));
    return fields;
  }
  if (!fields.Contains("Status")) fields.Set("err", "87");
  return fields;
}

PortalFields QueryUsbToken(const TokenId& tokenId) { return QueryUsbToken(UsbTokenIdText(tokenId), "", "", ""); }

std::pair<std::string, std::string> SplitStoredPhone(std::string_view stored, std::string_view defaultCode) {
  const size_t blank = stored.find(' ');
  // "+49 30 12" has its first blank at 3 and gives "+49" and "30 12"; "+4930" has no blank and
  // goes whole with the default code.
  if (!stored.empty() && stored.front() == '+' && blank != std::string_view::npos) {
    return {std::string(stored.substr(0, blank)), std::string(stored.substr(blank + 1))};
  }
  return {std::string(defaultCode), std::string(stored)};
}

}  // namespace Norvane
