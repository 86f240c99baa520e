// What the dialog controller provides to the enrolment and PIN dialogs:
// the DialogHost record (the window that owns the controller's dialogs and
// message boxes, and the message sink that shows the server's texts over
// it), and the event source of their information events.
//
// The controller holds one DialogControllerServices for its whole life,
// made in its constructor on its NrvConnection part: from then on server
// texts and login messages reach ShowMessage over the controller's window.
#pragma once
#include <cstdint>

#include "core/net/nrv_connection.h"
#include "core/net/server_session.h"

class wxWindow;

namespace Norvane {

struct DialogHost {
  explicit DialogHost(wxWindow* parent);
  DialogHost(const DialogHost&) = delete;
  DialogHost& operator=(const DialogHost&) = delete;

  // Owns the web sign-in dialog, and the personalisation dialog and its
  // notices when they are opened without an owner. May be null.
  wxWindow* parentWindow = nullptr;
  // User data: parentWindow; callback: ShowMessage. The server client
  // only reads it.
  MessageSink messageSink;
};

class DialogControllerServices {
 public:
  // Makes the host, points the connection's message sink at it and
  // registers the event source unless the policy turns event logging off.
  DialogControllerServices(NrvConnection& connection, wxWindow* parentWindow);
  // The connection no longer points at the host when it goes.
  ~DialogControllerServices();
  DialogControllerServices(const DialogControllerServices&) = delete;
  DialogControllerServices& operator=(const DialogControllerServices&) = delete;

  DialogHost& host() { return host_; }

 private:
  NrvConnection& connection_;
  DialogHost host_;
};

}  // namespace Norvane
