/*
 * Matches names against search texts with * wildcards, ignoring case. SearchPieces cuts the text
 * at the stars; SearchMatches lowers only the name, so its pieces must already be in lower case,
 * as SearchPieces returns them.
 */
#include "explorer/explorer_search.h"

#include <cctype>

namespace Norvane {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::string> SearchPieces(std::string_view text) {
  std::vector<std::string> pieces;
  const std::string lower = Lower(text);
  size_t start = 0;
  while (start <= lower.size()) {
    size_t star = lower.find('*', start);
    if (star == std::string::npos) star = lower.size();
    if (star > start) pieces.push_back(lower.substr(start, star - start));
    start = star + 1;
  }
  return pieces;
}

bool SearchMatches(std::string_view name, const std::vector<std::string>& pieces) {
  const std::string lower = Lower(name);
  size_t from = 0;
  // Pieces must follow one another without overlap, with anything around them: "re*t" finds
  // "Report.pdf". No pieces match every name.
  for (const std::string& piece : pieces) {
    const size_t at = lower.find(piece, from);
    if (at == std::string::npos) return false;
    from = at + piece.size();
  }
  return true;
}

bool SearchTextAllowed(std::string_view text) { return text.find_first_of("\\/:?\"<>|") == std::string_view::npos; }

}  // namespace Norvane
