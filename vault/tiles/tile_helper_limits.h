// What the tile helper process may take; shared by the helper and the
// vault process that starts it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Norvane {

inline constexpr char kTileHelperName[] = "norvane-tile-helper";
// A larger picture gets no tile.
inline constexpr size_t kTileHelperInputLimit = 64u << 20;
// More output than this is no tile.
inline constexpr size_t kTileHelperOutputLimit = 8u << 20;
inline constexpr uint64_t kTileHelperCpuSeconds = 20;
inline constexpr uint64_t kTileHelperMemoryBytes = 1ULL << 30;
// How long the vault process waits for one helper before it ends it.
inline constexpr int kTileHelperWaitMs = 30000;

}  // namespace Norvane
