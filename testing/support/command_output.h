// What a shell command prints, for tests that take values from the rig's
// generators.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace Norvane::test {

// The lines `command` prints on its output, without their line ends; blank
// lines are dropped. None when it cannot be started.
inline std::vector<std::string> CommandOutputLines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) lines.push_back(text);
  }
  ::pclose(out);
  return lines;
}

}  // namespace Norvane::test
