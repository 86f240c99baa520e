// Stand-in for the Windows event log: a registered source whose reports go
// to syslog under the source's name.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

struct EventSource;  // opaque handle

// Returns nullptr when the name is empty.
EventSource* RegisterEventSource(std::string_view sourceName);
void DeregisterEventSource(EventSource* source);
// Reports one event; the strings are joined with "; ". Returns false when
// source is null.
bool ReportEvent(EventSource* source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings);

// Where reports go instead of syslog while one is set (tests read the
// events back through it). An empty function puts syslog back.
using EventLogSink = std::function<void(std::string_view sourceName, uint16_t type, uint16_t category,
                                        uint32_t eventId, const std::vector<std::string>& strings)>;
void SetEventLogSink(EventLogSink sink);

}  // namespace Norvane
