// Sequential reads and writes of a volume through the encrypted I/O queue
// (1 MiB requests) against the same bytes pushed through OpenSSL's
// XTS-AES-256 in a plain loop over the same host file. Both open the host
// as a mount does: write-through, so a write is done when its data is on
// the host; reads start cold. The two run alternately; each ratio is the
// median of the rounds with its range (NORVANE_BENCH_ROUNDS).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/cipher_queue/cipher_io_queue.h"
#include "driver/volume/volume_header.h"
#include "platform/kio/file_io.h"
#include "testing/support/alternating_rounds.h"
#include "testing/support/openssl_xts.h"

namespace Norvane::driver {
namespace {

constexpr uint64_t kHeaderArea = 3072;
constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint32_t kRequest = 1 << 20;
constexpr uint64_t kRoundBytes = 64 << 20;

struct Host {
  std::string dir;
  std::string path;
  Host() {
    char pattern[] = "/tmp/queue-bench-XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/host.nrv";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, kVolumeBytes + kHeaderArea) != 0) std::abort();
    close(fd);
    PathMap map;
    map.SetDrive(u'B', dir);
    kio::SetPathMap(std::move(map));
  }
  ~Host() { std::filesystem::remove_all(dir); }
};

Host& TheHost() {
  static Host host;
  return host;
}

std::vector<uint8_t> Key() {
  std::vector<uint8_t> key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 37 + 11);
  return key;
}

// Reads start cold on both sides: the host's pages are written out and
// dropped first.
void DropHostPages() {
  int fd = open(TheHost().path.c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)fsync(fd);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// One round: kRoundBytes in 1 MiB requests; returns MiB/s, 0 on failure.
double Queue(bool write) {
  TheHost();
  if (!write) DropHostPages();
  std::vector<uint8_t> key = Key();
  CryptoContextPtr ctx = NewCryptoContext();
  ctx->algorithm = 1;
  ctx->mode = kModeXts;
  if (!SetupXtsKeys(*ctx, key.data())) std::abort();
  ctx->dataAreaOffset = kHeaderArea;
  // The options a mount opens its host with.
  kio::KFile host;
  if (!NT_SUCCESS(kio::KFile::Open(u"\\??\\B:\\host.nrv", kio::GENERIC_READ | kio::GENERIC_WRITE,
                                   kio::FILE_SHARE_READ,
                                   kio::FILE_RANDOM_ACCESS | kio::FILE_SYNCHRONOUS_IO_NONALERT |
                                       kio::FILE_WRITE_THROUGH | kio::FILE_NO_INTERMEDIATE_BUFFERING,
                                   host)))
    return 0;
  CipherIoQueue queue;
  queue.cryptoContext = ctx.get();
  queue.hostHandle = &host;
  queue.volumeSize = kVolumeBytes;
  if (!NT_SUCCESS(queue.Start())) return 0;
  std::vector<uint8_t> data(kRequest, 0x5A);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t offset = 0; offset < kRoundBytes; offset += kRequest) {
    auto irp = kio::IoAllocateIrp();
    irp->stack.majorFunction = write ? kio::IRP_MJ_WRITE : kio::IRP_MJ_READ;
    irp->stack.readWrite = {kRequest, int64_t(offset % kVolumeBytes)};
    irp->userBuffer = data.data();
    if (queue.Enqueue(irp.get()) != STATUS_PENDING) std::abort();
    irp->completed.Wait();
    if (!NT_SUCCESS(irp->ioStatus.status)) std::abort();
  }
  double seconds = test::SecondsSince(start);
  queue.Stop();
  FreeCryptoContext(ctx);
  return double(kRoundBytes >> 20) / seconds;
}

double OpenSslLoop(bool write) {
  if (!write) DropHostPages();
  std::vector<uint8_t> key = Key();
  int fd = open(TheHost().path.c_str(), O_RDWR | O_DSYNC);
  if (fd < 0) return 0;
  test::OpenSslXts xts(key.data(), write);
  std::vector<uint8_t> data(kRequest, 0x5A), staged(kRequest);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t offset = 0; offset < kRoundBytes; offset += kRequest) {
    uint64_t hostOffset = kHeaderArea + offset % kVolumeBytes;
    if (!write && pread(fd, staged.data(), kRequest, off_t(hostOffset)) != kRequest) std::abort();
    const bool ok = write ? xts.Units(hostOffset / 512, data.data(), staged.data(), kRequest / 512)
                          : xts.Units(hostOffset / 512, staged.data(), data.data(), kRequest / 512);
    if (!ok) std::abort();
    if (write && pwrite(fd, staged.data(), kRequest, off_t(hostOffset)) != kRequest) std::abort();
  }
  double seconds = test::SecondsSince(start);
  close(fd);
  return double(kRoundBytes >> 20) / seconds;
}

}  // namespace
}  // namespace Norvane::driver

int main() {
  using namespace Norvane;
  const int rounds = test::BenchRounds();
  test::PrintRatio("sequential 1 MiB writes through the queue / OpenSSL loop",
                   test::AlternateRounds(rounds, [] { return driver::Queue(true); },
                                         [] { return driver::OpenSslLoop(true); }),
                   rounds, 0.6);
  test::PrintRatio("sequential 1 MiB reads through the queue / OpenSSL loop",
                   test::AlternateRounds(rounds, [] { return driver::Queue(false); },
                                         [] { return driver::OpenSslLoop(false); }),
                   rounds, 0.6);
  return 0;
}
