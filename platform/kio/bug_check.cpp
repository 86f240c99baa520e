/*
 * Builds one line of text on the stack and sends it two ways before abort(), which runs no exit
 * handlers.
 */
#include "platform/kio/bug_check.h"

#include <syslog.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace Norvane::kio {

void KeBugCheckEx(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4) {
  // The longest line has 101 characters, so nothing is cut.
  char text[160];
  std::snprintf(text, sizeof text,
                "bug check 0x%08" PRIX32 " (0x%" PRIX64 ", 0x%" PRIX64 ", 0x%" PRIX64 ", 0x%" PRIX64 ")",
                code, p1, p2, p3, p4);
  syslog(LOG_CRIT, "%s", text);
  std::fprintf(stderr, "norvane: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Norvane::kio
