// A small BCrypt-shaped AES surface (ECB and GCM) on OpenSSL 3 EVP, so the
// channel ciphers can keep the shape of the provider calls they were
// designed around. Only what those ciphers use is here: the "AES"
// provider, the "ChainingMode" and "ObjectLength" properties, symmetric
// keys of 16, 24 or 32 bytes, ECB encryption of whole blocks, and one-shot
// GCM sealing and opening with a 12-byte nonce.
//
// The key schedule lives in OpenSSL's own memory, which it wipes when the
// key is destroyed; the caller's key object buffer only holds the
// bookkeeping, so it may be a SecretBuffer or plain memory.
#pragma once
#include <cstdint>

#include "platform/ntstatus.h"

namespace Norvane {

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;


inline bool BCRYPT_SUCCESS(NTSTATUS status) { return status >= 0; }

inline constexpr const wchar_t* BCRYPT_AES_ALGORITHM = L"AES";
inline constexpr const wchar_t* BCRYPT_CHAINING_MODE = L"ChainingMode";
inline constexpr const wchar_t* BCRYPT_OBJECT_LENGTH = L"ObjectLength";
inline constexpr const wchar_t* BCRYPT_CHAIN_MODE_ECB = L"ChainingModeECB";
inline constexpr const wchar_t* BCRYPT_CHAIN_MODE_GCM = L"ChainingModeGCM";

inline constexpr uint32_t BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION = 1;

// Padding info of a GCM call. Chained calls (a MAC context or the chain
// flag) are not offered.
struct BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO {
  uint32_t cbSize = sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO);
  uint32_t dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
  uint8_t* pbNonce = nullptr;
  uint32_t cbNonce = 0;
  uint8_t* pbAuthData = nullptr;
  uint32_t cbAuthData = 0;
  uint8_t* pbTag = nullptr;
  uint32_t cbTag = 0;
  uint8_t* pbMacContext = nullptr;
  uint32_t cbMacContext = 0;
  uint32_t cbAAD = 0;
  uint64_t cbData = 0;
  uint32_t dwFlags = 0;
};

// pszImplementation must be null (the default provider); dwFlags 0.
[[nodiscard]] NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, const wchar_t* pszAlgId,
                                     const wchar_t* pszImplementation, uint32_t dwFlags);
[[nodiscard]] NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, uint32_t dwFlags);

// "ChainingMode" on a provider handle: the value is a null-terminated wide
// mode name, cbInput its size in bytes with the terminator.
[[nodiscard]] NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty,
                           const uint8_t* pbInput, uint32_t cbInput, uint32_t dwFlags);
// "ObjectLength" (a uint32_t) on a provider handle.
[[nodiscard]] NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty, uint8_t* pbOutput,
                           uint32_t cbOutput, uint32_t* pcbResult, uint32_t dwFlags);

// The key takes the provider's chaining mode at this moment. With
// cbKeyObject 0 the key object is allocated here; otherwise pbKeyObject
// must hold at least "ObjectLength" bytes and outlive the key.
[[nodiscard]] NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                    uint8_t* pbKeyObject, uint32_t cbKeyObject,
                                    const uint8_t* pbSecret, uint32_t cbSecret, uint32_t dwFlags);
[[nodiscard]] NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// ECB: no padding info, no IV, whole blocks. GCM: padding info with a
// 12-byte nonce and a 12..16-byte tag, no IV; encryption writes the tag,
// decryption checks it and gives STATUS_AUTH_TAG_MISMATCH (with the output
// zeroed) when it does not verify. pbOutput may equal pbInput.
[[nodiscard]] NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, const uint8_t* pbInput, uint32_t cbInput,
                       void* pPaddingInfo, uint8_t* pbIV, uint32_t cbIV, uint8_t* pbOutput,
                       uint32_t cbOutput, uint32_t* pcbResult, uint32_t dwFlags);
[[nodiscard]] NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, const uint8_t* pbInput, uint32_t cbInput,
                       void* pPaddingInfo, uint8_t* pbIV, uint32_t cbIV, uint8_t* pbOutput,
                       uint32_t cbOutput, uint32_t* pcbResult, uint32_t dwFlags);

}  // namespace Norvane
