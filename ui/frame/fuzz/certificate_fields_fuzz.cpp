// Arbitrary bytes as a certificate for the viewer (slot objects come from
// cards and servers): either no fields, or every field filled and the
// fingerprint of the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/frame/certificate_viewer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Norvane::CertificateFields fields;
  if (!Norvane::ReadCertificateFields({data, size}, fields)) return 0;
  if (fields.fingerprint.size() != 32 * 3 - 1 || fields.validFrom.empty() || fields.keyType.empty()) std::abort();
  return 0;
}
