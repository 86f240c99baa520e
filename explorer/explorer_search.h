// What a file search matches: the search text split at its wildcards, and
// the texts the find box refuses.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

// The lower-cased text split at every "*", empty pieces dropped, in order.
std::vector<std::string> SearchPieces(std::string_view text);
// Each piece occurs in the lower-cased name after the previous one.
bool SearchMatches(std::string_view name, const std::vector<std::string>& pieces);
// A find text holds none of \ / : ? " < > | (the asterisk is the wildcard).
bool SearchTextAllowed(std::string_view text);

}  // namespace Norvane
