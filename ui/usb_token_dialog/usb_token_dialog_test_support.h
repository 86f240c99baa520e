// The world of the USB-token account dialog's tests and shots: the rig's
// settings with the portal fake as the portal, a simulated token in the
// in-process PC/SC that carries the holder's contact texts, and the
// controller bound to it. Web addresses the dialog opens are recorded.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/token/codec/token_id.h"
#include "testing/dialog-script/dialog_world.h"
#include "testing/token-sim/rig.h"
#include "ui/controller/norvane_gui.h"
#include "ui/portal/portal_fields.h"

namespace Norvane::test {

struct UsbHolder {
  std::string description{};
  std::string email{};
  std::string phone{};
  TokenId masterId{};  // zero: the token's own id
};

class UsbDialogWorld {
 public:
  UsbDialogWorld();
  ~UsbDialogWorld();
  UsbDialogWorld(const UsbDialogWorld&) = delete;
  UsbDialogWorld& operator=(const UsbDialogWorld&) = delete;

  // Inserts a user token carrying the holder's texts and binds the
  // controller's token part to it.
  void InsertToken(const UsbHolder& holder);

  NorvaneGui& gui() { return gui_; }
  testing::PortalFake& portal() { return *portal_; }
  void StopPortal() { portal_.reset(); }
  const std::vector<std::string>& opened() const { return opened_.opened(); }
  // The requests the portal read for an endpoint, in order.
  std::vector<testing::PortalFakeRequest> Requests(const std::string& endpoint) const;
  // The next reply of an endpoint: a form body of these fields.
  void Reply(const std::string& endpoint, const PortalFields& fields);

 private:
  testing::ScopedNoProxy noProxy_;
  testing::ScopedSettingsFile settings_{"norvane-usbdlg"};
  std::unique_ptr<testing::PortalFake> portal_;
  std::unique_ptr<TokenSim::SimulatedTokenOnReader> token_;
  testing::RecordedWebAddresses opened_;
  NorvaneGui gui_;
};

}  // namespace Norvane::test
