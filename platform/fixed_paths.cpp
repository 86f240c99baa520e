/*
 * Holds one process-wide atomic flag that nothing here clears once set.
 */
#include "platform/fixed_paths.h"

#include <atomic>

namespace Norvane {
namespace {
std::atomic<bool> g_fixed{false};
}  // namespace

void UseFixedSystemPaths() noexcept { g_fixed.store(true); }
bool FixedSystemPaths() noexcept { return g_fixed.load(); }

}  // namespace Norvane
