// The reference the volume files are measured against: a minimal FUSE
// program doing the same job as norvaned's volume front end (libfuse3's
// low-level API, the same mount options, and norvaned's own connection
// settings, read-ahead and loop threads (fuse_settings.h); XTS-AES-256 with
// OpenSSL per 512-byte unit, the host opened write-through), answering each
// request on the FUSE thread that took it. Benchmark code only.
#pragma once
#include <cstdint>
#include <string>

namespace Norvane::test {

// Serves one file, `mountPoint`/volume, of `size` bytes whose unit n is
// stored encrypted at `host` offset `dataOffset` + 512 n (tweak: host offset
// / 512, as a volume's). Writes "ready\n" to `readyFd` once mounted, then
// serves until SIGTERM; returns the process's exit code.
int RunReferenceFuse(const std::string& host, uint64_t dataOffset, uint64_t size, const uint8_t key[64],
                     const std::string& mountPoint, int readyFd);

}  // namespace Norvane::test
