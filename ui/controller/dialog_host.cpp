#include "ui/controller/dialog_host.h"

#include "ui/messages/show_message.h"
#include "ui/policy/policy_events.h"

namespace Norvane {

DialogHost::DialogHost(wxWindow* parent)
    : parentWindow(parent), messageSink{reinterpret_cast<uintptr_t>(parent), &ShowMessage} {}

DialogControllerServices::DialogControllerServices(NrvConnection& connection, wxWindow* parentWindow)
    : connection_(connection), host_(parentWindow) {
  connection_.messageSink = &host_.messageSink;
  OpenDialogEventSource();
}

DialogControllerServices::~DialogControllerServices() {
  if (connection_.messageSink == &host_.messageSink) connection_.messageSink = nullptr;
}

}  // namespace Norvane
