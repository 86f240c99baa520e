// The dialog controller object: its vault file API parts, where its windows
// go (wx and foreign owners), the wx references of its operations, the
// installed flows, the event-logging policy, and its error reports and
// feature checks as the user sees them.
#include "ui/controller/norvane_gui.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/nativewin.h>
#include <wx/utils.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/controller/controller_flows_test_support.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/wx_library.h"
#include "ui/policy/policy_events.h"
#include "ui/policy/policy_values.h"
#include "ui/signin_prompt/portal_pin_prompt.h"

// Last: Xlib's macros would spoil the headers above.
#include <X11/Xlib.h>

namespace Norvane {
namespace {

using testing::DialogScript;
using test::ScopedControllerFlows;

// A window of a host that is not a wx program: made on a display
// connection of its own.
class ForeignWindow {
 public:
  // Without a display the constructor stops early and window_ stays 0.
  ForeignWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 320, 200, 0, 0, 0);
    XMapWindow(display_, window_);
    // Waits until the X server has handled the requests, so the window exists before another
    // connection uses its id.
    XSync(display_, False);
  }
  ~ForeignWindow() {
    if (display_ == nullptr) return;
    // Destroying a window that is already gone would raise an X error, and Xlib's default handler
    // ends the process.
    if (Alive()) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  NativeWindowId Id() const { return window_; }
  // Asks the server for the window's attributes with Record as error handler, so a missing window
  // becomes a false answer instead of ending the process.
  bool Alive() {
    // Errors of earlier requests are delivered to the previous handler here and cannot be mistaken
    // for an answer about this window.
    XSync(display_, False);
    lastError_ = 0;
    XErrorHandler previous = XSetErrorHandler(&Record);
    XWindowAttributes attributes;
    const bool read = XGetWindowAttributes(display_, window_, &attributes) != 0;
    XSync(display_, False);
    // The handler is shared by the whole process, wx's own connection included, so the previous
    // one is put back as soon as the answer is in.
    XSetErrorHandler(previous);
    return read && lastError_ == 0;
  }

 private:
  // Xlib takes a plain function pointer without user data, so the handler and the code it records
  // are static. Xlib ignores the returned value.
  static int Record(::Display*, XErrorEvent* event) {
    lastError_ = event->error_code;
    return 0;
  }
  static inline int lastError_ = 0;
  ::Display* display_;
  ::Window window_ = 0;
};

// Compares pointers without following them, so it can be asked about a window that may already be
// deleted.
bool IsTopLevel(wxWindow* window) {
  for (wxWindow* w : wxTopLevelWindows)
    if (w == window) return true;
  return false;
}

// Answers the next sign-in prompt by closing it, and records its parent.
void CloseNextPrompt(DialogScript& script, std::optional<wxWindow*>& parent) {
  // The optional stays empty if no prompt appears, which keeps "no prompt" apart from "a prompt
  // without a parent": an empty optional does not equal nullptr.
  script.Step([&parent](wxDialog& d) {
    parent = d.GetParent();
    DialogScript::Press(&d, PortalPinPrompt::kCancelId);
  });
}

// Points the registry store at a temporary directory for the length of one test, so policy values
// written by a test stay out of the real store and do not reach the next test.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) saved_ = old;
    // The process id keeps test programs that run side by side apart. Tests in one process share
    // the path, which is why TearDown removes it.
    root_ = std::filesystem::temp_directory_path() / ("norvane-controller-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    // A variable that was not set before is unset again, not left as an empty text.
    if (saved_) ::setenv("NORVANE_REGISTRY_ROOT", saved_->c_str(), 1);
    else ::unsetenv("NORVANE_REGISTRY_ROOT");
  }
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

TEST_F(Controller, ItsSignInCallbackAndServerTextsPointAtItself) {
  NorvaneGui gui;
  EXPECT_EQ(gui.requestHandler.context, &gui);
  EXPECT_EQ(gui.requestHandler.function, &UrlHandlerCallback);
  EXPECT_FALSE(gui.suppressRequests);
  ASSERT_EQ(gui.messageSink, &gui.Host().Sink());

  auto* frame = new wxFrame(nullptr, wxID_ANY, "controller");
  gui.SetParentWindow(frame);
  EXPECT_EQ(gui.messageSink->userData, reinterpret_cast<uintptr_t>(frame));
  DialogScript script;
  script.AnswerBox().AnswerBox();
  // The third argument picks the icon: 0 shows the information icon, 5 the warning icon.
  gui.messageSink->callback(gui.messageSink->userData, "Your token is registered.", 0);
  gui.messageSink->callback(gui.messageSink->userData, "Access denied.", 5);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "Your token is registered.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
  // The controller lets go of the frame before it is destroyed, so neither its parent nor the
  // sink's user data is left pointing at a dead window.
  gui.SetParentWindow(static_cast<wxWindow*>(nullptr));
  frame->Destroy();
}

TEST_F(Controller, UrlHandlerCallbackReachesTheInstalledLinkHandling) {
  VaultUrl link;
  link.type = VAULT_URL_SESSION;
  link.host = "vault.example.test";
  // Without a controller as context there is nothing to pass the link to, and the answer is 87
  // (invalid parameter).
  EXPECT_EQ(UrlHandlerCallback(nullptr, link), 87);

  NorvaneGui gui;
  EXPECT_EQ(gui.requestHandler.function(gui.requestHandler.context, link), 50) << "nothing installed";
  NorvaneGui* reached = nullptr;
  std::string host;
  // Starts as true, so the false checked below must come from the call.
  bool quiet = true;
  // The controller already exists when the flow is installed; that the same call now answers 0
  // shows the flow is looked up when it is needed, not at construction.
  ScopedControllerFlows flows([&](ControllerFlows& f) {
    f.handleUrl = [&](NorvaneGui& g, const VaultUrl& url, bool q) {
      reached = &g;
      host = url.host;
      quiet = q;
      return 0;
    };
  });
  EXPECT_EQ(gui.requestHandler.function(gui.requestHandler.context, link), 0);
  EXPECT_EQ(reached, &gui);
  EXPECT_EQ(host, "vault.example.test");
  EXPECT_FALSE(quiet) << "the vault file API's sign-in may show dialogs";
}

TEST_F(Controller, FlowsNotInstalledAnswerNotSupported) {
  NorvaneGui gui;
  VaultUrl link;
  std::string name;
  EXPECT_EQ(gui.HandleUrl(link), 50);
  EXPECT_EQ(gui.ShowScreenFromUrl(link), 50);
  EXPECT_EQ(gui.ShowNewPolicy("host", 443, name, "", false), 50);
  EXPECT_EQ(gui.ShowItemProperties("host", 443, VaultItem{}, 0), 50);
  EXPECT_EQ(gui.ShowManagementLogs("host", 443), 50);
  // Has no result to compare. The check is that it returns at all: calling an empty std::function
  // would throw std::bad_function_call and fail the test.
  gui.RunMasterMenu(-1);
}

TEST_F(Controller, OperationsGiveBackTheirWxReferenceAlsoOnAnException) {
  // All later counts are compared with this one, taken before any controller of the test exists.
  const int before = WxLibraryReference::Count();
  int heldInside = -1;
  // Stands in for the body of a flow: it notes the reference count while the operation is running,
  // then fails.
  auto hold = [&] {
    heldInside = WxLibraryReference::Count();
    throw std::runtime_error("flow failed");
  };
  ScopedControllerFlows flows([&](ControllerFlows& f) {
    f.handleUrl = [&](NorvaneGui&, const VaultUrl&, bool) -> int32_t { hold(); return 0; };
    f.runMasterMenu = [&](NorvaneGui&, int32_t) { hold(); };
    f.showNewPolicy = [&](NorvaneGui&, std::string_view, int32_t, std::string&, std::string_view, bool) -> int32_t {
      hold();
      return 0;
    };
    f.showItemProperties = [&](NorvaneGui&, std::string_view, int32_t, const VaultItem&, int32_t) -> int32_t {
      hold();
      return 0;
    };
    f.showManagementLogs = [&](NorvaneGui&, std::string_view, int32_t) -> int32_t { hold(); return 0; };
  });
  {
    NorvaneGui gui;
    std::string name;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"HandleUrl", [&] { (void)gui.HandleUrl(VaultUrl{}); }},
        {"RunMasterMenu", [&] { gui.RunMasterMenu(-1); }},
        {"ShowNewPolicy", [&] { (void)gui.ShowNewPolicy("host", 443, name, "", false); }},
        {"ShowItemProperties", [&] { (void)gui.ShowItemProperties("host", 443, VaultItem{}, 0); }},
        {"ShowManagementLogs", [&] { (void)gui.ShowManagementLogs("host", 443); }},
    };
    for (const auto& [operation, run] : operations) {
      SCOPED_TRACE(operation);
      // No count can be -1, so a flow that was not reached fails the check below instead of
      // passing on the previous operation's value.
      heldInside = -1;
      EXPECT_THROW(run(), std::runtime_error);
      // With a count of 0 at the start, the flow must see 1 and the count must be 0 again once the
      // exception has left the operation.
      EXPECT_EQ(heldInside, before + 1);
      EXPECT_EQ(WxLibraryReference::Count(), before);
    }

