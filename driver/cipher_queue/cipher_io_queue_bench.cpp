// Sequential reads and writes of a volume through the encrypted I/O queue
// (1 MiB requests) against the same bytes pushed through OpenSSL's
// XTS-AES-256 in a plain loop over the same host file. Both open the host
// as a mount does: write-through, so a write is done when its data is on
// the host. The two run alternately; each ratio is the median of the rounds
// with its range (NORVANE_BENCH_ROUNDS).
#include <fcntl.h>
#include <openssl/evp.h>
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

// One round: kRoundBytes in 1 MiB requests; returns MiB/s, 0 on failure.
double Queue(bool write) {
  TheHost();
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
  std::vector<uint8_t> key = Key();
  int fd = open(TheHost().path.c_str(), O_RDWR | O_DSYNC);
  if (fd < 0) return 0;
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (write) EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
  else EVP_DecryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
  std::vector<uint8_t> data(kRequest, 0x5A), staged(kRequest);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t offset = 0; offset < kRoundBytes; offset += kRequest) {
    uint64_t hostOffset = kHeaderArea + offset % kVolumeBytes;
    if (!write && pread(fd, staged.data(), kRequest, off_t(hostOffset)) != kRequest) std::abort();
    for (uint32_t u = 0; u < kRequest / 512; ++u) {
      uint8_t iv[16] = {};
      uint64_t unit = hostOffset / 512 + u;
      std::memcpy(iv, &unit, sizeof unit);
      int n = 0;
      if (write) {
        EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(evp, &staged[u * 512], &n, &data[u * 512], 512);
      } else {
        EVP_DecryptInit_ex(evp, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(evp, &data[u * 512], &n, &staged[u * 512], 512);
      }
    }
    if (write && pwrite(fd, staged.data(), kRequest, off_t(hostOffset)) != kRequest) std::abort();
  }
  double seconds = test::SecondsSince(start);
  EVP_CIPHER_CTX_free(evp);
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
