// Arbitrary text through the mountinfo reader and the lookup of a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/secure_drive/host_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mounts = Norvane::ParseMountInfo(text);
  for (const auto& m : mounts) {
    if (m.type.empty() || m.mountPoint.size() > size) std::abort();
  }
  (void)Norvane::FileSystemTypeFor(mounts, 8, 17, "/media/usb stick/drive.nrv");
  return 0;
}
