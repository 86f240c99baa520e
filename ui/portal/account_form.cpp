/*
 * Converts between the portal's field texts and what the account dialogs work with. The functions
 * keep no state: the callers own the PortalFields, and results go into the `kept` or `to` set they
 * pass. What KeepVerificationTests stores later decides which links the views offer.
 */
#include "ui/portal/account_form.h"

#include <wx/combobox.h>

#include <cstdio>

#include "ui/frame/wx_text.h"
#include "ui/portal/portal_client.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr uint32_t kTextChooseQuestion = 3228;

}  // namespace

std::string PortalTokenIdText(const TokenId& id) {
  // Five bytes at two digits each, plus the closing NUL: 11.
  char text[11];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}

std::vector<std::string> ParseQuestionList(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t open = list.find('"', at);
    if (open == std::string_view::npos) break;
    const size_t close = list.find('"', open + 1);
    // An opening quote without a partner ends the list, and the text after it is dropped.
    if (close == std::string_view::npos) break;
    std::string item;
    for (char c : list.substr(open + 1, close - open - 1)) {
      if (c != '\\') item.push_back(c);
    }
    out.push_back(std::move(item));
    // Going on behind the closing quote keeps it from opening the next item: "A","B" gives A and
    // B, not the comma between.
    at = close + 1;
  }
  return out;
}

void FillQuestionBox(wxComboBox* box, std::string_view list) {
  if (!box) return;
  box->Clear();
  box->Append(ToWx(LoadText(kTextChooseQuestion)));
  // Entry 0 must stay the request, as AnswerBoxWanted takes index 0 for no question chosen.
  box->SetSelection(0);
  for (const std::string& question : ParseQuestionList(list)) box->Append(wxString::FromUTF8(question));
}

void KeepVerificationTests(PortalFields& kept, const PortalFields& reply, std::string_view status) {
  const auto phone = reply.Find("PhoneTest");
  kept.Set("PhoneTest", phone ? *phone : (status == kStatusPhoneVerificationRequired ? "1" : "0"));
  kept.Set("QuestionText", reply.Get("QuestionText"));
  const auto email = reply.Find("EmailTest");
  kept.Set("EmailTest", email ? *email : "0");
}

uint32_t ExchangeErrorCode(const PortalFields& fields) {
  uint32_t code = 0;
  for (char c : fields.Get("err")) {
    if (c < '0' || c > '9') break;
    code = code * 10 + static_cast<uint32_t>(c - '0');
  }
  return code;
}

void CarryExchangeKeys(const PortalFields& from, PortalFields& to) {
  for (std::string_view key : {"EncData", "Trigger"}) {
    // A key missing in `from` leaves the value in `to` untouched.
    if (auto value = from.Find(key)) to.Set(key, *value);
  }
}

}  // namespace Norvane
