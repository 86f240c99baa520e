// Arbitrary server text as an encrypted name component: it deciphers to a
// name without zero bytes or is refused with 31, never more than the
// longest component; and a name enciphered here reads back as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/net/vault_accounts.h"
#include "core/net/vault_files.h"
#include "core/net/vault_state.h"
#include "platform/secret_buffer.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace {

Norvane::NameCipher* g_cipher = nullptr;
// The longest encoded component that is read.
constexpr size_t kLongestEncoded = 264;

}  // namespace

// The name cipher's settings in a file of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const std::string path = "/tmp/norvane-name-fuzz-" + std::to_string(::getpid()) + ".conf";
  {
    std::ofstream out(path);
    out << Norvane::kNameCounterFirstSetting << " = 5a\n"
        << Norvane::kNameLengthOffsetSetting << " = 11\n"
        << Norvane::kNameCounterRestSetting << " = 0102030405060708090a0b0c0d0e\n";
  }
  ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
  Norvane::settings::Reload();
  Norvane::SecretBuffer key{Norvane::kVaultKeySize};
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  static Norvane::NameCipher cipher;
  if (!cipher.Open(key)) std::abort();
  g_cipher = &cipher;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string name = "kept/";
  const uint32_t r = Norvane::DecryptNameComponent(name, text, *g_cipher);
  if (r != Norvane::ERROR_SUCCESS && r != Norvane::ERROR_GEN_FAILURE) std::abort();
  if (!name.starts_with("kept/")) std::abort();
  if (r != Norvane::ERROR_SUCCESS && name != "kept/") std::abort();
  if (name.find('\0') != std::string::npos || name.size() > 5 + text.size()) std::abort();

  // The same bytes as a name: enciphered and read back unchanged.
  if (size == 0 || size > Norvane::kMaxNameComponent || text.find('\0') != std::string_view::npos) return 0;
  std::string encoded;
  if (!Norvane::EncryptNameComponent(encoded, text, *g_cipher)) std::abort();
  if (encoded.size() > kLongestEncoded) return 0;  // read as no name at all
  std::string back;
  if (Norvane::DecryptNameComponent(back, encoded, *g_cipher) != Norvane::ERROR_SUCCESS || back != text) std::abort();
  return 0;
}
