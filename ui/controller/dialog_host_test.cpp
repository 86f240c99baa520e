/*
 * Tests how DialogControllerServices ties a connection to a window: while it lives, the
 * connection's texts become message boxes over that window, and afterwards the connection has no
 * sink. A second test checks that constructing it opens or closes the event source as the policy
 * says. The fixture gives both a temporary registry store and collects the ids of written events.
 */
#include "ui/controller/dialog_host.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/icon.h>

#include <cstdlib>
#include <filesystem>

#include "platform/event_log.h"
#include "platform/registry.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/policy/policy_events.h"
#include "ui/policy/policy_values.h"

namespace Norvane {
namespace {

using testing::DialogScript;

class ControllerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) saved_ = old;
    // The process id keeps parallel test programs apart.
    root_ = std::filesystem::temp_directory_path() / ("norvane-controller-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
    // The sink refers to the fixture, so TearDown removes it before anything else.
    SetEventLogSink([this](std::string_view, uint16_t, uint16_t, uint32_t id, const std::vector<std::string>&) {
      ids_.push_back(id);
    });
  }
  void TearDown() override {
    SetEventLogSink({});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (saved_) ::setenv("NORVANE_REGISTRY_ROOT", saved_->c_str(), 1);
    else ::unsetenv("NORVANE_REGISTRY_ROOT");
  }
  std::filesystem::path root_;
  std::optional<std::string> saved_;
  std::vector<uint32_t> ids_;
};

TEST_F(ControllerServicesTest, ServerTextsBecomeMessagesOverTheControllersWindow) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "controller");
  // Declared outside the block so that it outlives the services and can be checked after their
  // end.
  NrvConnection connection;
  {
    DialogControllerServices services(connection, frame);
    ASSERT_EQ(connection.messageSink, &services.host().messageSink);
    EXPECT_EQ(services.host().parentWindow, frame);
    EXPECT_EQ(services.host().messageSink.userData, reinterpret_cast<uintptr_t>(frame));

    DialogScript script;
    script.AnswerBox().AnswerBox();
    // Goes through the connection's pointer, the way a server text would arrive.
    const MessageSink& sink = *connection.messageSink;
    sink.callback(sink.userData, "Your token is registered.", 0);
    sink.callback(sink.userData, "Access denied.", 5);
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_EQ(script.Boxes()[0].text, "Your token is registered.");
    EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
    EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
  }
  // A pointer left here would lead into the destroyed services.
  EXPECT_EQ(connection.messageSink, nullptr);
  frame->Destroy();
}

TEST_F(ControllerServicesTest, EventSourceFollowsTheEventLoggingPolicy) {
  NrvConnection connection;
  {
    DialogControllerServices services(connection, nullptr);
    EXPECT_TRUE(DialogEventSourceOpen());
    ReportPinChanged({0x81, 0, 0, 0, 1});
  }
  registry::RegKey key;
  ASSERT_EQ(registry::RegKey::Create(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Write, key), 0u);
  // Set before the next construction, where the policy takes effect.
  ASSERT_EQ(key.SetDword(kPolicyEventLogging, 0), 0u);
  {
    DialogControllerServices services(connection, nullptr);
    EXPECT_FALSE(DialogEventSourceOpen());
    ReportPinChanged({0x81, 0, 0, 0, 1});
  }
  // Two reports were made, but the one under policy value 0 must leave no event.
  EXPECT_EQ(ids_, std::vector<uint32_t>{kEventPinChanged});
  ASSERT_EQ(key.DeleteValue(kPolicyEventLogging), 0u);
  // The construction under value 0 closed the source; it is opened again once that value is gone.
  OpenDialogEventSource();
}

}  // namespace
}  // namespace Norvane
