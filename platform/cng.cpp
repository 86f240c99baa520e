/*
 * Maps a provider-style AES interface onto OpenSSL EVP contexts. A provider handle carries only a
 * chaining mode, which has to be set before a key is generated; the key copies it and owns the
 * contexts made from the secret. Encryption and decryption share one path that checks handle,
 * buffers and flags, then branches by the key's mode. Failures come back as status codes, and
 * handles are recognised by the tag at the start of the object behind them.
 */
#include "platform/cng.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace Norvane {
namespace {

// Tags tell a provider handle from a key handle, and a live one from a
// destroyed one, so a confused caller gets STATUS_INVALID_HANDLE.
constexpr uint32_t kAlgorithmMagic = 0x41455341;  // "AESA"
constexpr uint32_t kKeyMagic = 0x4145534B;        // "AESK"

enum class Mode { Cbc, Ecb, Gcm };

// Keys copy the mode and keep no pointer back, so a provider can be closed or switched to another
// mode while its keys stay in use.
struct Algorithm {
  uint32_t magic = kAlgorithmMagic;
  Mode mode = Mode::Cbc;  // the provider's default; no key is made for it
};

struct Key {
  uint32_t magic = kKeyMagic;
  Mode mode = Mode::Ecb;
  // Tells BCryptDestroyKey whether to delete the object or only run its destructor in the caller's
  // buffer.
  bool ownsMemory = false;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;  // GCM only
};

// Room for a Key plus the worst loss to alignment. With a 32-byte Key aligned to 8 this is 39: a
// buffer starting one byte past a boundary loses 7 and still has 32.
constexpr uint32_t kObjectLength = sizeof(Key) + alignof(Key) - 1;
// Also EVP's default IV length for GCM, which is why no call sets the length.
constexpr size_t kGcmNonceSize = 12;
// Fits an int, which EVP takes as length, and is a multiple of 16, so splitting ECB data never
// cuts a block. The largest uint32_t length needs four chunks.
constexpr int kMaxChunk = 1 << 30;

Algorithm* AsAlgorithm(BCRYPT_HANDLE h) {
  auto* a = static_cast<Algorithm*>(h);
  return (a != nullptr && a->magic == kAlgorithmMagic) ? a : nullptr;
}

Key* AsKey(BCRYPT_KEY_HANDLE h) {
  auto* k = static_cast<Key*>(h);
  return (k != nullptr && k->magic == kKeyMagic) ? k : nullptr;
}

// Only a may be null, and then nothing matches; b must be a real string.
bool SameName(const wchar_t* a, const wchar_t* b) { return a != nullptr && std::wcscmp(a, b) == 0; }

// keySize is in bytes. Cbc has no name at any size, so null means either a bad size or a mode
// without keys.
const char* CipherName(Mode mode, uint32_t keySize) {
  if (mode == Mode::Ecb) {
    if (keySize == 16) return "AES-128-ECB";
    if (keySize == 24) return "AES-192-ECB";
    if (keySize == 32) return "AES-256-ECB";
  } else if (mode == Mode::Gcm) {
    if (keySize == 16) return "AES-128-GCM";
    if (keySize == 24) return "AES-192-GCM";
    if (keySize == 32) return "AES-256-GCM";
  }
  return nullptr;
}

// EVP_CIPHER_CTX_free accepts null, so this also serves ECB keys, which have no dec, and keys
// whose setup stopped halfway.
void FreeKeyContexts(Key* key) {
  EVP_CIPHER_CTX_free(key->enc);  // frees and cleanses the key schedule
  EVP_CIPHER_CTX_free(key->dec);
  key->enc = key->dec = nullptr;
}

// Runs the update over any length in chunks EVP accepts.
bool Update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, uint32_t n, bool encrypt) {
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, kMaxChunk));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, chunk)
                     : EVP_DecryptUpdate(ctx, out + done, &written, in + done, chunk);
    // Whole ECB blocks and GCM data give as many bytes as they take, so a different count is an
    // error. A length of 0 makes no EVP call and succeeds.
    if (ok != 1 || written != chunk) return false;
    done += static_cast<size_t>(chunk);
  }
  return true;
}

