/*
 * Builds the text of the Nemo and Dolphin menu files and of the MIME package in memory; the caller
 * writes each returned name and text to disk. Both menu builders go through one helper for their
 * command lines and take labels and letters from the command table, so the two file managers start
 * the same program with the same arguments. The MIME package declares the type that Dolphin's
 * container menu is bound to.
 */
#include "shell_ext/menu_files.h"

#include "shell_ext/context_menu.h"

namespace Norvane {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through, so file names and
// action ids come out the same on every build machine.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The helper's line for a command; `offer` makes it the condition.
std::string ActionLine(std::string_view folder, MenuCommand command, bool offer, std::string_view files) {
  // The program name is joined on without a separator, hence the folder's closing '/': "/opt/x/"
  // with Unlock, `offer` and "%U" gives "/opt/x/norvane-menu-action --offer U %U".
  std::string line(folder);
  line += kMenuActionProgram;
  if (offer) line += " --offer";
  line += ' ';
  line += InfoOf(command).letter;
  line += ' ';
  line += files;
  return line;
}

}  // namespace

std::vector<MenuFile> NemoActionFiles(std::string_view installFolder) {
  std::vector<MenuFile> files;
  for (uint32_t i = 0; i < kMenuCommandCount; ++i) {
    const MenuCommand command = MenuCommand(i);
    const MenuCommandInfo& info = InfoOf(command);
    // Encrypt takes one or more items of any kind; the other commands take exactly one .nrv file.
    const bool any = command == MenuCommand::Encrypt;
    std::string text = "[Nemo Action]\n";
    text += "Name=" + std::string(info.text) + "\n";
    text += "Comment=" + std::string(info.help) + "\n";
    // URIs: their escapes pass through Nemo's quoting of the line intact.
    text += "Exec=" + ActionLine(installFolder, command, false, "%U") + "\n";
    text += any ? "Selection=notnone\nExtensions=any;\n" : "Selection=s\nExtensions=nrv;\n";
    // Nemo runs this line to decide on the item: exit status 0 shows it. The ';' ends the entry,
    // as Conditions is a list.
    text += "Conditions=exec " + ActionLine(installFolder, command, true, "%U") + ";\n";
    text += "Quote=double\n";
    // The lowered command name keeps the files apart; two names differing only in case would land
    // in one file.
    files.push_back({"norvane-" + Lower(info.name) + ".nemo_action", text});
  }
  return files;
}

std::vector<MenuFile> DolphinServiceMenus(std::string_view installFolder) {
  // Dolphin asks nothing of a file beyond its type: every file and folder
  // gets Encrypt, and a container all three of its commands.
  auto menu = [&](std::string_view mimeTypes, std::string_view counts, std::vector<MenuCommand> commands) {
    std::string text = "[Desktop Entry]\nType=Service\nName=Norvane\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n";
    text += "MimeType=" + std::string(mimeTypes) + ";\n";
    text += "X-KDE-Protocols=file\n";
    text += counts;
    text += "Actions=";
    // These ids must equal the group names written below, or Dolphin finds no entry for the
    // action; both come from the same lowered name.
    for (MenuCommand c : commands) text += Lower(InfoOf(c).name) + ";";
    text += "\n";
    for (MenuCommand c : commands) {
      text += "\n[Desktop Action " + Lower(InfoOf(c).name) + "]\n";
      text += "Name=" + std::string(InfoOf(c).text) + "\n";
      text += "Exec=" + ActionLine(installFolder, c, false, "%F") + "\n";
    }
    return text;
  };
  // The container menu is limited to one URL because its commands act on a single container;
  // Encrypt has only a minimum.
  return {
      {"norvane-encrypt.desktop",
       menu("all/all", "X-KDE-MinNumberOfUrls=1\n", {MenuCommand::Encrypt})},
      {"norvane-secure-drive.desktop",
       menu(kSecureDriveMimeType, "X-KDE-MinNumberOfUrls=1\nX-KDE-MaxNumberOfUrls=1\n",
            {MenuCommand::Decrypt, MenuCommand::Unlock, MenuCommand::Lock})},
  };
}

MenuFile SecureDriveMimePackage() {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"";
  text += kSecureDriveMimeType;
  text +=
      "\">\n"
      "    <comment>Norvane Secure Drive</comment>\n"
      "    <glob pattern=\"*.nrv\" case-sensitive=\"false\"/>\n"
      "  </mime-type>\n"
      "</mime-info>\n";
  return {"norvane-secure-drive.xml", text};
}

}  // namespace Norvane
