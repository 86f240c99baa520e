// The client's process-wide objects, made in this order before start-up
// and, as function-local statics, destroyed in the reverse order when the
// process ends (through exit too): the driver handle, the dialog
// controller with its token session, the progress text and caption.
#pragma once
#include <string>

namespace Norvane {

class NorvaneGui;

// The handle of the driver's control device; the drive engine opens it on
// first use. Closed when the process ends.
class DriverHandle {
 public:
  DriverHandle() = default;
  ~DriverHandle();
  DriverHandle(const DriverHandle&) = delete;
  DriverHandle& operator=(const DriverHandle&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  // Takes ownership of an open descriptor.
  void Adopt(int fd);
  void Close();
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

DriverHandle& TheDriverHandle();
NorvaneGui& TheNorvaneGui();
std::string& TheProgressText();
std::string& TheProgressCaption();

// Makes the objects above in their order.
void MakeProcessObjects();

}  // namespace Norvane
