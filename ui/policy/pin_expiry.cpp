/*
 * Decides whether a PIN has outlived the policy's maximum age and supplies the texts that go with
 * it. IsPinExpired feeds the clock into IsPinExpiredAt, which tests can call with a fixed time. A
 * positive answer also writes an event, so the check is not a pure query.
 */
#include "ui/policy/pin_expiry.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "ui/policy/policy_events.h"
#include "ui/policy/policy_values.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr uint32_t kTextPinExpired = 3146;
constexpr uint64_t kSecondsPerDay = 86400;

}  // namespace

std::string FormatExpiryTime(uint64_t seconds) {
  // Without the cap a value above the signed range would turn negative. A time whose year does not
  // fit a tm makes localtime_r fail, and the text is then empty.
  const auto t = static_cast<time_t>(std::min<uint64_t>(seconds, std::numeric_limits<int64_t>::max()));
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%m/%d/%Y %I:%M:%S %p", &local);
  return std::string(text, n);
}

bool IsPinExpiredAt(const TokenInfo& info, uint64_t now) {
  if (info.personalizedTime == 0 || !info.personalized) return false;
  for (const auto& q : info.questions)
    if (!q.empty()) return false;
  const std::optional<uint32_t> maxAge = FindPolicyNumber(kPolicyPinMaxAge);
  if (!maxAge || *maxAge == kPinMaxAgeUnlimited) return false;
  // A time read from the token may be anything: the sum stops at the top.
  const uint64_t span = uint64_t{*maxAge} * kSecondsPerDay;
  // With 10 days and a PIN set at 1700000000, expiry is 1700864000. That second still passes, and
  // the next one counts as expired.
  const uint64_t expiry = info.personalizedTime > std::numeric_limits<uint64_t>::max() - span
                              ? std::numeric_limits<uint64_t>::max()
                              : info.personalizedTime + span;
  if (now <= expiry) return false;
  // Each call that finds the PIN expired reports again; callers who ask twice get two events.
  ReportDialogEvent(kEventPinExpired, {FormatTokenId(info.tokenId), FormatExpiryTime(expiry)});
  return true;
}

bool IsPinExpired(const TokenInfo& info) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return IsPinExpiredAt(info, static_cast<uint64_t>(now));
}

std::u16string ExpiredPinNotice() {
  std::u16string text = ReadPolicyTextW(kPolicyPinExpiredMessage);
  if (!text.empty()) return text;
  // The 182 days stand in for a missing value in this text alone; IsPinExpiredAt treats a missing
  // value as no expiry.
  return LoadText(kTextPinExpired, ReadPolicyNumber(kPolicyPinMaxAge, kDefaultNoticePinMaxAge));
}

}  // namespace Norvane
