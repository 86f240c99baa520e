// Speed of the volume cryptography against OpenSSL on the same work:
// XTS-AES-256 over 512-byte units, and the worst-case header trial (every
// PRF and mode: what a wrong password costs) against the same PBKDF2 runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/volume/aes.h"
#include "driver/volume/crypto_modes.h"
#include "driver/volume/volume_header.h"
#include "testing/support/alternating_rounds.h"
#include "testing/support/openssl_xts.h"
#include "testing/support/ratio_reporter.h"

namespace Norvane {
namespace {

constexpr size_t kUnits = 128;  // 64 KiB per iteration

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// AES in XTS under the 64-byte key pair.
CryptoContextPtr AesXtsContext(const std::vector<uint8_t>& key) {
  CryptoContextPtr ctx = NewCryptoContext();
  ctx->algorithm = 1;
  ctx->mode = kModeXts;
  if (!SetupXtsKeys(*ctx, key.data())) std::abort();
  return ctx;
}

void XtsOurs(benchmark::State& state, bool hardware) {
  if (!detail::AesUseHardware(hardware)) {
    state.SkipWithError("no AES instructions");
    return;
  }
  std::vector<uint8_t> key = Random(64, 1);
  CryptoContextPtr ctx = AesXtsContext(key);
  std::vector<uint8_t> data = Random(kUnits * kDataUnitSize, 2);
  for (auto _ : state) {
    EncryptSectors(data.data(), 6, kUnits, *ctx);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  detail::AesUseHardware(detail::AesHardwareAvailable());
}

void BM_XtsOurs(benchmark::State& state) { XtsOurs(state, detail::AesHardwareAvailable()); }
void BM_XtsOursTables(benchmark::State& state) { XtsOurs(state, false); }

void BM_XtsOpenSsl(benchmark::State& state) {
  std::vector<uint8_t> key = Random(64, 1);
  std::vector<uint8_t> data = Random(kUnits * kDataUnitSize, 2);
  test::OpenSslXts xts(key.data(), true);
  for (auto _ : state) {
    if (!xts.Units(6, data.data(), data.data(), kUnits)) state.SkipWithError("OpenSSL XTS failed");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_HeaderTrialOurs(benchmark::State& state) {
  std::vector<uint8_t> area = Random(kHeaderAreaSize, 3);
  HeaderPassword password{};
  password.length = 32;
  std::memset(password.text, 'p', 32);
  for (auto _ : state) {
    CryptoContextPtr ctx;
    int result = HeaderUnlock(false, std::span<const uint8_t, kHeaderAreaSize>(area.data(), kHeaderAreaSize),
                              password, &ctx, nullptr);
    if (result != kMountHeaderNotOpened) state.SkipWithError("random header opened");
  }
}

void BM_HeaderTrialOpenSsl(benchmark::State& state) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  struct Prf {
    const char* name;
    int iterations;
  };
  const Prf prfs[] = {{"RIPEMD160", 2000}, {"SHA512", 1000}, {"WHIRLPOOL", 1000}, {"SHA1", 2000}};
  EVP_MD* mds[4];
  for (int i = 0; i < 4; ++i) mds[i] = EVP_MD_fetch(nullptr, prfs[i].name, nullptr);
  std::vector<uint8_t> salt = Random(64, 3);
  std::string password(32, 'p');
  uint8_t key[64];
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i)
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), prfs[i].iterations, mds[i], sizeof(key), key);
    benchmark::DoNotOptimize(key);
  }
  for (EVP_MD* md : mds) EVP_MD_free(md);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(base);
}

BENCHMARK(BM_XtsOurs);
BENCHMARK(BM_XtsOursTables);
BENCHMARK(BM_XtsOpenSsl);
BENCHMARK(BM_HeaderTrialOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderTrialOpenSsl)->Unit(benchmark::kMillisecond);

using test::RatioReporter;