NTSTATUS CheckGcmInfo(const void* padding, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*& info) {
  info = static_cast<const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*>(padding);
  // Size and version come first: they show that the caller's structure has the layout the later
  // checks read.
  if (info == nullptr || info->cbSize != sizeof(*info) ||
      info->dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION)
    return STATUS_INVALID_PARAMETER;
  if (info->pbMacContext != nullptr || info->cbMacContext != 0 || info->dwFlags != 0)
    return STATUS_NOT_SUPPORTED;
  if (info->pbNonce == nullptr || info->cbNonce != kGcmNonceSize) return STATUS_INVALID_PARAMETER;
  if (info->pbTag == nullptr || info->cbTag < 12 || info->cbTag > 16) return STATUS_INVALID_PARAMETER;
  if (info->cbAuthData != 0 && info->pbAuthData == nullptr) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS CheckBuffers(const uint8_t* in, uint32_t cbInput, const uint8_t* out, uint32_t cbOutput,
                      uint32_t* pcbResult) {
  if (pcbResult == nullptr) return STATUS_INVALID_PARAMETER;
  *pcbResult = 0;
  // Null buffers are fine for empty input, so GCM can authenticate associated data alone. With
  // input, a null output is an error and not a size query. The count is already 0 here, so a
  // failure from now on reports no bytes.
  if (cbInput != 0 && (in == nullptr || out == nullptr)) return STATUS_INVALID_PARAMETER;
  if (cbOutput < cbInput) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
}

NTSTATUS GcmCrypt(Key* key, const uint8_t* in, uint32_t n, void* padding, uint8_t* out,
                  uint32_t* pcbResult, bool encrypt) {
  const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* info = nullptr;
  NTSTATUS status = CheckGcmInfo(padding, info);
  if (status != STATUS_SUCCESS) return status;
  EVP_CIPHER_CTX* ctx = encrypt ? key->enc : key->dec;
  int unused = 0;
  // Null cipher and key keep the schedule set at generation; only the nonce is new, which starts a
  // fresh message. The context changes with each call, so calls on one key must not overlap
  // between threads.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, info->pbNonce, encrypt ? 1 : 0) != 1)
    return STATUS_INVALID_PARAMETER;
  // A null output marks these bytes as associated data. They must go in before the first data
  // byte, the order GCM hashes them in.
  if (info->cbAuthData != 0 &&
      (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &unused, info->pbAuthData,
                                   static_cast<int>(info->cbAuthData))
               : EVP_DecryptUpdate(ctx, nullptr, &unused, info->pbAuthData,
                                   static_cast<int>(info->cbAuthData))) != 1)
    return STATUS_INVALID_PARAMETER;
  if (!Update(ctx, out, in, n, encrypt)) return STATUS_INVALID_PARAMETER;
  uint8_t tail[16];
  if (encrypt) {
    // The tag exists only after the final step, so it is fetched second. The final step adds no
    // GCM output; tail merely gives it a valid place to write.
    if (EVP_EncryptFinal_ex(ctx, tail, &unused) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(info->cbTag), info->pbTag) != 1)
      return STATUS_INVALID_PARAMETER;
  } else {
    // The expected tag must be set before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(info->cbTag), info->pbTag) != 1)
      return STATUS_INVALID_PARAMETER;
    // By now the plaintext is already in out, so it has to be wiped on a mismatch. When out is the
    // same buffer as in, the ciphertext is gone as well.
    if (EVP_DecryptFinal_ex(ctx, tail, &unused) != 1) {
      // Unverified plaintext never reaches the caller.
      if (n != 0) OPENSSL_cleanse(out, n);
      return STATUS_AUTH_TAG_MISMATCH;
    }
  }
  *pcbResult = n;
  return STATUS_SUCCESS;
}

