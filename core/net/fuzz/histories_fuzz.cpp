// Arbitrary server bytes as the contents of the three history replies; the
// first byte chooses the list. The caps hold, the vault and address stand
// in when missing, and the folding of whatever was read never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/net/histories.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> fields(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::vector<Norvane::AccessRecord> out;
      Norvane::ReadAccessHistory(fields, out);
      if (out.size() > Norvane::kMaxHistoryRecords) std::abort();
      for (const auto& r : out)
        if (r.vaultName.empty() || r.clientIp.empty()) std::abort();  // a name list may name a token ""
      break;
    }
    case 1: {
      std::vector<Norvane::SessionHistoryEntry> raw, folded;
      Norvane::ReadSessionRecords(fields, raw);
      if (raw.size() > Norvane::kMaxHistoryRecords) std::abort();
      Norvane::FoldSessionHistory(raw, folded);
      if (folded.size() > raw.size()) std::abort();
      break;
    }
    default: {
      std::vector<Norvane::ManagementLogEntry> out;
      const uint32_t r = Norvane::ReadManagementLog(fields, out);
      if ((r != 0 && r != 87) || out.size() > Norvane::kMaxManagementLog) std::abort();
      break;
    }
  }
  return 0;
}