// Runs `once` for about a quarter of a second; returns runs per second.
double Rate(const std::function<void()>& once) {
  auto start = std::chrono::steady_clock::now();
  int runs = 0;
  do {
    once();
    ++runs;
  } while (test::SecondsSince(start) < 0.25);
  return runs / test::SecondsSince(start);
}

// XTS over many units in one call against OpenSSL's XTS over one buffer of
// the same size in one call (what the cipher alone can do), and against
// OpenSSL a unit at a time (its context set once, a tweak per unit); and the
// worst-case header unlock against the same PBKDF2 runs done one after the
// other by OpenSSL. Alternating rounds, medians with their ranges.
void RoundRatios() {
  const int rounds = test::BenchRounds();
  std::vector<uint8_t> key = Random(64, 1);
  CryptoContextPtr ctx = AesXtsContext(key);
  std::vector<uint8_t> data = Random(kUnits * kDataUnitSize, 2);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
  auto ours = [&] { return Rate([&] { EncryptSectors(data.data(), 6, kUnits, *ctx); }); };
  auto openssl = [&] {
    return Rate([&] {
      uint8_t iv[16] = {6};
      int n = 0;
      EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(evp, data.data(), &n, data.data(), int(data.size()));
    });
  };
  test::PrintRatio("XTS-AES-256, 128 units a call / OpenSSL one-call XTS", test::AlternateRounds(rounds, ours, openssl),
                   rounds, 0.9);
  EVP_CIPHER_CTX_free(evp);
  test::OpenSslXts perUnit(key.data(), true);
  auto opensslPerUnit = [&] { return Rate([&] { (void)perUnit.Units(6, data.data(), data.data(), kUnits); }); };
  test::PrintRatio("XTS-AES-256, 128 units a call / OpenSSL a unit at a time",
                   test::AlternateRounds(rounds, ours, opensslPerUnit), rounds, 0);

  std::vector<uint8_t> area = Random(kHeaderAreaSize, 3);
  HeaderPassword password{};
  password.length = 32;
  std::memset(password.text, 'p', 32);
  auto unlock = [&] {
    return Rate([&] {
      CryptoContextPtr opened;
      (void)HeaderUnlock(false, std::span<const uint8_t, kHeaderAreaSize>(area.data(), kHeaderAreaSize), password,
                         &opened, nullptr);
    });
  };
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  const char* names[] = {"RIPEMD160", "SHA512", "WHIRLPOOL", "SHA1"};
  const int iterations[] = {2000, 1000, 1000, 2000};
  EVP_MD* mds[4];
  for (int i = 0; i < 4; ++i) mds[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
  std::vector<uint8_t> salt(area.begin() + 0, area.begin() + 64);
  auto serial = [&] {
    return Rate([&] {
      uint8_t derived[kHeaderKeyLength];
      for (int i = 0; i < 4; ++i)
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.text), 32, salt.data(), int(salt.size()),
                          iterations[i], mds[i], sizeof derived, derived);
      benchmark::DoNotOptimize(derived);
    });
  };
  // A time ratio: the serial run's rate over ours.
  test::PrintRatio("worst-case header unlock time / serial OpenSSL PBKDF2 time",
                   test::AlternateRounds(rounds, serial, unlock), rounds, 0.35, true);
  for (EVP_MD* md : mds) EVP_MD_free(md);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(base);
}

}  // namespace
}  // namespace Norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double xts = reporter.Ratio("BM_XtsOpenSsl", "BM_XtsOurs");
  double header = reporter.Ratio("BM_HeaderTrialOurs", "BM_HeaderTrialOpenSsl");
  // Single runs, for a first look; the ratios with goals are the rounds' below.
  std::printf("XTS-AES-256 512-byte units, our speed / OpenSSL a unit at a time (one run): %.2f\n", xts);
  std::printf("Worst-case header trial, our time / serial OpenSSL PBKDF2 time (one run): %.2f\n", header);
  Norvane::RoundRatios();
  benchmark::Shutdown();
  return 0;
}
