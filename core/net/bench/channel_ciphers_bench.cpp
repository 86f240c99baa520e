// GCM sealing of 16 KiB channel records: our cipher holder against a bare
// OpenSSL EVP loop doing the same work (fresh nonce, seal, tag per record).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/net/channel_ciphers.h"

namespace {

constexpr size_t kRecord = 16 * 1024;
// Both benchmarks use this key; its 32 bytes select AES-256.
const std::vector<uint8_t> kKey(32, 0x5a);

// Opens the cipher once, outside the timed loop, then seals the same buffer in place again and
// again, so each record's input is the previous ciphertext.
void BM_GcmSealChannelCipher(benchmark::State& state) {
  Norvane::AesGcmCipher cipher;
  if (!cipher.Open(kKey, true)) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> data(kRecord, 0x11);
  uint8_t tag[16];
  uint64_t counter = 0;
  for (auto _ : state) {
    // The counter has to move on with each record, since a sealing cipher refuses the one it used
    // last.
    if (!cipher.Crypt(data.data(), data.data(), data.size(), counter++, tag)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(tag);
  }
  // This yields the bytes_per_second counter that RatioReporter collects.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_GcmSealChannelCipher);

void BM_GcmSealOpenSslLoop(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // Sets cipher and key once. The loop passes only a nonce, so the key setup is not repeated per
  // record, just as with the channel cipher.
  EVP_EncryptInit_ex(ctx, gcm, nullptr, kKey.data(), nullptr);
  std::vector<uint8_t> data(kRecord, 0x11);
  uint8_t tag[16];
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  int len = 0;
  for (auto _ : state) {
    // The same nonce layout as in AesGcmCipher::Crypt: the counter in eight bytes, lowest first,
    // then four zero bytes.
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    // For GCM the final step writes no data, so `tag` can serve as its output before the last call
    // fills it.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, tag, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
  EVP_CIPHER_free(gcm);
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_GcmSealOpenSslLoop);

// Prints as usual and keeps each benchmark's throughput for the ratio: the
// median when repetitions are asked for, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytesPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // With five repetitions the single runs are passed over and only the median is kept. The key
      // is the bare function name, which main looks up.
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (single || median) bytesPerSecond[run.run_name.function_name] = it->second.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A benchmark left out by a filter reads as 0 here, and then no ratio is printed. The goal is
  // only shown; missing it does not change the exit status.
  double ours = reporter.bytesPerSecond["BM_GcmSealChannelCipher"];
  double theirs = reporter.bytesPerSecond["BM_GcmSealOpenSslLoop"];
  if (ours > 0 && theirs > 0)
    std::printf("GCM 16 KiB sealing, channel cipher / OpenSSL loop: %.3f (goal >= 0.8)\n", ours / theirs);
  return 0;
}
