// The client's command line: switch groups ("/" or "-" followed by letters
// that combine, /SU setting S and U) and file arguments, and the usage box
// of an invalid command line.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

inline constexpr std::string_view kUsageCaption = "Command Line Usage";
inline constexpr std::string_view kUsageText =
    "There was an invalid parameter for Norvane:\n"
    "/E FILE_NAME\tEncrypt a file\n"
    "/D FILE_NAME\tDecrypt a file\n"
    "/L FILE_NAME\tLock a Secure Drive\n"
    "/U FILE_NAME\tUnlock a Secure Drive\n"
    "/A \t\tLock all Secure Drives\n"
    "/S\t\tStart service silently\n"
    "/I\t\tInstall the encryption driver\n"
    "/R\t\tUninstall the encryption driver\n"
    "/C\t\tClear secured folders for user\n"
    "FILE_NAME\tUnlock a Secure Drive\n";
static_assert(kUsageText.size() == 360);
// The usage text: asked for (help), it has no complaint in its first line.
inline constexpr std::string_view kUsageHeading = "Usage of Norvane:\n";
std::string_view UsageText(bool asked);

class CMyCommandLineInfo {
 public:
  // Full path of a file argument; empty when none can be formed.
  using Resolver = std::function<std::string(std::string_view)>;

  explicit CMyCommandLineInfo(Resolver resolver);

  // One argument after the program name: `isSwitch` when it began with '/'
  // or '-' (then `param` is the rest of it).
  void ParseParam(std::string_view param, bool isSwitch, bool isLast);
  // Every argument after the program name, in order. An argument is a
  // switch group when it begins with '-', or with '/' and holds no other
  // '/' (so that native paths such as /home/a/My.nrv are file arguments),
  // and names no existing file or folder (so that /run is one too).
  void ParseCommandLine(int argc, const char* const* argv);

  bool valid = true;
  // The invalid command line asked for the usage ("help", "-help", "?").
  bool helpAsked = false;
  bool encrypt = false;        // E
  bool decrypt = false;        // D
  bool letterM = false;        // M: accepted, no effect
  bool letterN = false;        // N: accepted, no effect
  bool lock = false;           // L
  bool unlock = false;         // U
  bool lockAll = false;        // A
  bool silent = false;         // S
  bool installDriver = false;  // I
  bool removeDriver = false;   // R
  bool clearSecuredFolders = false;  // C
  bool privacySettings = false;      // W
  bool stopOtherClients = false;     // K
  bool pause = false;                // P
  std::string firstFile;
  std::vector<std::string> files;

 private:
  bool* FlagOf(char letter);
  Resolver resolver_;
};

}  // namespace Norvane
