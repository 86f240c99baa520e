// Arbitrary server bytes as a vault file reply; the first byte chooses a
// listing entry, a read reply or a write acknowledgement (and the sequence
// asked for). A block never points outside the reply nor exceeds 4096
// bytes, and every failure is 31 with nothing given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/net/vault_files.h"
#include "platform/win32_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> reply(data + 1, size - 1);
  const uint32_t sequence = data[0] >> 2;
  switch (data[0] % 3) {
    case 0: {
      const Norvane::TlvReader entry = Norvane::TlvReader::Over(reply);
      bool folder = true;
      uint64_t length = 1, time = 1;
      uint32_t attributes = 1;
      std::string name = "x";
      Norvane::ReadFileListEntry(entry, &folder, &length, &time, &attributes, &name);
      if (name.size() > reply.size()) std::abort();
      Norvane::ReadFileListEntry(entry, nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
    }
    case 1: {
      const uint8_t* block = nullptr;
      uint32_t length = 0;
      const uint32_t r = Norvane::ReadBlockReply(reply, sequence, block, length);
      if (r != Norvane::ERROR_SUCCESS) {
        if (r != Norvane::ERROR_GEN_FAILURE || block != nullptr || length != 0) std::abort();
        break;
      }
      if (length > Norvane::kVaultBlockSize) std::abort();
      if (length > 0 && (block < reply.data() || block + length > reply.data() + reply.size())) std::abort();
      break;
    }
    default: {
      uint32_t count = 7;
      const uint32_t r = Norvane::ReadWriteAck(reply, sequence, &count);
      if (r != Norvane::ERROR_SUCCESS && (r != Norvane::ERROR_GEN_FAILURE || count != 0)) std::abort();
      break;
    }
  }
  return 0;
}
