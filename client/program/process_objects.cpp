#include "client/program/process_objects.h"

#include <unistd.h>

#include "ui/controller/norvane_gui.h"

namespace Norvane {

DriverHandle::~DriverHandle() { Close(); }

void DriverHandle::Adopt(int fd) {
  Close();
  fd_ = fd;
}

void DriverHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DriverHandle& TheDriverHandle() {
  static DriverHandle handle;
  return handle;
}

NorvaneGui& TheNorvaneGui() {
  static NorvaneGui gui;
  return gui;
}

std::string& TheProgressText() {
  static std::string text;
  return text;
}

std::string& TheProgressCaption() {
  static std::string caption;
  return caption;
}

void MakeProcessObjects() {
  TheDriverHandle();
  TheNorvaneGui();
  TheProgressText();
  TheProgressCaption();
}

}  // namespace Norvane
