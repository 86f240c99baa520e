// How the volume files' FUSE mount is set up: connection limits, read-ahead
// and the loop's threads. One place, so that whatever measures the volume
// files against another FUSE program can give that program the same.
#pragma once
#include <string>

struct fuse_conn_info;
struct fuse_loop_config;

namespace Norvane::driver {

// Buffered reads of a volume file arrive in requests of this size.
inline constexpr unsigned kVolumeReadAheadKiB = 1024;
// The kernel sends at most max_background read-ahead and asynchronous
// direct requests at a time, and holds the next ones back. A volume whose
// host is another volume's file needs such requests of that file while its
// own are pending: with the kernel's 12, sixteen readers of the inner
// volume would wait for ever.
inline constexpr unsigned kVolumeMaxBackground = 4096;
// Reads and writes of a volume on a plain host are served on the loop's
// threads, so there are more of them than cores.
inline constexpr unsigned kVolumeFuseThreads = 16;

// In the session's init handler.
void ApplyConnectionSettings(fuse_conn_info* connection);
// A loop configuration with the threads above, each with a device handle
// of its own (clone_fd), so that they do not queue on one to answer; the
// caller destroys it.
fuse_loop_config* NewLoopConfig();
// Once mounted: FUSE takes the smaller of its own read-ahead and the one
// the kernel offers (128 KiB), so the larger one is set on the mount's
// device info.
void RaiseReadAhead(const std::string& mountPoint);

}  // namespace Norvane::driver
