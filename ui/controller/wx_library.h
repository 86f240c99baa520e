// A counted reference to the wx library for a controller operation that
// may show a window. The first reference of a process starts wx (through
// the frame's once-per-process start, with the application factory) when
// no application object exists; the count reaching zero never stops wx,
// since starting GTK a second time in one process is not safe.
#pragma once

namespace Norvane {

class WxLibraryReference {
 public:
  WxLibraryReference();
  ~WxLibraryReference();
  WxLibraryReference(const WxLibraryReference&) = delete;
  WxLibraryReference& operator=(const WxLibraryReference&) = delete;

  // False when wx could not be started (no display).
  bool Running() const { return running_; }

  // References held now, in the whole process.
  static int Count();

 private:
  bool running_;
};

}  // namespace Norvane
