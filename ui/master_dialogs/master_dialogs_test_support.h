// What the Master dialogs' tests and pictures start from: the operator's
// token in reader 0 of the in-process readers with its verified session,
// the tokens plugged beside it, and the events the tests send to controls.
#pragma once
#include <gtest/gtest.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/radiobox.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/token-sim/rig.h"

namespace Norvane {

class MasterDialogsFixture : public ::testing::Test {
 protected:
  // Dates in UTC; the product's wording for the dialogs' texts.
  static void SetUpTestSuite();

  // `state` as the operator in reader 0, its session connected and, when
  // `verified`, its PIN `pin` verified.
  void InsertOperator(TokenSim::TokenState state, const char* pin, bool verified = true);
  void RemoveOperator();
  // A token put into reader `reader` (1-7), its log empty.
  TokenSim::SimulatedTokenOnReader& Plug(size_t reader, TokenSim::TokenState state);
  void Unplug(TokenSim::SimulatedTokenOnReader& sim);

  // A picture of `Dialog` on the operator's session, after `prepare`.
  template <typename Dialog>
  void Shoot(const std::string& name, const std::string& step, const std::function<void(Dialog&)>& prepare = {}) {
    testing::DialogScript script;
    script.Step([&](wxDialog& d) {
      if (prepare) prepare(dynamic_cast<Dialog&>(d));
      testing::ShootLater(&d, name, step, [&d] { d.EndModal(wxID_CANCEL); });
    });
    Dialog dialog(nullptr, &master_);
    dialog.ShowModal();
  }

  std::unique_ptr<TokenSim::SimulatedTokenOnReader> operator_;
  std::vector<std::unique_ptr<TokenSim::SimulatedTokenOnReader>> targets_;
  NrUsbToken master_;  // after the tokens: its session ends first
  TokenId operatorId_{};
};

// The operator `s` (a Master or GrandMaster of its own) holding the key of
// its second range id, with the groups "Sales" and "R&D" (its first two
// range ids), "Everyone" and any more given.
TokenSim::TokenState WithOperatorGroups(TokenSim::TokenState s, const std::vector<GroupEntry>& more = {});

// The events a person's choice sends, sent to the control's handler.
void Choose(wxChoice* choice, int item);
void ChooseOption(wxRadioBox* box, int item);
void Click(wxWindow* button);
// The dialog ends by itself once its loop runs.
void AwaitEnd(wxDialog& d);
// The index of the level in the security choice; -1 when not offered.
int LevelIndex(wxChoice* choice, int level);

// A PIV certificate object with the certificate uncompressed.
test::Bytes SlotObject(const std::vector<uint8_t>& der);

}  // namespace Norvane
