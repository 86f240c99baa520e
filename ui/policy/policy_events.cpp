/*
 * Keeps one event source for the whole process and sends the dialogs' events through it.
 * OpenDialogEventSource brings the source into line with the policy; reports look just at whether
 * it is open, so a policy change has no effect on them until that function runs again.
 */
#include "ui/policy/policy_events.h"

#include <mutex>

#include "platform/event_log.h"
#include "ui/policy/policy_values.h"

namespace Norvane {
namespace {

struct SourceState {
  std::mutex mutex;
  // Guarded by the mutex; null means not registered.
  EventSource* source = nullptr;
};

SourceState& State() {
  static SourceState state;
  return state;
}

}  // namespace

void OpenDialogEventSource() {
  const bool enabled = ReadPolicyNumber(kPolicyEventLogging, 1) != 0;
  SourceState& s = State();
  std::lock_guard lock(s.mutex);
  // Repeated calls with the same policy change nothing, so each dialog may call this.
  if (enabled && s.source == nullptr) {
    s.source = RegisterEventSource(kDialogEventSourceName);
  } else if (!enabled && s.source != nullptr) {
    DeregisterEventSource(s.source);
    s.source = nullptr;
  }
}

bool DialogEventSourceOpen() {
  SourceState& s = State();
  std::lock_guard lock(s.mutex);
  return s.source != nullptr;
}

void ReportDialogEvent(uint32_t eventId, const std::vector<std::string>& strings) {
  SourceState& s = State();
  // Held through the report, so another thread cannot deregister the source while it is in use.
  std::lock_guard lock(s.mutex);
  if (s.source == nullptr) return;
  (void)ReportEvent(s.source, EVENTLOG_INFORMATION_TYPE, 0, eventId, strings);
}

void ReportPinChanged(const TokenId& tokenId) { ReportDialogEvent(kEventPinChanged, {FormatTokenId(tokenId)}); }

void ReportTokenPersonalized(const TokenId& tokenId, std::string_view statusText) {
  ReportDialogEvent(kEventTokenPersonalized, {FormatTokenId(tokenId), std::string(statusText)});
}

}  // namespace Norvane
