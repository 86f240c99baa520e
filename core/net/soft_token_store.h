// Soft tokens on disk: one file per token in the user's data folder
// ($XDG_DATA_HOME/norvane/SoftTokens/, else ~/.local/share/norvane/SoftTokens/,
// owner-only), named after the TokenId ("02-00-00-12-AB.dat").
//
// A file is one TLV element 0x7C holding, in order: 0x89 TokenId (5 bytes),
// 0x8A server host, 0x8B account, 0x90 note (present even when empty),
// 0x8C stored key (32 bytes), 0x8D login counter, 0x8E server port (only
// when not 443), 0x8F format version (1); then the SHA-256 of that element.
//
// The store has no lock of its own: callers serialise through their session
// lock. A rewrite goes through a new file renamed over the old one, so a
// crash leaves either the old or the new token, never a torn one.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane {

inline constexpr uint32_t kSoftTokenDefaultPort = 443;

// Working state of one login in progress; wiped by the login when it ends.
struct SoftTokenLoginScratch {
  bool inProgress = false;
  SecretBuffer tokenKey{32};     // the opened token key
  SecretBuffer nextKey{32};      // the next token key
  SecretBuffer serverValue{32};  // the server's value
  SecretBuffer clientKey{32};    // first client random, opened
  SecretBuffer serverProof{32};  // second client random, sealed: the proof expected back

  // Zeroes every value and clears the flag.
  void Wipe();
};

// One stored soft token in memory. Move-only (its keys are SecretBuffers).
struct SoftTokenRecord {
  std::string account;
  std::string note;
  std::string serverHost;
  uint32_t serverPort = kSoftTokenDefaultPort;
  bool valid = false;          // holds a usable token; only a valid record is written
  bool keyChanged = false;     // the stored key was replaced: write the file again
  bool pinKeyPresent = false;  // pinKey has been computed from the user's PIN
  TokenId tokenId{};
  SecretBuffer pinKey{32};     // SHA-256 of the PIN; never written
  SecretBuffer storedKey{32};  // token key under AES-256-ECB with pinKey
  uint32_t loginCounter = 0;
  SoftTokenLoginScratch scratch;

  SoftTokenRecord();

  // The file bytes; empty when the record is not valid.
  SecretBuffer Serialize() const;
  // True when bytes are a whole, intact soft-token file of a known version;
  // the record is then filled and valid. Otherwise only valid (cleared) and
  // the port (443) change.
  bool Parse(std::span<const uint8_t> bytes);

  // Login steps (soft_token_login.cpp). AnswerChallenge replaces the
  // server's challenge in bytes by the response; with a session value given
  // it is replaced by its encryption under the opened first random. False
  // when the record is not valid, has no PIN key, or the challenge is
  // malformed. ConfirmServer checks the server's proof of the response made
  // last and, when it holds, rotates the key (keyChanged set, counter + 1),
  // hands out the first random opened (keyA) and the new key (keyB) when
  // asked, and empties bytes.
  bool AnswerChallenge(std::vector<uint8_t>& bytes, std::array<uint8_t, 16>* sessionValue);
  bool ConfirmServer(std::vector<uint8_t>& bytes, SecretBuffer* keyA, SecretBuffer* keyB);
};

// An entry of the soft-token list.
struct SoftTokenSummary {
  TokenId tokenId{};
  std::string account;
  std::string serverHost;
  uint32_t serverPort = kSoftTokenDefaultPort;
  int64_t fileTime = 0;  // last write, seconds since 1970 UTC
  uint32_t loginCounter = 0;
};

// The store folder with a trailing '/', created when missing; empty when
// the user has no data folder.
std::string SoftTokenPath();
// The token's file path.
std::string SoftTokenPath(const TokenId& id);

// The TokenIds named by the store's "*.dat" files (in name order) and, when
// asked, their last-write times. A name that is not a TokenId still gives
// an entry, with whatever ParseTokenId reads from it.
void ListSoftTokenFiles(std::vector<TokenId>& ids, std::vector<int64_t>* fileTimes = nullptr);

// 0; ERROR_INVALID_PARAMETER when the contents are not an intact soft-token
// file; else the Win32 code of opening or reading (ERROR_FILE_NOT_FOUND for
// a missing file).
[[nodiscard]] uint32_t ReadSoftTokenFile(const TokenId& id, SoftTokenRecord& record);
// 0 or the Win32 code of creating, writing or renaming. An invalid record is
// refused with ERROR_INVALID_PARAMETER and the file is left as it was.
[[nodiscard]] uint32_t WriteSoftTokenFile(const SoftTokenRecord& record);
// 0 or the Win32 code of removing the file.
[[nodiscard]] uint32_t DeleteSoftTokenFile(const TokenId& id);

namespace detail {
// Forgets the base folder found earlier, so the next use looks again (tests).
void ForgetSoftTokenFolder();
// Called by WriteSoftTokenFile after the new file is complete and flushed,
// just before it replaces the old one. Null in production.
extern void (*g_softTokenBeforeReplaceHook)();
}  // namespace detail

}  // namespace Norvane
