/*
 * Loads the old token library for one request, has it verify the user, and only then asks it for
 * the drive secret. The library is closed on every return, so its function pointers must not
 * outlive the call.
 */
#include "client/secure_drive/legacy_token.h"

#include <dlfcn.h>

#include "client/secure_drive/secure_drive_results.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using VerifyUserFn = int (*)(void*, int);
using HeaderPasswordFn = int (*)(const uint8_t*, uint8_t*);

class Library {
 public:
  // RTLD_NOW makes an unresolved symbol fail the load here and not in a later call; RTLD_LOCAL
  // keeps the library's symbols from other libraries.
  explicit Library(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_) ::dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  void* Find(const char* name) const { return ::dlsym(handle_, name); }

 private:
  void* handle_;
};

}  // namespace

int ReadLegacyDriveSecret(wxWindow* owner, const KeySet& keyBlob, SecretBuffer& secret) {
  // An absolute path, so that the loader never searches for the name.
  Library library(ReadInstallPath() + std::string(kLegacyLibraryFile));
  if (!library.loaded()) return kLegacyNoLibrary;
  auto verify = reinterpret_cast<VerifyUserFn>(library.Find("VerifyNorvaneUser"));
  if (!verify) return kLegacyNoLibrary;
  if (verify(owner, 1) != 0) return kLegacyCancelled;
  auto password = reinterpret_cast<HeaderPasswordFn>(library.Find("GetHdrPassword"));
  if (!password) return kLegacyNoPasswordCall;
  // The library writes through a bare pointer, so the 32 bytes must exist before the call.
  secret.Resize(32);
  return password(keyBlob.data(), secret.data());
}

}  // namespace Norvane
