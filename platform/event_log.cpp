/*
 * Sends event reports either to a replaceable sink or to syslog. One mutex guards the sink, and
 * each ReportEvent looks it up anew, so a change takes effect from the next report on.
 */
#include "platform/event_log.h"

#include <syslog.h>

#include <mutex>

namespace Norvane {

struct EventSource {
  std::string name;
};

namespace {

// A function-local static is built at its first use, so reports from other static initialisers
// work too.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold SinkMutex.
EventLogSink& Sink() {
  static EventLogSink sink;
  return sink;
}

}  // namespace

void SetEventLogSink(EventLogSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

EventSource* RegisterEventSource(std::string_view sourceName) {
  if (sourceName.empty()) return nullptr;
  return new EventSource{std::string(sourceName)};
}

void DeregisterEventSource(EventSource* source) { delete source; }

bool ReportEvent(EventSource* source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings) {
  if (source == nullptr) return false;
  {
    std::lock_guard lock(SinkMutex());
    if (Sink()) {
      // The sink runs under the lock, so it must not itself report an event or replace the sink.
      Sink()(source->name, type, category, eventId, strings);
      return true;
    }
  }
  // Types other than error and warning are logged as information.
  int priority = type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                 : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                 : LOG_INFO;
  std::string text;
  for (const auto& s : strings) {
    if (!text.empty()) text += "; ";
    text += s;
  }
  // The ident is passed per call so that several sources can share a process.
  syslog(LOG_USER | priority, "%s[%u/%u]: %s", source->name.c_str(), category, eventId,
         text.c_str());
  return true;
}

}  // namespace Norvane
