// A main window whose panel is signed in on a vault of the server
// simulator (an unencrypted one, as the link sign-in leaves the session),
// with a helper that makes folders and files in it.
#pragma once
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/listctrl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/token/codec/tlv.h"
#include "core/vault/vault_test_ids.h"
#include "explorer/explorer_frame.h"
#include "explorer/explorer_panel.h"
#include "explorer/progress_record.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/server_sim.h"

namespace Norvane::test {

using Norvane::testing::SimFileVault;
using Norvane::testing::SimOpening;
using Norvane::testing::SimVaultFiles;

class SignedInVault : public ::testing::Test {
 protected:
  // The program runs inside its main loop: the progress dialog yields
  // through the active loop, which a test's wxYield alone does not make.
  SignedInVault() : sim_(SimConfig(SimOpening::kAnswer)), activeLoop_(&loop_) {}
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    {
      SimVaultFiles& files = sim_.VaultFiles();
      std::lock_guard lock(files.mutex);
      files.vaults[kVault] = SimFileVault{kVault, 0, false, "V", "", {}, {}};
    }
    frame_ = new NrvExplorerFrame();
    frame_->Panel().shown = true;
    frame_->Show();
    NorvaneGui& gui = frame_->Panel().Gui();
    // Signed in on the vault as the link sign-in leaves it.
    ASSERT_EQ(gui.NrvConnection::Connect("127.0.0.1", sim_.port(), kTestTimeoutMs), ERROR_SUCCESS);
    TlvWriter w;
    w.AddUint(4, kVault);
    w.AddUint(5, 0);
    w.Wrap(MSG_QUERY_CODE);
    ASSERT_EQ(gui.SendRequest(w, kTestTimeoutMs), ERROR_SUCCESS);
    ServerSession& s = *gui.session;
    s.vaultAccountId = 1;
    s.login.vaultAccountKind = 0;
    s.login.currentVault = kVaultCode;
    s.login.loggedIn = true;
  }
  void TearDown() override {
    if (frame_ != nullptr) frame_->Destroy();
    wxYield();
  }
  // Serves the window thread until no background operation runs (bounded).
  static bool WaitForOperations() {
    for (int i = 0; i < 1000; ++i) {
      wxYield();
      if (ProgressPumpStep() == 0) {
        wxYield();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Url(const std::string& path) const {
    return "nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/" + kVaultCode + path;
  }
  void Make(const std::string& path, bool folder) {
    NorvaneGui& gui = frame_->Panel().Gui();
    int32_t h = 0;
    ASSERT_EQ(gui.Open(h, Url(path), kOpenCreate | (folder ? kOpenFolder : 0), folder ? 0 : 3, 0), ERROR_SUCCESS)
        << path;
    if (!folder) {
      ASSERT_EQ(gui.Write(h, "hello", 5, 0, nullptr), ERROR_SUCCESS);
    }
    ASSERT_EQ(gui.Close(h), ERROR_SUCCESS);
  }
  std::vector<std::vector<std::string>> Rows() {
    wxListCtrl* list = frame_->Panel().List();
    std::vector<std::vector<std::string>> rows;
    for (long i = 0; i < list->GetItemCount(); ++i) {
      std::vector<std::string> row;
      for (int c = 0; c < 3; ++c) row.push_back(list->GetItemText(i, c).utf8_string());
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  SessionTestEnvironment environment_;
  testing::ServerSim sim_;
  wxGUIEventLoop loop_;
  wxEventLoopActivator activeLoop_;
  NrvExplorerFrame* frame_ = nullptr;
};

}  // namespace Norvane::test
