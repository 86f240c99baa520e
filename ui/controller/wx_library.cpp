#include "ui/controller/wx_library.h"

#include <atomic>

#include "ui/frame/dialog_module.h"

namespace Norvane {
namespace {

std::atomic<int> references{0};

}  // namespace

WxLibraryReference::WxLibraryReference() : running_(CNrDialogModule::Start()) { ++references; }

WxLibraryReference::~WxLibraryReference() { --references; }

int WxLibraryReference::Count() { return references.load(); }

}  // namespace Norvane
