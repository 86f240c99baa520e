#include "client/program/command_line.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

namespace Norvane {

std::string_view UsageText(bool asked) {
  if (!asked) return kUsageText;
  // The switch table stays; the heading says what it is.
  static const std::string text = std::string(kUsageHeading) + std::string(kUsageText.substr(kUsageText.find('\n') + 1));
  return text;
}

CMyCommandLineInfo::CMyCommandLineInfo(Resolver resolver) : resolver_(std::move(resolver)) {}

bool* CMyCommandLineInfo::FlagOf(char letter) {
  switch (letter) {
    case 'E': return &encrypt;
    case 'D': return &decrypt;
    case 'M': return &letterM;
    case 'N': return &letterN;
    case 'L': return &lock;
    case 'U': return &unlock;
    case 'A': return &lockAll;
    case 'S': return &silent;
    case 'I': return &installDriver;
    case 'R': return &removeDriver;
    case 'C': return &clearSecuredFolders;
    case 'W': return &privacySettings;
    case 'K': return &stopOtherClients;
    case 'P': return &pause;
    default: return nullptr;
  }
}

void CMyCommandLineInfo::ParseParam(std::string_view param, bool isSwitch, bool /*isLast*/) {
  if (isSwitch) {
    // "--help" arrives as "-help".
    const std::string_view word = param.starts_with('-') ? param.substr(1) : param;
    if ((word.size() == 4 && ::strncasecmp(word.data(), "help", 4) == 0) || word == "?") {
      helpAsked = valid;
      valid = false;
      return;
    }
    for (char c : param) {
      if (!valid) return;
      char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      bool* flag = FlagOf(upper);
      if (!flag) {
        valid = false;
        return;
      }
      *flag = true;
    }
    return;
  }
  // Every later step expects a non-empty full path: an argument that gives
  // none makes the command line invalid rather than vanish.
  std::string resolved = resolver_ ? resolver_(param) : std::string(param);
  if (resolved.empty()) {
    valid = false;
    return;
  }
  // Native names have no short form: the long form is the resolved path.
  files.push_back(std::move(resolved));
  if (files.size() == 1) firstFile = files.front();
}

void CMyCommandLineInfo::ParseCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    // Native paths begin with '/' too: a group holds no second '/', and a
    // name that exists ("/run", a file "-x") is always a file argument.
    std::error_code ec;
    bool isSwitch = !arg.empty() &&
                    (arg.front() == '-' || (arg.front() == '/' && arg.find('/', 1) == std::string_view::npos)) &&
                    !std::filesystem::exists(std::filesystem::path(arg), ec);
    ParseParam(isSwitch ? arg.substr(1) : arg, isSwitch, i + 1 == argc);
  }
}

}  // namespace Norvane
