/*
 * Puts simulated tokens into readers, opens the operator's session and sends wx controls the
 * events a person's actions would cause, so dialogs can be tested without real tokens.
 * InsertOperator has to run before RemoveOperator and before a dialog is shown on master_, because
 * it creates operator_ and connects the session. The free functions need no fixture: they build
 * token states and certificate objects, or act on a control or dialog passed to them.
 */
#include "ui/master_dialogs/master_dialogs_test_support.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "core/token/card/data_objects.h"
#include "core/token/codec/text.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"

namespace Norvane {

void MasterDialogsFixture::SetUpTestSuite() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
}

void MasterDialogsFixture::InsertOperator(TokenSim::TokenState state, const char* pin, bool verified) {
  operator_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(0, std::move(state));
  std::string error;
  // A failed ASSERT leaves the function at once, so operatorId_ is set only after the token is
  // inserted, connected and, if asked for, verified.
  ASSERT_TRUE(operator_->Insert(&error)) << error;
  ASSERT_EQ(master_.Connect(kTokenTypeMasterOrGrandMaster), kTokenOk);
  if (verified) {
    ASSERT_EQ(master_.VerifyPin(test::Secret(pin)), kTokenOk);
  }
  operatorId_ = test::IdOf(operator_->token().Profile());
}

void MasterDialogsFixture::RemoveOperator() {
  std::string error;
  ASSERT_TRUE(operator_->Remove(&error)) << error;
}

// targets_ holds the token through a unique_ptr, so the returned reference stays good when later
// calls make the vector grow.
TokenSim::SimulatedTokenOnReader& MasterDialogsFixture::Plug(size_t reader, TokenSim::TokenState state) {
  auto& sim = targets_.emplace_back(std::make_unique<TokenSim::SimulatedTokenOnReader>(reader, std::move(state)));
  std::string error;
  EXPECT_TRUE(sim->Insert(&error)) << error;
  sim->token().ClearLog();
  return *sim;
}

void MasterDialogsFixture::Unplug(TokenSim::SimulatedTokenOnReader& sim) {
  std::string error;
  EXPECT_TRUE(sim.Remove(&error)) << error;
}

TokenSim::TokenState WithOperatorGroups(TokenSim::TokenState s, const std::vector<GroupEntry>& more) {
  const TokenId id = test::IdOf(s.profile);
  TokenSim::HoldKey(s, MasterRangeId(id, 2), KeyModel::RandomKey());
  TokenConfig config;
  config.groups = {{MasterRangeId(id, 1), "Sales", 1}, {MasterRangeId(id, 2), "R&D", 1}, {kDefaultGroupId, "Everyone", 1}};
  config.groups.insert(config.groups.end(), more.begin(), more.end());
  test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
  return s;
}

// SetSelection sends no event by itself, so without the one built here the dialog's handler would
// not run. An item outside the list leaves the event without a string.
void Choose(wxChoice* choice, int item) {
  choice->SetSelection(item);
  wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
  event.SetEventObject(choice);
  event.SetInt(item);
  if (item >= 0 && static_cast<unsigned int>(item) < choice->GetCount())
    event.SetString(choice->GetString(static_cast<unsigned int>(item)));
  choice->GetEventHandler()->ProcessEvent(event);
}

void ChooseOption(wxRadioBox* box, int item) {
  box->SetSelection(item);
  wxCommandEvent event(wxEVT_RADIOBOX, box->GetId());
  event.SetEventObject(box);
  event.SetInt(item);
  box->GetEventHandler()->ProcessEvent(event);
}

void Click(wxWindow* button) { testing::DialogScript::Press(button->GetParent(), button->GetId()); }

void AwaitEnd(wxDialog& d) {
  EXPECT_TRUE(testing::DialogScript::PumpUntil([&] { return !d.IsModal(); }));
}

// The client data is the level number itself stored in the pointer, not an address, so it is
// compared and never dereferenced.
int LevelIndex(wxChoice* choice, int level) {
  for (unsigned int i = 0; i < choice->GetCount(); ++i)
    if (reinterpret_cast<intptr_t>(choice->GetClientData(i)) == level) return static_cast<int>(i);
  return -1;
}

test::Bytes SlotObject(const std::vector<uint8_t>& der) {
  // The length takes two bytes, high byte first: 600 bytes of `der` give 0x02, 0x58. `der` can
  // therefore have at most 65535 bytes.
  test::Bytes o{0x70, 0x82, uint8_t(der.size() >> 8), uint8_t(der.size())};
  o.insert(o.end(), der.begin(), der.end());
  o.insert(o.end(), {0x71, 0x01, 0x00, 0xFE, 0x00});
  return o;
}

}  // namespace Norvane