    DialogScript script;
    script.AnswerBox();
    // From here on the operations end normally, so the reference must come back on the ordinary
    // path as well.
    EXPECT_EQ(gui.ReportError("copy the file", 2), 2);
    EXPECT_EQ(WxLibraryReference::Count(), before);
    (void)gui.Personalize();  // nothing installed: no window
    EXPECT_EQ(WxLibraryReference::Count(), before);
    std::optional<wxWindow*> parent;
    CloseNextPrompt(script, parent);
    // The prompt is closed with its cancel button, for which the controller answers 16.
    EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 16);
    EXPECT_EQ(WxLibraryReference::Count(), before);
    gui.SetParentWindow(static_cast<wxWindow*>(nullptr));
    EXPECT_EQ(WxLibraryReference::Count(), before);
  }
  EXPECT_EQ(WxLibraryReference::Count(), before) << "the destructor";
  // Being 0 at the start means that each return to this count above was a fall to zero, which the
  // next checks build on.
  EXPECT_EQ(before, 0);
  ASSERT_NE(wxTheApp, nullptr) << "wx runs on after the count fell to zero";
  // A controller made after the count has been zero must still be able to show a box.
  NorvaneGui later;
  DialogScript script;
  script.AnswerBox();
  EXPECT_EQ(later.ReportError("read the vault", 1460), 1460);
  EXPECT_EQ(script.Boxes().size(), 1u);
}

