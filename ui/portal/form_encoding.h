// The portal's form encoding: request bodies and reply parsing.
//
// Replies are outside input. Parsing reads only the given bytes, keeps the
// last value of a repeated key, and turns a non-empty body without any
// key=value pair into the single field "Error" holding the decoded body.
#pragma once
#include <string>
#include <string_view>

#include "platform/secret_buffer.h"
#include "ui/portal/portal_fields.h"

namespace Norvane {

// Letters, digits, '-', '_', '.' and '~' stay; a space becomes '+'; every
// other byte "%XX" with upper-case hex digits.
std::string UrlEncode(std::string_view text);
// '+' becomes a space; "%XX" with two hex digits becomes that byte; any
// other '%' stays, and a '%' with fewer than two characters after it ends
// the decoding (the rest stays as it is).
std::string UrlDecode(std::string_view text);

// "key=value" pairs in key order, joined by '&', in a locked buffer.
SecretBuffer BuildPortalBody(const PortalFields& fields);
// Replaces `fields` with the pairs of the body.
void ParsePortalReply(std::string_view body, PortalFields& fields);

}  // namespace Norvane
