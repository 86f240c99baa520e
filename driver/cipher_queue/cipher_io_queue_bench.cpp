// Sequential reads and writes of a volume through the encrypted I/O queue
// (1 MiB requests) against the same bytes pushed through OpenSSL's
// XTS-AES-256 in a plain loop over the same host file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/cipher_queue/cipher_io_queue.h"
#include "driver/volume/volume_header.h"
#include "platform/kio/file_io.h"
#include "testing/support/ratio_reporter.h"

namespace Norvane::driver {
namespace {

constexpr uint64_t kHeaderArea = 3072;
constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint32_t kRequest = 1 << 20;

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

void Queue(benchmark::State& state, bool write) {
  TheHost();
  std::vector<uint8_t> key = Key();
  CryptoContextPtr ctx = NewCryptoContext();
  ctx->algorithm = 1;
  ctx->mode = kModeXts;
  if (SetupAlgorithmKeys(1, key.data(), ctx->primarySchedule) != 0) std::abort();
  std::memcpy(ctx->secondaryKey, key.data() + 32, 32);
  InitModeKeys(*ctx);
  ctx->dataAreaOffset = kHeaderArea;
  kio::KFile host;
  if (!NT_SUCCESS(kio::KFile::Open(u"\\??\\B:\\host.nrv", kio::GENERIC_READ | kio::GENERIC_WRITE,
                                   kio::FILE_SHARE_READ, 0, host))) {
    state.SkipWithError("no host file");
    return;
  }
  CipherIoQueue queue;
  queue.cryptoContext = ctx.get();
  queue.hostHandle = &host;
  queue.volumeSize = kVolumeBytes;
  if (!NT_SUCCESS(queue.Start())) {
    state.SkipWithError("queue did not start");
    return;
  }
  std::vector<uint8_t> data(kRequest, 0x5A);
  uint64_t offset = 0;
  for (auto _ : state) {
    auto irp = kio::IoAllocateIrp();
    irp->stack.majorFunction = write ? kio::IRP_MJ_WRITE : kio::IRP_MJ_READ;
    irp->stack.readWrite = {kRequest, int64_t(offset)};
    irp->userBuffer = data.data();
    if (queue.Enqueue(irp.get()) != STATUS_PENDING) std::abort();
    irp->completed.Wait();
    if (!NT_SUCCESS(irp->ioStatus.status)) std::abort();
    offset = (offset + kRequest) % kVolumeBytes;
  }
  queue.Stop();
  FreeCryptoContext(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRequest);
}

void OpenSslLoop(benchmark::State& state, bool write) {
  std::vector<uint8_t> key = Key();
  int fd = open(TheHost().path.c_str(), O_RDWR);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (write) EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
  else EVP_DecryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
  std::vector<uint8_t> data(kRequest, 0x5A), staged(kRequest);
  uint64_t offset = 0;
  for (auto _ : state) {
    uint64_t hostOffset = kHeaderArea + offset;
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
    benchmark::DoNotOptimize(data.data());
    offset = (offset + kRequest) % kVolumeBytes;
  }
  EVP_CIPHER_CTX_free(evp);
  close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRequest);
}

void BM_QueueWrite(benchmark::State& state) { Queue(state, true); }
void BM_QueueRead(benchmark::State& state) { Queue(state, false); }
void BM_OpenSslWrite(benchmark::State& state) { OpenSslLoop(state, true); }
void BM_OpenSslRead(benchmark::State& state) { OpenSslLoop(state, false); }

BENCHMARK(BM_QueueWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslRead)->Unit(benchmark::kMillisecond)->UseRealTime();

using test::RatioReporter;

}  // namespace
}  // namespace Norvane::driver

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Norvane::driver::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double write = reporter.Ratio("BM_OpenSslWrite/real_time", "BM_QueueWrite/real_time");
  double read = reporter.Ratio("BM_OpenSslRead/real_time", "BM_QueueRead/real_time");
  std::printf("Sequential 1 MiB writes through the queue, speed / OpenSSL loop speed: %.2f (goal >= 0.6)\n", write);
  std::printf("Sequential 1 MiB reads through the queue, speed / OpenSSL loop speed: %.2f (goal >= 0.6)\n", read);
  benchmark::Shutdown();
  return 0;
}