TEST_F(Controller, AParentThenNoneLeavesLaterDialogsWithoutParent) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "page");
  {
    NorvaneGui gui;
    gui.SetParentWindow(frame);
    EXPECT_EQ(gui.ParentWindow(), frame);
    {
      // This script ends with its block, so the prompt after the owner is cleared is answered by a
      // script of its own.
      DialogScript script;
      std::optional<wxWindow*> parent;
      CloseNextPrompt(script, parent);
      EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 16);
      EXPECT_EQ(parent, frame);
    }
    gui.SetParentWindow(static_cast<wxWindow*>(nullptr));
    EXPECT_EQ(gui.ParentWindow(), nullptr);
    // The sink must follow the parent, or later server texts would open over the old frame.
    EXPECT_EQ(gui.Host().Sink().userData, 0u);
    DialogScript script;
    std::optional<wxWindow*> parent;
    CloseNextPrompt(script, parent);
    EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 16);
    // Holds only if a prompt was shown and had no parent; an empty optional would fail here.
    EXPECT_EQ(parent, nullptr);
    // The owner is set once more so that the destructor runs while the controller has one.
    gui.SetParentWindow(frame);
  }
  EXPECT_TRUE(IsTopLevel(frame)) << "the destroyed controller's owner lives on";
  // Destroy() on a top-level window is deferred, and until then the frame stays in the list. The
  // check above would miss such a pending deletion.
  EXPECT_FALSE(frame->IsBeingDeleted());
  frame->Destroy();
}

TEST_F(Controller, AForeignOwnerIsAdoptedAndNeverDestroyed) {
  ForeignWindow first;
  ForeignWindow second;
  // Both windows must exist at the start, otherwise the later checks that they survived would
  // prove nothing.
  ASSERT_TRUE(first.Alive() && second.Alive()) << "no display connection";
  {
    NorvaneGui gui;
    gui.SetParentWindow(first.Id());
    wxWindow* wrapper = gui.ParentWindow();
    ASSERT_NE(wrapper, nullptr);
    EXPECT_NE(dynamic_cast<wxNativeContainerWindow*>(wrapper), nullptr);
    // Messages go over the same wrapper as dialogs, not over the raw window id.
    EXPECT_EQ(gui.Host().Sink().userData, reinterpret_cast<uintptr_t>(wrapper));
    {
      DialogScript script;
      std::optional<wxWindow*> parent;
      CloseNextPrompt(script, parent);
      EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 16);
      EXPECT_EQ(parent, wrapper);
    }
    // Changing the owner deletes the wrapper of the first window, but the window itself belongs to
    // its own connection and must stay.
    gui.SetParentWindow(second.Id());
    EXPECT_FALSE(IsTopLevel(wrapper)) << "the first wrapper is gone";
    EXPECT_TRUE(first.Alive());
    // The type is spelled out because a plain 0 would fit the pointer overload equally well.
    gui.SetParentWindow(NativeWindowId{0});
    EXPECT_EQ(gui.ParentWindow(), nullptr);
    // Adopted again so that the destructor has a wrapper to delete.
    gui.SetParentWindow(first.Id());
  }
  EXPECT_TRUE(first.Alive()) << "the destructor left the foreign owner";
  EXPECT_TRUE(second.Alive());
}

