// The explorer's way back: the last ten locations shown, and the two-entry
// trail that leads Up out of a vault to the token or group folder it was
// opened from. Pure state; the panel navigates to what these answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Norvane {

inline constexpr size_t kHistoryLength = 10;

class ExplorerHistory {
 public:
  // After the list was filled for a location.
  void Push(const std::string& location);
  // The entry to show, the index already moved; none at either end.
  std::optional<std::string> Back();
  std::optional<std::string> Forward();
  // Where Up goes from a location (querySuffix: "?search=..." while search
  // hits are shown, else empty).
  std::string Up(const std::string& location, const std::string& querySuffix);
  void RememberLocation(const std::string& location);
  void Clear();

  const std::vector<std::string>& Entries() const { return entries_; }
  size_t Index() const { return index_; }
  const std::string& TrailFirst() const { return trail_[0]; }
  const std::string& TrailSecond() const { return trail_[1]; }

 private:
  std::vector<std::string> entries_;
  uint8_t index_ = 0;
  std::string trail_[2];
};

}  // namespace Norvane
