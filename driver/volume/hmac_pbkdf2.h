// HMAC (RFC 2104) and PBKDF2 (RFC 2898) over each hash of the volume format.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Norvane {

// The output is the HMAC truncated to outputLength (at most the digest size).
void HmacRipemd160(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                   uint8_t* output, size_t outputLength);
void HmacSha512(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                uint8_t* output, size_t outputLength);
void HmacWhirlpool(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                   uint8_t* output, size_t outputLength);
void HmacSha1(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
              uint8_t* output, size_t outputLength);

// outputLength may be up to 255 blocks of the HMAC's output.
void Pbkdf2Ripemd160(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength);
void Pbkdf2Sha512(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                  size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength);
void Pbkdf2Whirlpool(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength);
void Pbkdf2Sha1(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength);

// The same outputs from block firstBlock on (1 is the output's start), so
// that the blocks of one key can be derived apart, on several threads.
void Pbkdf2Ripemd160From(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                         uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock);
void Pbkdf2Sha512From(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                      uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock);
void Pbkdf2WhirlpoolFrom(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                         uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock);
void Pbkdf2Sha1From(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                    uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock);

// As the From functions, for the hash named, giving up once `stop` is set
// (false: the output is unfinished). Derivations that another has made
// needless stop on it.
enum class Pbkdf2Hash { Ripemd160, Sha512, Whirlpool, Sha1 };
bool Pbkdf2FromUntil(Pbkdf2Hash hash, const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength,
                     uint32_t firstBlock, const std::atomic<bool>& stop);

}  // namespace Norvane
