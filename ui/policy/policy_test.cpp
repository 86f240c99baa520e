/*
 * Checks the PIN rules, policy reads, expiry and event reports against a real registry store in a
 * temporary directory. The fixture redirects the registry, fixes the time zone and catches events
 * in a sink; tests write policy values and then call the functions, which read them anew. The
 * event source is process-wide and outlives a test, so TearDown restores it before it deletes the
 * store.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/token/card/key_references.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"
#include "ui/policy/pin_expiry.h"
#include "ui/policy/pin_policy.h"
#include "ui/policy/policy_events.h"
#include "ui/policy/policy_values.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

using registry::Access;
using registry::Hive;
using registry::RegKey;

struct CapturedEvent {
  // A copy, since the sink receives a view that need not outlast the call.
  std::string source;
  uint16_t type;
  uint16_t category;
  uint32_t id;
  std::vector<std::string> strings;
};

// A registry store of the test's own, and the event log read back.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) saved_ = old;
    // The process id keeps test processes that run side by side out of each other's store.
    root_ = std::filesystem::temp_directory_path() / ("norvane-policy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
    // FormatExpiryTime prints local time, so the expected texts hold in one zone only. tzset makes
    // the C library take up the change.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SetEventLogSink([this](std::string_view source, uint16_t type, uint16_t category, uint32_t id,
                           const std::vector<std::string>& strings) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(source), type, category, id, strings});
    });
  }
  void TearDown() override {
    // The sink captures this fixture and must go before it does. Clearing the policy comes before
    // the source is reopened, as a leftover EventLogging of 0 would close it for the tests that
    // follow.
    SetEventLogSink({});
    ClearPolicy();
    OpenDialogEventSource();  // back to the default: registered
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (saved_) ::setenv("NORVANE_REGISTRY_ROOT", saved_->c_str(), 1);
    else ::unsetenv("NORVANE_REGISTRY_ROOT");
    // The zone is put back too, or later tests in this process would run in UTC.
    if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  void ClearPolicy() {
    RegKey root;
    // In a store where nothing has been written the open may fail; there is then nothing to clear.
    if (RegKey::Open(Hive::LocalMachine, u"SOFTWARE", Access::Write, root) == ERROR_SUCCESS) {
      (void)root.DeleteTree(u"Policies");
    }
  }
  RegKey PolicyKey() {
    RegKey key;
    // Creates the key when it is absent, so values can be set straight after ClearPolicy.
    EXPECT_EQ(RegKey::Create(Hive::LocalMachine, kPolicyKey, Access::Write, key), ERROR_SUCCESS);
    return key;
  }
  void SetNumber(std::u16string_view name, uint32_t value) { EXPECT_EQ(PolicyKey().SetDword(name, value), 0u); }
  void SetText(std::u16string_view name, std::u16string_view value) {
    EXPECT_EQ(PolicyKey().SetString(name, value), 0u);
  }
  std::vector<CapturedEvent> Events() {
    // Returns a copy taken under the lock, so a later event does not disturb the caller's list.
    // Call it again to see new events.
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_;
  std::optional<std::string> savedTz_;
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Runs a table in which a policy line sets the rules for the pin lines after it, up to the next
// policy line. A failing pin line names the text entry expected and, where that text takes a
// number, the number: fields 3110 and 4 expect LoadText(3110, 4).
TEST_F(PolicyTest, PinCasesOfTheTable) {
  int checked = 0;
  for (const auto& line : test::ReadDataFile("pin_policy_cases.txt")) {
    const auto& f = line.fields;
    if (f[0] == "policy") {
      // Each policy line starts from nothing, so values do not carry over from the one before.
      ClearPolicy();
      for (size_t i = 1; i < f.size(); ++i) {
        // Lets a line stand for an empty policy, which tests the defaults.
        if (f[i] == "none") continue;
        const size_t eq = f[i].find('=');
        ASSERT_NE(eq, std::string::npos) << "line " << line.number;
        const std::u16string name = Utf8ToWide(f[i].substr(0, eq));
        const std::string value = f[i].substr(eq + 1);
        // The prefix stores a text; a value without it is stored as a number.
        if (value.rfind("sz:", 0) == 0) SetText(name, Utf8ToWide(value.substr(3)));
        else SetNumber(name, static_cast<uint32_t>(std::stoul(value)));
      }
      continue;
    }
    ASSERT_EQ(f[0], "pin") << "line " << line.number;
    std::string pin = f[1];
    // Lets the table hold bytes that are awkward to write in a text file.
    if (pin.rfind("hex:", 0) == 0) {
      const auto bytes = test::FromHex(pin.substr(4));
      pin.assign(bytes.begin(), bytes.end());
    }
    // A marker that shows a passing check leaves the message alone.
    std::u16string message = u"untouched";
    const bool passed = CheckPinPolicy(pin, &message);
    if (f[2] == "pass") {
      EXPECT_TRUE(passed) << "line " << line.number;
      EXPECT_EQ(message, u"untouched") << "line " << line.number;
    } else {
      EXPECT_FALSE(passed) << "line " << line.number;
      const uint32_t entry = static_cast<uint32_t>(std::stoul(f[3]));
      const std::u16string expected =
          f.size() > 4 ? LoadText(entry, static_cast<uint32_t>(std::stoul(f[4]))) : LoadText(entry);
      EXPECT_EQ(message, expected) << "line " << line.number;
      // The verdict must be the same for a caller who wants no text.
      EXPECT_FALSE(CheckPinPolicy(pin, nullptr)) << "line " << line.number;
    }
    ++checked;
  }
  // A table without pin lines would otherwise pass without testing anything.
  EXPECT_GT(checked, 0);
}

TEST_F(PolicyTest, LongerPolicyMaximumIsCutToWhatATokenTakes) {
  EXPECT_EQ(EffectivePinMaxLength(), 8u);
  EXPECT_EQ(UsbPinLimitNotice(), u"");
  // Above the token's limit: the maximum is cut to 8 and the notice appears.
  SetNumber(kPolicyPinMaxLength, 12);
  EXPECT_EQ(EffectivePinMaxLength(), kMaxPinBytes);
  EXPECT_EQ(UsbPinLimitNotice(),
            u"A USB token takes a PIN of at most 8 characters, even where the PIN rules allow more.");
  std::u16string message;
  // Nine characters are within the policy's 12 but over the token's 8, and the message names the
  // 8.
  EXPECT_FALSE(CheckPinPolicy("123456789", &message));
  EXPECT_EQ(message, u"The new PIN you entered is too long. It must be no more than 8 characters long.");
  // Below the limit the policy's own value counts, and there is nothing to tell the user.
  SetNumber(kPolicyPinMaxLength, 5);
  EXPECT_EQ(EffectivePinMaxLength(), 5u);
  EXPECT_EQ(UsbPinLimitNotice(), u"");
}

TEST_F(PolicyTest, ValuesAreReadEachTimeWithTheirDefaults) {
  EXPECT_EQ(ReadPolicyNumber(kPolicyManagementServerPort, kDefaultManagementServerPort), 443u);
  EXPECT_FALSE(FindPolicyNumber(kPolicyPinMaxAge).has_value());
  EXPECT_EQ(ReadPolicyText(kPolicyRegistrationPolicy), "");
  // The same read now gives the new number, so the first result was not kept.
  SetNumber(kPolicyManagementServerPort, 8443);
  EXPECT_EQ(ReadPolicyNumber(kPolicyManagementServerPort, kDefaultManagementServerPort), 8443u);
  SetText(kPolicyManagementServerPort, u"8443");  // not a number
  EXPECT_EQ(ReadPolicyNumber(kPolicyManagementServerPort, kDefaultManagementServerPort), 443u);
  // Binary data is no number either, so the default of 4 applies.
  EXPECT_EQ(PolicyKey().SetBinary(kPolicyPinMinLength, std::vector<uint8_t>{6, 0}), 0u);
  EXPECT_EQ(ReadPolicyNumber(kPolicyPinMinLength, kDefaultPinMinLength), 4u);

  SetText(kPolicyManagementServer, u"manage.example.org");
  EXPECT_EQ(ReadPolicyText(kPolicyManagementServer), "manage.example.org");
  // The stored text has a backslash and an n as two characters; reading turns the pair into line
  // feed and carriage return, in both the wide and the UTF-8 form.
  SetText(kPolicyPinComplexityMessage, u"Use\\nsix \u00E9 characters\\n");
  EXPECT_EQ(ReadPolicyTextW(kPolicyPinComplexityMessage), u"Use\n\rsix \u00E9 characters\n\r");
  EXPECT_EQ(ReadPolicyText(kPolicyPinComplexityMessage), "Use\n\rsix \xC3\xA9 characters\n\r");
  // Stored as a, two backslashes, n, b, backslash. The second backslash joins the n as a line
  // break; the first and the last stay as they are, so a doubled backslash is no escape.
  SetText(kPolicyPinComplexityMessage, u"a\\\\nb\\");
  EXPECT_EQ(ReadPolicyTextW(kPolicyPinComplexityMessage), u"a\\\n\rb\\");
  // A stored text ends at its first NUL.
  SetText(kPolicyRegistrationPolicy, std::u16string(u"0A-00\0tail", 10));
  // The length of 10 given above takes in the NUL and the four characters after it, so the cut
  // happens in the store or on reading, not in the test's literal.
  EXPECT_EQ(ReadPolicyText(kPolicyRegistrationPolicy), "0A-00");
}

TEST_F(PolicyTest, OnlyTheMachineHiveCounts) {
  RegKey user;
  ASSERT_EQ(RegKey::Create(Hive::CurrentUser, kPolicyKey, Access::Write, user), ERROR_SUCCESS);
  // Were the user's value of 6 counted, the four-character PIN below would fail.
  ASSERT_EQ(user.SetDword(kPolicyPinMinLength, 6), ERROR_SUCCESS);
  EXPECT_EQ(ReadPolicyNumber(kPolicyPinMinLength, kDefaultPinMinLength), 4u);
  EXPECT_TRUE(CheckPinPolicy("1234", nullptr));
}

TEST_F(PolicyTest, ExpiredPinNotice) {
  // With no policy at all the notice names 182 days.
  EXPECT_EQ(ExpiredPinNotice(), LoadText(3146, 182u));
  SetNumber(kPolicyPinMaxAge, 30);
  EXPECT_EQ(ExpiredPinNotice(),
            u"The PIN on this token has expired and must be changed in order to continue. The system "
            u"administrator requires that your PIN be changed every 30 days.");
  // The administrator's text wins although the 30 days are still set.
  SetText(kPolicyPinExpiredMessage, u"Change it\\nnow");
  EXPECT_EQ(ExpiredPinNotice(), u"Change it\n\rnow");
}

// Has no security questions, so the age check applies to it; tests change one property at a time
// from here.
TokenInfo PersonalisedToken(uint64_t when) {
  TokenInfo info;
  info.valid = true;
  info.personalized = true;
  info.personalizedTime = when;
  info.tokenId = {0x81, 0x00, 0x0A, 0x0B, 0xFF};
  return info;
}

TEST_F(PolicyTest, PinAgeCheckAndItsEvent) {
  OpenDialogEventSource();
  const uint64_t t = 1700000000;  // 11/14/2023 10:13:20 PM UTC
  const TokenInfo info = PersonalisedToken(t);
  EXPECT_FALSE(IsPinExpiredAt(info, t + 400 * 86400));  // no PinMaxAge: never

  SetNumber(kPolicyPinMaxAge, 0);
  // An age of 0 puts the expiry at t itself, and the comparison is strict: t passes, t + 1 does
  // not.
  EXPECT_FALSE(IsPinExpiredAt(info, t));
  EXPECT_TRUE(IsPinExpiredAt(info, t + 1));

  SetNumber(kPolicyPinMaxAge, 10);
  EXPECT_FALSE(IsPinExpiredAt(info, t + 10 * 86400));
  EXPECT_TRUE(IsPinExpiredAt(info, t + 10 * 86400 + 1));

  SetNumber(kPolicyPinMaxAge, kPinMaxAgeUnlimited);
  // The unlimited value holds even at the latest possible time.
  EXPECT_FALSE(IsPinExpiredAt(info, UINT64_MAX));
  SetNumber(kPolicyPinMaxAge, 0xFFFFFFFE);
  // A plain sum would wrap to a small number and make the PIN look long expired. The capped expiry
  // equals the time asked about, which is not later.
  EXPECT_FALSE(IsPinExpiredAt(PersonalisedToken(UINT64_MAX - 5), UINT64_MAX));  // no wrap-around

  SetNumber(kPolicyPinMaxAge, 0);
  TokenInfo withQuestion = info;
  // One question in any place is enough to exempt the token; here it is the third.
  withQuestion.questions[2] = "Town?";
  EXPECT_FALSE(IsPinExpiredAt(withQuestion, t + 1000));
  TokenInfo notPersonalised = info;
  notPersonalised.personalized = false;
  EXPECT_FALSE(IsPinExpiredAt(notPersonalised, t + 1000));
  // A time of 0 is taken as not known, not as 1970.
  EXPECT_FALSE(IsPinExpiredAt(PersonalisedToken(0), t));
  EXPECT_TRUE(IsPinExpired(info));  // against the clock

  const auto events = Events();
  // Three calls above returned true: t + 1, ten days and a second, and the one against the clock.
  // The others must report nothing.
  ASSERT_EQ(events.size(), 3u);
  const CapturedEvent& e = events[0];
  EXPECT_EQ(e.source, "Ambrel Minidriver");
  EXPECT_EQ(e.type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(e.category, 0);
  EXPECT_EQ(e.id, 0x60000006u);
  // The second text is the moment of expiry, not of the check: t for an age of 0, and ten days
  // later in the next event.
  EXPECT_EQ(e.strings, (std::vector<std::string>{"81-00-0A-0B-FF", "11/14/2023 10:13:20 PM"}));
  EXPECT_EQ(events[1].strings[1], "11/24/2023 10:13:20 PM");
}

TEST_F(PolicyTest, PersonalisationEventsAndTheEventLoggingSwitch) {
  OpenDialogEventSource();
  ASSERT_TRUE(DialogEventSourceOpen());
  const TokenId id{0x81, 0x00, 0x00, 0x00, 0x01};
  ReportPinChanged(id);
  ReportTokenPersonalized(id, "Personalized");
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, 0x60000005u);
  EXPECT_EQ(events[0].strings, std::vector<std::string>{"81-00-00-00-01"});
  EXPECT_EQ(events[1].id, 0x60000007u);
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{"81-00-00-00-01", "Personalized"}));

  // EventLogging 0: the source goes and nothing is reported.
  SetNumber(kPolicyEventLogging, 0);
  OpenDialogEventSource();
  EXPECT_FALSE(DialogEventSourceOpen());
  ReportPinChanged(id);
  SetNumber(kPolicyPinMaxAge, 0);
  // The answer does not depend on logging: set at 100 with an age of 0, the PIN is expired at 200
  // even though no event is written.
  EXPECT_TRUE(IsPinExpiredAt(PersonalisedToken(100), 200));
  EXPECT_EQ(Events().size(), 2u);

  // Any other value registers it again.
  SetNumber(kPolicyEventLogging, 7);
  OpenDialogEventSource();
  EXPECT_TRUE(DialogEventSourceOpen());
  ReportPinChanged(id);
  // Two from the start and this one; those dropped while the source was closed are not made up
  // for.
  EXPECT_EQ(Events().size(), 3u);
}

}  // namespace
}  // namespace Norvane