NTSTATUS Crypt(BCRYPT_KEY_HANDLE hKey, const uint8_t* in, uint32_t n, void* padding, uint8_t* iv,
               uint32_t cbIV, uint8_t* out, uint32_t cbOutput, uint32_t* pcbResult, uint32_t dwFlags,
               bool encrypt) {
  Key* key = AsKey(hKey);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status = CheckBuffers(in, n, out, cbOutput, pcbResult);
  if (status != STATUS_SUCCESS) return status;
  if (dwFlags != 0) return STATUS_NOT_SUPPORTED;
  // GCM takes its nonce from the padding info and ECB has none, so an IV argument is wrong for
  // both.
  if (iv != nullptr || cbIV != 0) return STATUS_INVALID_PARAMETER;
  if (key->mode == Mode::Gcm) return GcmCrypt(key, in, n, padding, out, pcbResult, encrypt);
  // ECB: encryption of whole blocks only; the channel never decrypts ECB.
  if (!encrypt) return STATUS_NOT_SUPPORTED;
  if (padding != nullptr) return STATUS_INVALID_PARAMETER;
  // A length of 20 is refused here; 0 passes and gives 0 bytes.
  if (n % 16 != 0) return STATUS_INVALID_BUFFER_SIZE;
  // The context is used again without a new init: ECB carries nothing from block to block, and
  // whole blocks leave nothing buffered.
  if (!Update(key->enc, out, in, n, true)) return STATUS_INVALID_PARAMETER;
  *pcbResult = n;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, const wchar_t* pszAlgId,
                                     const wchar_t* pszImplementation, uint32_t dwFlags) {
  if (phAlgorithm == nullptr) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  if (pszImplementation != nullptr || dwFlags != 0) return STATUS_NOT_SUPPORTED;
  if (!SameName(pszAlgId, BCRYPT_AES_ALGORITHM)) return STATUS_NOT_FOUND;
  auto* alg = new (std::nothrow) Algorithm;
  if (alg == nullptr) return STATUS_NO_MEMORY;
  *phAlgorithm = alg;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, uint32_t dwFlags) {
  Algorithm* alg = AsAlgorithm(hAlgorithm);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  // With nonzero flags the provider stays open and its handle valid.
  if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
  alg->magic = 0;
  delete alg;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty,
                           const uint8_t* pbInput, uint32_t cbInput, uint32_t dwFlags) {
  Algorithm* alg = AsAlgorithm(hObject);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
  if (!SameName(pszProperty, BCRYPT_CHAINING_MODE)) return STATUS_NOT_SUPPORTED;
  if (pbInput == nullptr || cbInput < sizeof(wchar_t) || cbInput % sizeof(wchar_t) != 0)
    return STATUS_INVALID_PARAMETER;
  // The value must be terminated within its stated size.
  size_t chars = cbInput / sizeof(wchar_t);
  // pbInput is a byte pointer with no promise of alignment, so the name is copied into real
  // wchar_t storage before it is compared.
  std::unique_ptr<wchar_t[]> name(new (std::nothrow) wchar_t[chars]);
  if (!name) return STATUS_NO_MEMORY;
  std::memcpy(name.get(), pbInput, cbInput);
  // With a 4-byte wchar_t, "ChainingModeGCM" takes 64 bytes; passing 60 ends on the 'M' and fails
  // here. An unknown name further down leaves the old mode in place.
  if (name[chars - 1] != L'\0') return STATUS_INVALID_PARAMETER;
  if (SameName(name.get(), BCRYPT_CHAIN_MODE_ECB)) {
    alg->mode = Mode::Ecb;
  } else if (SameName(name.get(), BCRYPT_CHAIN_MODE_GCM)) {
    alg->mode = Mode::Gcm;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, const wchar_t* pszProperty, uint8_t* pbOutput,
                           uint32_t cbOutput, uint32_t* pcbResult, uint32_t dwFlags) {
  if (AsAlgorithm(hObject) == nullptr) return STATUS_INVALID_HANDLE;
  if (dwFlags != 0 || pcbResult == nullptr) return STATUS_INVALID_PARAMETER;
  if (!SameName(pszProperty, BCRYPT_OBJECT_LENGTH)) return STATUS_NOT_SUPPORTED;
  *pcbResult = sizeof(uint32_t);
  // A null output asks for the size only. The count is 4 in that case and also when the buffer
  // turns out too small.
  if (pbOutput == nullptr) return STATUS_SUCCESS;
  if (cbOutput < sizeof(uint32_t)) return STATUS_BUFFER_TOO_SMALL;
  uint32_t length = kObjectLength;
  std::memcpy(pbOutput, &length, sizeof length);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                    uint8_t* pbKeyObject, uint32_t cbKeyObject,
                                    const uint8_t* pbSecret, uint32_t cbSecret, uint32_t dwFlags) {
  if (phKey == nullptr) return STATUS_INVALID_PARAMETER;
  *phKey = nullptr;
  Algorithm* alg = AsAlgorithm(hAlgorithm);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  if (dwFlags != 0 || pbSecret == nullptr) return STATUS_INVALID_PARAMETER;
  const char* name = CipherName(alg->mode, cbSecret);
  // Tested before the name, which is null for Cbc too, so a provider whose mode was never set
  // gives STATUS_NOT_SUPPORTED and not a complaint about the key size.
  if (alg->mode == Mode::Cbc) return STATUS_NOT_SUPPORTED;
  if (name == nullptr) return STATUS_INVALID_PARAMETER;

  Key* key = nullptr;
  if (cbKeyObject == 0) {
    key = new (std::nothrow) Key;
    if (key == nullptr) return STATUS_NO_MEMORY;
    key->ownsMemory = true;
  } else {
    if (pbKeyObject == nullptr) return STATUS_INVALID_PARAMETER;
    // The full length is demanded even of a buffer that happens to be aligned, so acceptance does
    // not depend on its address.
    if (cbKeyObject < kObjectLength) return STATUS_BUFFER_TOO_SMALL;
    void* place = pbKeyObject;
    size_t space = cbKeyObject;
    // Moves place up to the next aligned address, so the key handle can differ from pbKeyObject;
    // later calls must use the handle.
    if (std::align(alignof(Key), sizeof(Key), place, space) == nullptr) return STATUS_BUFFER_TOO_SMALL;
    key = new (place) Key;
  }
  key->mode = alg->mode;

  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  bool ok = cipher != nullptr;
  if (ok) {
    key->enc = EVP_CIPHER_CTX_new();
    ok = key->enc != nullptr && EVP_EncryptInit_ex(key->enc, cipher, nullptr, pbSecret, nullptr) == 1;
  }
  if (ok && key->mode == Mode::Ecb) ok = EVP_CIPHER_CTX_set_padding(key->enc, 0) == 1;
  // GCM gets a context for each direction, so sealing and opening with one key do not disturb each
  // other's state.
  if (ok && key->mode == Mode::Gcm) {
    key->dec = EVP_CIPHER_CTX_new();
    ok = key->dec != nullptr && EVP_DecryptInit_ex(key->dec, cipher, nullptr, pbSecret, nullptr) == 1;
  }
  // The contexts hold their own reference to the cipher, so this one can go at once; null is
  // accepted if the fetch failed.
  EVP_CIPHER_free(cipher);
  // The half-built key goes through the normal destroy path, which frees the contexts it has and
  // releases the object by ownsMemory. *phKey is still null.
  if (!ok) {
    (void)BCryptDestroyKey(key);
    return STATUS_NO_MEMORY;
  }
  *phKey = key;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  Key* key = AsKey(hKey);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  FreeKeyContexts(key);
  key->magic = 0;
  if (key->ownsMemory) {
    delete key;
  } else {
    // The caller's buffer is not freed; it can be reused once the key is gone.
    key->~Key();
  }
  return STATUS_SUCCESS;
}

// The GCM tag goes out through the padding info, so *pcbResult counts the ciphertext alone and
// equals cbInput.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, const uint8_t* pbInput, uint32_t cbInput,
                       void* pPaddingInfo, uint8_t* pbIV, uint32_t cbIV, uint8_t* pbOutput,
                       uint32_t cbOutput, uint32_t* pcbResult, uint32_t dwFlags) {
  return Crypt(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult,
               dwFlags, true);
}

// Works for GCM keys only; an ECB key gives STATUS_NOT_SUPPORTED. After a tag mismatch *pcbResult
// is 0.
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, const uint8_t* pbInput, uint32_t cbInput,
                       void* pPaddingInfo, uint8_t* pbIV, uint32_t cbIV, uint8_t* pbOutput,
                       uint32_t cbOutput, uint32_t* pcbResult, uint32_t dwFlags) {
  return Crypt(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult,
               dwFlags, false);
}

}  // namespace Norvane
