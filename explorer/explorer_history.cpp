/*
 * Keeps visited locations in a list with a current index, next to a two-place trail of remembered
 * locations that Up can return to in place of a server root. Back and Forward move the index,
 * while Up changes neither list nor index.
 */
#include "explorer/explorer_history.h"

#include <string_view>

#include "core/vault/vault_url.h"

namespace Norvane {
namespace {

// The path of an nrv:// link without its query: "" or "/" at a server root.
std::string_view UrlPath(std::string_view location) {
  constexpr std::string_view kScheme = "nrv://";
  if (location.substr(0, kScheme.size()) == kScheme) location.remove_prefix(kScheme.size());
  const size_t slash = location.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = location.substr(slash);
  return path.substr(0, path.find('?'));
}

}  // namespace

void ExplorerHistory::Push(const std::string& location) {
  if (index_ < entries_.size() && entries_[index_] == location) return;
  if (!entries_.empty() && index_ >= entries_.size()) index_ = static_cast<uint8_t>(entries_.size() - 1);
  // Drops everything ahead of the current entry: with a, b, c and the index on b, pushing d gives
  // a, b, d.
  if (!entries_.empty()) entries_.erase(entries_.begin() + index_ + 1, entries_.end());
  entries_.push_back(location);
  index_ = static_cast<uint8_t>(entries_.size() - 1);
  if (entries_.size() > kHistoryLength) {
    entries_.erase(entries_.begin());
    // The oldest entry has gone, so the index moves down to stay on the new one.
    --index_;
  }
}

std::optional<std::string> ExplorerHistory::Back() {
  if (index_ == 0 || index_ >= entries_.size()) return std::nullopt;
  // Going back to the newest remembered location uses up the trail.
  if (entries_[index_ - 1] == trail_[0]) {
    trail_[0].clear();
    trail_[1].clear();
  }
  --index_;
  return entries_[index_];
}

std::optional<std::string> ExplorerHistory::Forward() {
  if (static_cast<size_t>(index_) + 1 >= entries_.size()) return std::nullopt;
  ++index_;
  return entries_[index_];
}

std::string ExplorerHistory::Up(const std::string& location, const std::string& querySuffix) {
  std::string target = location;
  if (querySuffix.empty()) target = ParentVaultUrl(location);
  if (querySuffix.empty() && target == location) {
    RememberLocation(target);
    return target;
  }
  // Up would end at a server root, so the newest remembered location is taken instead and the
  // older one moves up.
  if (ParentVaultUrl(target) == target && !trail_[0].empty()) {
    target = trail_[0];
    trail_[0] = trail_[1];
    trail_[1].clear();
  }
  return target;
}

void ExplorerHistory::RememberLocation(const std::string& location) {
  // A server root clears the trail.
  if (UrlPath(location).size() <= 1) {
    trail_[0].clear();
    trail_[1].clear();
    return;
  }
  if (trail_[0] == location)
    trail_[1].clear();
  else
    trail_[1] = trail_[0];
  trail_[0] = location;
}

void ExplorerHistory::Clear() {
  entries_.clear();
  index_ = 0;
  trail_[0].clear();
  trail_[1].clear();
}

}  // namespace Norvane
