// A counted reference to the wx library for a controller operation that
// may show a window. The first reference of a process starts wx (through
// the frame's once-per-process start, with the application factory) when
// no application object exists; the count reaching zero never stops wx,
// since starting GTK a second time in one process is not safe.
#pragma once

namespace Norvane {

class WxLibraryReference {
 public:
  // What a reference does when wx does not run yet.
  enum class Start { IfNeeded, Never };

  // Never: for work on windows that exist only while wx runs (the owner
  // and its wrapper), so that a process without windows never starts wx.
  explicit WxLibraryReference(Start start = Start::IfNeeded);
  ~WxLibraryReference();
  WxLibraryReference(const WxLibraryReference&) = delete;
  WxLibraryReference& operator=(const WxLibraryReference&) = delete;

  // False when wx does not run (could not start, or was not to be started).
  bool Running() const { return running_; }

  // References held now, in the whole process.
  static int Count();

 private:
  bool running_;
};

}  // namespace Norvane
