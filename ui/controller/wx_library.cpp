/*
 * Counts live references in one process-wide atomic, including those made while wx does not run;
 * each keeps the running state found at its construction.
 */
#include "ui/controller/wx_library.h"

#include <atomic>

#include "ui/frame/dialog_module.h"

namespace Norvane {
namespace {

std::atomic<int> references{0};

}  // namespace

WxLibraryReference::WxLibraryReference(Start start)
    : running_(start == Start::IfNeeded ? CNrDialogModule::Start() : CNrDialogModule::Started()) {
  ++references;
}

WxLibraryReference::~WxLibraryReference() { --references; }

int WxLibraryReference::Count() { return references.load(); }

}  // namespace Norvane
