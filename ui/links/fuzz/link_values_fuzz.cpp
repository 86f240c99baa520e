// Arbitrary text as a session link's value and as a screen link's: the
// parts stay inside it, and what a session value gives is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/links/link_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Norvane;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  SessionLinkValue session;
  if (ParseSessionLinkValue(value, session) == 0) {
    if (session.code.size() != kSessionCodeLength || value.substr(0, kSessionCodeLength) != session.code) std::abort();
    if (!session.id.empty() && (session.id.size() != kSessionIdLength ||
                                session.certificateKind != kNoCertificateRequest))
      std::abort();
  }
  const ScreenLinkValue screen = ParseScreenLinkValue(value);
  for (const std::string* part : {&screen.id, &screen.clientId, &screen.name}) {
    if (part->size() > size || part->find('&') != std::string::npos) std::abort();
  }
  (void)ScreenTraceLine(screen);
  return 0;
}