TEST_F(Controller, EventSourceFollowsTheEventLoggingPolicyAtEachConstruction) {
  std::vector<uint32_t> ids;
  // Collects the id of each event written, which shows below which of the three reports got
  // through.
  SetEventLogSink([&](std::string_view, uint16_t, uint16_t, uint32_t id, const std::vector<std::string>&) {
    ids.push_back(id);
  });
  {
    NorvaneGui gui;
    // The policy value is not set yet, and the source is open in that case.
    EXPECT_TRUE(DialogEventSourceOpen());
    ReportPinChanged({0x81, 0, 0, 0, 1});
  }
  registry::RegKey key;
  ASSERT_EQ(registry::RegKey::Create(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Write, key), 0u);
  // Written before the next controller is made, because the policy takes effect at construction.
  ASSERT_EQ(key.SetDword(kPolicyEventLogging, 0), 0u);
  {
    NorvaneGui gui;
    EXPECT_FALSE(DialogEventSourceOpen()) << "deregistered by the next construction";
    ReportPinChanged({0x81, 0, 0, 0, 1});
  }
  ASSERT_EQ(key.SetDword(kPolicyEventLogging, 2), 0u);
  {
    NorvaneGui gui;
    // A second controller alive at the same time must neither close the source nor make one report
    // count twice.
    NorvaneGui another;
    EXPECT_TRUE(DialogEventSourceOpen());
    ReportPinChanged({0x81, 0, 0, 0, 1});
  }
  // Three reports were made, but the one under policy value 0 leaves no event, so two ids remain.
  EXPECT_EQ(ids, (std::vector<uint32_t>{kEventPinChanged, kEventPinChanged}));
  ASSERT_EQ(key.DeleteValue(kPolicyEventLogging), 0u);
  // The sink refers to the local ids, so it is taken away while they still exist.
  SetEventLogSink({});
}

TEST_F(Controller, ReportErrorShowsOnceAndReturnsTheCode) {
  NorvaneGui gui;
  {
    DialogScript script;  // any box fails the test
    EXPECT_EQ(gui.ReportError("open the vault", 0), 0);
    // The code is unsigned while ReportError takes and returns a signed one, hence the casts in
    // both directions.
    EXPECT_EQ(static_cast<uint32_t>(gui.ReportError("open the vault", static_cast<int32_t>(kCancelledReportNothing))),
              kCancelledReportNothing);
  }
  DialogScript script;
  script.AnswerBox().AnswerBox().AnswerBox();
  // The three codes take the three ways to a reason: 2250 is in the program's own table, 5 has a
  // system text, whose line end is kept, and -5 has neither and is shown as a number.
  EXPECT_EQ(gui.ReportError("read management logs", 2250), 2250);
  EXPECT_EQ(gui.ReportError("open the file", 5), 5);
  EXPECT_EQ(gui.ReportError("sign in", -5), -5);
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].caption, "Operation Failed");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
  EXPECT_EQ(script.Boxes()[0].text, "Failed to read management logs. The network connection no longer exists.");
  EXPECT_EQ(script.Boxes()[1].text, "Failed to open the file. Access is denied.\n");
  EXPECT_EQ(script.Boxes()[2].text, "Failed to sign in. Failed with error code -5.");
}

TEST_F(Controller, MessagesEndOnlyABusyCursorThatIsOn) {
  NorvaneGui gui;
  DialogScript script;
  script.AnswerBox().AnswerBox().AnswerBox();
  // One level is on, and the first report ends it. The next report and the feature check find none
  // and must leave the count alone.
  wxBeginBusyCursor();
  (void)gui.ReportError("copy", 31);
  EXPECT_FALSE(wxIsBusy()) << "the caller's busy cursor ended before the box";
  (void)gui.ReportError("copy", 31);
  (void)CheckTokenFeatures(kFeatureCertificates, "Norvane", kFeatureCertificates, nullptr, false);
  // If a message had pushed the count to -1, this call would only bring it back to 0 and wxIsBusy
  // would still be false.
  wxBeginBusyCursor();
  EXPECT_TRUE(wxIsBusy()) << "no level went below zero";
  wxEndBusyCursor();
  EXPECT_FALSE(wxIsBusy());
}

TEST_F(Controller, CheckTokenFeaturesExplainsTheFirstRefusedFeature) {
  DialogScript script;
  // The disabled feature is not the required one, so nothing is refused and no box appears.
  EXPECT_EQ(CheckTokenFeatures(kFeatureCertificates, "Norvane", kFeatureClearByMaster, nullptr, false), 0);
  // The script has no answer ready yet, so a box shown here would fail the test.
  EXPECT_EQ(CheckTokenFeatures(0x03, "Norvane", 0x03, nullptr, true), 50) << "quiet: no box";
  script.AnswerBox();
  // More than one bit is refused, yet one box appears, with the text of the first matching
  // feature. The returned code tells the caller that the user has been informed.
  EXPECT_EQ(static_cast<uint32_t>(CheckTokenFeatures(0x03, "Norvane", 0x03, nullptr, false)),
            kCancelledReportNothing);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Feature Not Supported");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_EQ(script.Boxes()[0].text,
            "This Norvane cannot be cleared by a Master because the feature is disabled in hardware.");
}

}  // namespace
}  // namespace Norvane
