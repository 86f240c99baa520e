/*
 * Answers questions about one account from its shadow entry, and keeps a fingerprint of that entry
 * on disk for later comparison. Each answer scans the shadow file afresh through ReadEntry, so
 * nothing is cached between calls. KeepShadowFingerprint writes the digest, ShadowChangedSinceKept
 * recomputes and compares it, and ForgetShadowFingerprint removes it; all three first require
 * FolderTrusted to accept the folder. Failure to read the entry gives false or Unknown, never No.
 */
#include "signin/records/shadow_state.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/registry.h"
#include "platform/unique_fd.h"

namespace Norvane::signin {
namespace detail {
const char* g_shadowFileForTests = nullptr;
}  // namespace detail

namespace {

constexpr long kSecondsPerDay = 86400;

// The account's shadow entry, copied into locked memory (the hash is a
// secret of its own).
struct ShadowEntry {
  SecretBuffer hash;
  // Negative means the field is unset, which is also how the shadow reader reports an empty field.
  long lastChange = -1;
  long maxDays = -1;
};

bool ReadEntry(std::string_view user, ShadowEntry& out) {
  const char* path = detail::g_shadowFileForTests ? detail::g_shadowFileForTests : "/etc/shadow";
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  // The descriptor stays with fd until fdopen has succeeded, and is released only then. That
  // leaves exactly one owner to close it on either path.
  std::unique_ptr<FILE, decltype(&fclose)> file(fdopen(fd.get(), "r"), &fclose);
  if (!file) return false;
  (void)fd.release();
  // The strings in the parsed entry point into this buffer, so the hash has to be copied out
  // before returning. A line that does not fit ends the scan as a read error does, with false.
  SecretBuffer buffer(16384);
  struct spwd entry {};
  struct spwd* found = nullptr;
  while (fgetspent_r(file.get(), &entry, reinterpret_cast<char*>(buffer.data()), buffer.size(), &found) == 0 &&
         found != nullptr) {
    if (user != found->sp_namp) continue;
    const std::string_view hash = found->sp_pwdp ? found->sp_pwdp : "";
    out.hash.Assign(hash.data(), hash.size());
    out.lastChange = found->sp_lstchg;
    out.maxDays = found->sp_max;
    return true;
  }
  return false;
}

bool Fingerprint(std::string_view user, const SecretBuffer& hash, ShadowFingerprint& out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The zero byte marks where the name ends: without it, user "ab" with field "c" and user "a"
  // with field "bc" would give the same digest.
  const uint8_t zero = 0;
  unsigned int length = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), user.data(), user.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), &zero, 1) == 1 &&
         EVP_DigestUpdate(ctx.get(), hash.data(), hash.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

std::string FingerprintFolder() { return registry::MachineHiveFolder() + "/signin"; }
std::string FingerprintPath(std::string_view user) {
  return FingerprintFolder() + "/" + std::string(user) + ".shadow";
}

// The folder exists, is root's and nobody else's.
bool FolderTrusted(bool create) {
  const std::string folder = FingerprintFolder();
  // The umask can take bits from mkdir's mode, so a folder just created gets its mode set again.
  // One that already existed is not altered, only checked below.
  if (create && mkdir(folder.c_str(), 0700) == 0) (void)chmod(folder.c_str(), 0700);
  struct stat st {};
  // lstat does not follow a link, so a symlink in the folder's place fails the directory test. Any
  // group or other bit refuses it: 0750 & 077 leaves 050, while 0700 leaves 0.
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 077) == 0;
}

}  // namespace

bool ReadShadowFingerprint(std::string_view user, ShadowFingerprint& out) {
  ShadowEntry entry;
  return ReadEntry(user, entry) && Fingerprint(user, entry.hash, out);
}

ShadowAnswer ShadowPasswordExpired(std::string_view user) {
  ShadowEntry entry;
  if (!ReadEntry(user, entry)) return ShadowAnswer::Unknown;
  // Zero is handled first because the age test below takes only positive days.
  if (entry.lastChange == 0) return ShadowAnswer::Yes;
  const long today = static_cast<long>(std::time(nullptr) / kSecondsPerDay);
  // The last permitted day still counts as valid: with lastChange 20000 and maxDays 90, day 20090
  // gives No and day 20091 gives Yes. A negative value in either field switches the age test off.
  if (entry.lastChange > 0 && entry.maxDays >= 0 && today > entry.lastChange + entry.maxDays)
    return ShadowAnswer::Yes;
  return ShadowAnswer::No;
}

ShadowAnswer ShadowPasswordMatches(std::string_view user, const SecretBuffer& password) {
  ShadowEntry entry;
  if (!ReadEntry(user, entry)) return ShadowAnswer::Unknown;
  // crypt_r wants terminated texts; both copies stay in locked memory.
  SecretBuffer text(password.size() + 1), hash(entry.hash.size() + 1);
  std::copy(password.data(), password.data() + password.size(), text.data());
  std::copy(entry.hash.data(), entry.hash.data() + entry.hash.size(), hash.data());
  SecretValue<struct crypt_data> work;
  const char* result = crypt_r(reinterpret_cast<const char*>(text.data()),
                               reinterpret_cast<const char*>(hash.data()), &work.get());
  // crypt_r reports failure by null or by a text starting with '*', depending on the library. An
  // empty password field matches nothing, not even an empty password.
  if (result == nullptr || result[0] == '*' || entry.hash.empty()) return ShadowAnswer::No;
  const size_t length = std::strlen(result);
  // The lengths must agree first, since the comparison reads that many bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return length == entry.hash.size() && CRYPTO_memcmp(result, entry.hash.data(), length) == 0 ? ShadowAnswer::Yes
                                                                                             : ShadowAnswer::No;
}

bool KeepShadowFingerprint(std::string_view user) {
  ShadowFingerprint print{};
  // The folder is created only after the entry has been read, so a failed read leaves nothing on
  // disk.
  if (geteuid() != 0 || !ReadShadowFingerprint(user, print) || !FolderTrusted(true)) return false;
  const std::string path = FingerprintPath(user);
  // The digest goes to a side file that is renamed into place, so a reader finds the old
  // fingerprint or the whole new one. A leftover from an interrupted run is removed first, or
  // O_EXCL would refuse to create the file.
  const std::string temporary = path + ".new";
  (void)unlink(temporary.c_str());
  UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  // The data is synced before the rename, so the final name does not come to stand for unwritten
  // contents after a crash.
  const bool written = write(fd.get(), print.data(), print.size()) == ssize_t(print.size()) && fsync(fd.get()) == 0;
  fd.reset();
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    (void)unlink(temporary.c_str());
    return false;
  }
  return true;
}

void ForgetShadowFingerprint(std::string_view user) {
  if (FolderTrusted(false)) (void)unlink(FingerprintPath(user).c_str());
}

ShadowAnswer ShadowChangedSinceKept(std::string_view user) {
  if (!FolderTrusted(false)) return ShadowAnswer::Unknown;
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO; the regular file test below then
  // turns it away.
  UniqueFd fd(open(FingerprintPath(user).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return ShadowAnswer::Unknown;
  struct stat st {};
  ShadowFingerprint kept{}, now{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      read(fd.get(), kept.data(), kept.size()) != ssize_t(kept.size()))
    return ShadowAnswer::Unknown;
  if (!ReadShadowFingerprint(user, now)) return ShadowAnswer::Unknown;
  // Equal digests mean the entry is unchanged, hence No.
  return CRYPTO_memcmp(kept.data(), now.data(), now.size()) == 0 ? ShadowAnswer::No : ShadowAnswer::Yes;
}

}  // namespace Norvane::signin
