// Serves a single regular file over libfuse3's low-level API, decrypting what is read from a host
// file and encrypting what is written to it. RunReferenceFuse fills one Reference on its stack and
// passes it to the session as user data. The handlers get it back through Self and do not change
// it, so the loop's threads share it without a lock. Lookup gives the kernel inode 2 for the name
// "volume", and later calls come with that inode. Read and Write check the range, then go through
// Crypt, which numbers units by host offset.
#define FUSE_USE_VERSION 312
#include "testing/volume-mount/reference_fuse.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "driver/norvaned/fuse_settings.h"
#include "testing/support/openssl_xts.h"

namespace Norvane::test {
namespace {

constexpr fuse_ino_t kFile = 2;
constexpr char kName[] = "volume";
constexpr size_t kUnit = 512;

struct Reference {
  int fd = -1;
  uint64_t dataOffset = 0;
  uint64_t size = 0;
  uint8_t key[64] = {};
};

Reference* Self(fuse_req_t req) { return static_cast<Reference*>(fuse_req_userdata(req)); }

struct stat FileAttributes(const Reference& r) {
  struct stat st {};
  st.st_ino = kFile;
  st.st_mode = S_IFREG | 0600;
  st.st_nlink = 1;
  st.st_size = off_t(r.size);
  return st;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kName) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = kFile;
  entry.attr = FileAttributes(*Self(req));
  entry.attr_timeout = 1.0;
  entry.entry_timeout = 1.0;
  fuse_reply_entry(req, &entry);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st {};
  if (ino == FUSE_ROOT_ID) {
    st.st_ino = ino;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st = FileAttributes(*Self(req));
  }
  fuse_reply_attr(req, &st, 1.0);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kFile) fuse_reply_err(req, EISDIR);
  else fuse_reply_open(req, fi);
}

// One cipher context per FUSE thread and direction.
void Crypt(const Reference& r, bool encrypt, uint64_t hostOffset, const uint8_t* in, uint8_t* out, size_t size) {
  thread_local std::unique_ptr<OpenSslXts> contexts[2];
  // The flag is the index: decryption uses slot 0, encryption slot 1. A context is built on a
  // thread's first use and keeps that key for the thread's life, so a process can serve one key.
  std::unique_ptr<OpenSslXts>& xts = contexts[encrypt];
  if (!xts) xts = std::make_unique<OpenSslXts>(r.key, encrypt);
  (void)xts->Units(hostOffset / kUnit, in, out, size / kUnit);
}

// The sign is tested first because the remainder is taken in unsigned arithmetic. Offset 1024 with
// size 4096 passes and offset 100 fails; a size of zero passes.
bool Aligned(off_t offset, size_t size) { return offset >= 0 && offset % kUnit == 0 && size % kUnit == 0; }

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  const Reference& r = *Self(req);
  if (!Aligned(offset, size)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  // A read at or past the end becomes a zero-length reply, which the caller sees as end of file.
  // One that crosses the end is cut: with a size of 1048576, asking 131072 bytes at 1044480 gives
  // 4096.
  size = uint64_t(offset) >= r.size ? 0 : size_t(std::min<uint64_t>(size, r.size - uint64_t(offset)));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size + 1]);
  uint64_t hostOffset = r.dataOffset + uint64_t(offset);
  if (pread(r.fd, buffer.get(), size, off_t(hostOffset)) != ssize_t(size)) {
    fuse_reply_err(req, EIO);
    return;
  }
  Crypt(r, false, hostOffset, buffer.get(), buffer.get(), size);
  fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.get()), size);
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info*) {
  const Reference& r = *Self(req);
  // Unlike a read, a write that crosses the end is refused whole. The sum cannot wrap, since the
  // offset is known to be non-negative by then.
  if (!Aligned(offset, size) || uint64_t(offset) + size > r.size) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size + 1]);
  uint64_t hostOffset = r.dataOffset + uint64_t(offset);
  Crypt(r, true, hostOffset, reinterpret_cast<const uint8_t*>(data), buffer.get(), size);
  if (pwrite(r.fd, buffer.get(), size, off_t(hostOffset)) != ssize_t(size)) {
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_reply_write(req, size);
}

void Init(void*, fuse_conn_info* connection) { driver::ApplyConnectionSettings(connection); }

}  // namespace

int RunReferenceFuse(const std::string& host, uint64_t dataOffset, uint64_t size, const uint8_t key[64],
                     const std::string& mountPoint, int readyFd) {
  Reference r;
  r.fd = open(host.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  if (r.fd < 0) return 1;
  r.dataOffset = dataOffset;
  r.size = size;
  std::memcpy(r.key, key, sizeof r.key);
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  const char* argv[] = {"reference", "-o", "allow_other,default_permissions,fsname=reference"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &r);
  fuse_opt_free_args(&args);
  if (!session || fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, mountPoint.c_str()) != 0)
    return 1;
  // The read-ahead is set through the mount, which answers only once the
  // loop runs; ready after that.
  std::thread raise([&] {
    driver::RaiseReadAhead(mountPoint);
    if (write(readyFd, "ready\n", 6) != 6) fuse_session_exit(session);
    close(readyFd);
  });
  fuse_loop_config* config = driver::NewLoopConfig();
  int result = fuse_session_loop_mt(session, config);
  // The helper thread uses the session and may end it, so it has to finish before the session is
  // taken apart.
  raise.join();
  fuse_loop_cfg_destroy(config);
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  close(r.fd);
  return result == 0 ? 0 : 1;
}

}  // namespace Norvane::test
