#define FUSE_USE_VERSION 312
#include "driver/norvaned/volume_files.h"

#include <fuse3/fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/kio/io.h"

namespace Norvane::driver {

namespace {

VolumeFiles* Self() { return static_cast<VolumeFiles*>(fuse_get_context()->private_data); }

const VolumeFiles::Entry* Find(VolumeFiles* self, const char* path) {
  if (path[0] != '/') return nullptr;
  auto it = self->entries.find(path + 1);
  return it == self->entries.end() ? nullptr : &it->second;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(self, path);
  if (!e) return -ENOENT;
  st->st_mode = S_IFREG | (e->readOnly ? 0400 : 0600);
  st->st_nlink = 1;
  st->st_uid = e->owner;
  st->st_gid = e->group;
  st->st_size = off_t(e->size);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  for (const auto& [name, entry] : self->entries) fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(self, path);
  if (!e) return -ENOENT;
  if (e->readOnly && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  return 0;
}

// One transfer through the volume device, clipped at the end of the volume.
int Transfer(const char* path, bool write, uint8_t* data, size_t size, off_t offset) {
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(self, path);
  if (!e) return -ENOENT;
  if (offset < 0) return -EINVAL;
  if (uint64_t(offset) >= e->size) return 0;
  size = size_t(std::min<uint64_t>(size, e->size - uint64_t(offset)));
  if (size == 0) return 0;
  if (write && e->readOnly) return -EROFS;
  uint64_t done = 0;
  NTSTATUS status = kio::SendTransfer(e->device, nullptr, write, int64_t(offset), data, uint32_t(size), &done);
  if (!NT_SUCCESS(status)) return status == STATUS_MEDIA_WRITE_PROTECTED ? -EROFS : -EIO;
  return int(done);
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  return Transfer(path, false, reinterpret_cast<uint8_t*>(buffer), size, offset);
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
  return Transfer(path, true, reinterpret_cast<uint8_t*>(const_cast<char*>(buffer)), size, offset);
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(self, path);
  if (!e) return -ENOENT;
  return uint64_t(size) == e->size ? 0 : -EPERM;  // a volume keeps its size
}

int Flush(const char*, fuse_file_info*) { return 0; }
int Fsync(const char*, int, fuse_file_info*) { return 0; }

void* Init(fuse_conn_info*, fuse_config* config) {
  config->kernel_cache = 0;
  config->use_ino = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.flush = Flush;
  ops.fsync = Fsync;
  return ops;
}

}  // namespace

bool VolumeFiles::Start(const std::string& runDir) {
  mountPoint_ = runDir + "/volumes";
  std::error_code ec;
  std::filesystem::create_directories(mountPoint_, ec);
  chmod(mountPoint_.c_str(), 0755);
  static const fuse_operations ops = Operations();
  const char* argv[] = {"norvaned", "-o", "allow_other,default_permissions,fsname=norvane,subtype=norvane"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse_) return false;
  if (fuse_mount(fuse_, mountPoint_.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  loop_ = std::thread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, 8);
    (void)fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
  });
  return true;
}

void VolumeFiles::Stop() {
  if (!fuse_) return;
  fuse_exit(fuse_);
  // Unmounting ends the loop's read of the FUSE device.
  fuse_unmount(fuse_);
  if (loop_.joinable()) loop_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

void VolumeFiles::VolumeMounted(kio::DeviceObject* device, const VolumeExtension& volume) {
  std::unique_lock guard(lock);
  std::string name = "NorvaneVolume" + std::string(1, char('A' + volume.driveNumber));
  entries[name] = Entry{device, volume.ownerUid, 0, volume.readOnly != 0, volume.volumeSize};
}

void VolumeFiles::VolumeRemoved(kio::DeviceObject* device) {
  std::unique_lock guard(lock);
  std::erase_if(entries, [&](const auto& item) { return item.second.device == device; });
}

}  // namespace Norvane::driver
