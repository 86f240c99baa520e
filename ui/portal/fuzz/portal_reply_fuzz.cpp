// Arbitrary bytes as a portal reply: the parser reads only the body, every
// key (but the parser's own "Error") and value is no longer than the body,
// and the fields come back the same through the client's own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ui/portal/form_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Norvane::PortalFields fields;
  Norvane::ParsePortalReply(body, fields);
  if (!body.empty() && fields.empty()) std::abort();
  for (const auto& [key, value] : fields) {
    if ((key != "Error" && key.size() > size) || value.size() > size) std::abort();
  }
  Norvane::PortalFields again;
  Norvane::ParsePortalReply(Norvane::BuildPortalBody(fields).view(), again);
  if (!fields.empty() && !(std::vector(fields.begin(), fields.end()) == std::vector(again.begin(), again.end()))) {
    // A single "Error" field of an empty text encodes to "Error=", which
    // parses back the same; any difference is a fault.
    std::abort();
  }
  return 0;
}
