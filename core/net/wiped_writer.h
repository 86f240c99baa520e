// A request whose reply may carry key material (imported private keys, key
// records): the buffer that ends up holding the reply is wiped however the
// call ends.
#pragma once
#include <cstdint>

#include "core/token/codec/tlv.h"
#include "platform/secret_buffer.h"

namespace Norvane {

struct WipedTlvWriter {
  TlvWriter writer;
  explicit WipedTlvWriter(uint32_t reserve = 0) : writer(reserve) {}
  ~WipedTlvWriter() { SecureWipe(writer.buffer); }
  WipedTlvWriter(const WipedTlvWriter&) = delete;
  WipedTlvWriter& operator=(const WipedTlvWriter&) = delete;
};

}  // namespace Norvane
