// norvane-menu-files <folder> <install folder>: writes the menu files of
// the file managers into <folder> (run by the build).
#include <fstream>
#include <iostream>
#include <string>

#include "shell_ext/menu_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: norvane-menu-files <folder> <install folder>\n";
    return 2;
  }
  std::string folder = argv[2];
  if (folder.empty() || folder.back() != '/') folder += '/';
  auto files = Norvane::NemoActionFiles(folder);
  for (auto& f : Norvane::DolphinServiceMenus(folder)) files.push_back(std::move(f));
  files.push_back(Norvane::SecureDriveMimePackage());
  for (const auto& f : files) {
    std::ofstream out(std::string(argv[1]) + "/" + f.name, std::ios::binary | std::ios::trunc);
    out << f.text;
    if (!out.flush()) {
      std::cerr << "cannot write " << f.name << "\n";
      return 1;
    }
  }
  return 0;
}
