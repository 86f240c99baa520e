// PortalFields: the form fields of one portal exchange, request or reply.
// Keys are ordered byte-wise (upper case before lower case), which is the
// order of the body. The fields carry recovery answers and verification
// codes, so values are wiped when they are replaced or go.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Norvane {

class PortalFields {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  PortalFields() = default;
  PortalFields(const PortalFields& other) = default;
  PortalFields& operator=(const PortalFields& other);
  PortalFields(PortalFields&& other) noexcept = default;
  PortalFields& operator=(PortalFields&& other) noexcept;
  ~PortalFields();

  // Adds or replaces.
  void Set(std::string_view key, std::string_view value);
  bool Contains(std::string_view key) const { return map_.find(key) != map_.end(); }
  // The value, or nothing when the field is absent.
  std::optional<std::string_view> Find(std::string_view key) const;
  // The value, or "" when absent.
  std::string_view Get(std::string_view key) const;
  void Erase(std::string_view key);
  void Clear() noexcept;

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// Overwrites the text's memory and empties it.
void WipeText(std::string& text) noexcept;

}  // namespace Norvane
