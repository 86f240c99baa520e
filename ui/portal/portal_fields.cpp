/*
 * Keeps text pairs in an ordered map and overwrites each value's memory before it is replaced or
 * dropped. Set, Erase, Clear, both assignments and the destructor rely on WipeText for that, so
 * new code that drops a value must call it too. Views from Find and Get point into the map and end
 * with the next change to that field.
 */
#include "ui/portal/portal_fields.h"

#include "platform/secret_buffer.h"

namespace Norvane {

void WipeText(std::string& text) noexcept {
  // Growing to the full capacity needs no reallocation and brings leftovers of an earlier, longer
  // text into the wiped range.
  text.resize(text.capacity());
  SecureWipe(text.data(), text.size());
  text.clear();
}

PortalFields& PortalFields::operator=(const PortalFields& other) {
  if (this != &other) {
    Clear();
    map_ = other.map_;
  }
  return *this;
}

PortalFields& PortalFields::operator=(PortalFields&& other) noexcept {
  if (this != &other) {
    Clear();
    map_ = std::move(other.map_);
    other.map_.clear();
  }
  return *this;
}

PortalFields::~PortalFields() { Clear(); }

void PortalFields::Set(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(std::string(key), std::string(value));
    return;
  }
  // Wiped first, since assign may move to a larger buffer and free this one. The new value must
  // therefore not be a view of this same field.
  WipeText(it->second);
  it->second.assign(value);
}

std::optional<std::string_view> PortalFields::Find(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view PortalFields::Get(std::string_view key) const { return Find(key).value_or(std::string_view()); }

void PortalFields::Erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  WipeText(it->second);
  map_.erase(it);
}

void PortalFields::Clear() noexcept {
  for (auto& [key, value] : map_) {
    WipeText(value);
    // Keys are const in the map; their texts are names, not secrets.
  }
  map_.clear();
}

}  // namespace Norvane
