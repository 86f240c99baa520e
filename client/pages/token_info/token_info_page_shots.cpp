// Pictures of "Norvane Information" with a registered token and without one.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <chrono>

#include "client/pages/token_info/token_info_page.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

// The wait ends on the clock alone: the condition turns true once 500 ms have passed, whatever the
// window has done by then. The steady clock keeps a change of the system time from stretching or
// cutting it.
void Settle() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  testing::DialogScript::PumpUntil([until] { return std::chrono::steady_clock::now() > until; });
}

void Shoot(bool found, const char* step) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Norvane Information");
  auto* page = new CPersonalizeDlg(frame);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(page, 1, wxEXPAND);
  frame->SetSizerAndFit(sizer);
  TokenInfo& info = page->Info();
  info.connected = true;
  info.type = 4;
  info.tokenId = {0x01, 0x12, 0x34, 0x56, 0x78};
  info.masterId = {0x01, 0x12, 0x34, 0x00, 0x01};
  info.firmwareVersion = 0x72;
  info.certificateSlots = 24;
  info.description = "Pat Holder";
  info.registered = true;
  info.masterName = "Desk Master";
  info.record83Id = {0x81, 0xFE, 0x5E, 0x10, 0x99};
  info.record82Id = {0x82, 0xFE, 0x5E, 0x10, 0x97};
  info.groups = {{{0x81, 0, 0, 0x0A, 1}, "Accounts", 1}, {{0x81, 0, 0, 0x0B, 2}, "Engineering", 1}};
  page->ShowTokenInfo(true);
  // The picture without a token starts from a filled page, so it shows what is left after a token
  // goes away, not a page that never had one.
  if (!found) page->ShowTokenInfo(false);
  frame->Show();
  Settle();
  testing::TakeShot(frame, "token-info", step);
  // Destroy also deletes the page, which the frame owns as its parent.
  frame->Destroy();
}

TEST(TokenInfoShots, Token) { Shoot(true, "token"); }
TEST(TokenInfoShots, NoToken) { Shoot(false, "no-token"); }

}  // namespace
}  // namespace Norvane
