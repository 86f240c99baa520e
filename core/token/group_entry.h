// A group a token belongs to: a named set of tokens defined by a Master,
// whose keys the Master writes into the tokens it programs.
#pragma once
#include <cstdint>
#include <string>

#include "core/token/token_id.h"

namespace Norvane {

struct GroupEntry {
  TokenId id{};
  std::string name;  // empty when the token knows no name for it
  // Security flags in the bit meanings of TokenConfig::typeCode.
  uint8_t flag = 1;

  bool operator==(const GroupEntry&) const = default;
};

}  // namespace Norvane
