// What the portal's account dialogs (soft token and USB token) share about
// the portal's forms: the token's identity as the portal writes it, the
// security questions it offers, the verification tests it asks for, and
// the fields that travel from one exchange to the next.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/token_id.h"
#include "ui/portal/portal_fields.h"

class wxComboBox;

namespace Norvane {

// The five bytes as ten upper-case hexadecimal digits without separators.
std::string PortalTokenIdText(const TokenId& id);

// The questions of a "QuestionList" value: each text between a double
// quote and the next one, backslashes removed, in order.
std::vector<std::string> ParseQuestionList(std::string_view list);

// The question box filled: the request to choose one first (selected),
// then the questions of `list`. A null box is left alone.
void FillQuestionBox(wxComboBox* box, std::string_view list);

// The verification tests a status reply of `status` asks for, kept for the
// views: "PhoneTest" (given, else "1" only for a phone verification),
// "QuestionText", and "EmailTest" (given, else "0").
void KeepVerificationTests(PortalFields& kept, const PortalFields& reply, std::string_view status);

// The code a run left in "err": its leading decimal digits; 0 without.
uint32_t ExchangeErrorCode(const PortalFields& fields);

// "EncData" and "Trigger" of `from`, where present, set in `to`: what one
// exchange hands the next.
void CarryExchangeKeys(const PortalFields& from, PortalFields& to);

}  // namespace Norvane
