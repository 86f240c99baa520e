// The private cache of read-only copies that opening a vault file makes:
// a folder only the user can enter, in the user's runtime folder (never a
// shared temporary folder), holding files only the user can read.
#pragma once
#include <cstdint>
#include <string>

namespace Norvane {

inline constexpr char kFileCacheName[] = "rv_cache";

// "$XDG_RUNTIME_DIR/rv_cache/"; empty when the runtime folder is not set
// or not an absolute path.
std::string FileCacheFolder();

// The cache folder, made (0700) when missing; an existing one must be a
// folder of the user's own, not a link, and is closed to others again.
// 0, 3 without a runtime folder, 5 when it is not the user's, else the
// system's code.
[[nodiscard]] uint32_t PrepareFileCache(std::string& folder);

// A finished copy becomes readable by its owner only (0400); unsealed
// (0600) before a copy of the same name is brought up to date. Never
// through a link. 0 or the system's code.
[[nodiscard]] uint32_t SealCachedCopy(const std::string& path, bool sealed = true);

// Sound and video that are opened while they still download: an
// upper-case extension found in "MP3 WMA RAM" or "RM WMV ASF FLV".
bool IsStreamedMediaName(const std::string& name);

}  // namespace Norvane
