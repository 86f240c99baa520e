// The pure pieces of the Master dialogs: the flash layout and the request a
// registration writes.
#include <gtest/gtest.h>

#include <string>

#include "testing/support/test_support.h"
#include "ui/master_dialogs/flash_layout.h"
#include "ui/master_dialogs/registration_request.h"

namespace Norvane {
namespace {

// Checks how dialog choices turn into data, with no window or token involved. The first tests feed
// flash choices to ComputeFlashLayout and carry a finished FlashLayout into a ProgramTokenSettings
// with PutFlashLayout. The later ones give RegistrationChoices to BuildRegistrationRequest and
// read the resulting request and the notes text. Expected values sit in tables, in
// flash_layouts.txt for the first test and inline for the others; Number parses the text fields,
// in base 16 where a column holds mode or level bytes.
int Number(const std::string& field, int base = 10) { return static_cast<int>(std::stol(field, nullptr, base)); }

// Each data line has eleven fields: 0 to 4 are the inputs, 6 to 10 the expected results. Field 5
// is not read here. Fields 2, 8 and 9 are hexadecimal, so a level written as 11 means 17.
TEST(FlashLayoutTest, ComputedFromTheChoicesAndTheFlashSize) {
  const auto lines = test::ReadDataFile("flash_layouts.txt");
  ASSERT_FALSE(lines.empty());
  for (const test::DataLine& line : lines) {
    SCOPED_TRACE("flash_layouts.txt:" + std::to_string(line.number));
    const auto& f = line.fields;
    ASSERT_EQ(f.size(), 11u);
    FlashLayout layout;
    // The layout comes back through the last parameter and the return value is compared separately
    // with field 10, so a change has to keep both results in step.
    const uint32_t encrypted = ComputeFlashLayout(Number(f[0]), Number(f[1]), static_cast<uint8_t>(Number(f[2], 16)),
                                                  Number(f[3]), static_cast<uint32_t>(Number(f[4])), layout);
    EXPECT_EQ(layout.customStartup, Number(f[6]));
    EXPECT_EQ(layout.startupSizeMb, static_cast<uint32_t>(Number(f[7])));
    EXPECT_EQ(layout.startupMode, Number(f[8], 16));
    EXPECT_EQ(layout.securityLevel, Number(f[2], 16));
    EXPECT_EQ(layout.encryptedMode, Number(f[9], 16));
    EXPECT_EQ(encrypted, static_cast<uint32_t>(Number(f[10])));
  }
}

// A reported size of -1 must become 0; a plain cast to unsigned would turn it into 4294967295
// megabytes.
TEST(FlashLayoutTest, GoesIntoTheRequestInTheTokensUnits) {
  TokenInfo info;
  info.flashSizeA = 4096;
  EXPECT_EQ(FlashSizeMb(info), 4096u);
  info.flashSizeA = -1;
  EXPECT_EQ(FlashSizeMb(info), 0u);

  const struct {
    FlashLayout layout;
    bool create;
  } cases[] = {
      {{1, 1536, 0x80, 9, 0x80}, true},  // a custom disk: a new layout of its size
      {{0, 64, 0x80, 1, 1}, false},      // the default disk: the modes alone
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so that a flag set for the custom disk cannot carry over and
    // hide a missing assignment for the default one.
    ProgramTokenSettings request;
    PutFlashLayout(c.layout, request);
    EXPECT_TRUE(request.applyMassStorage);
    EXPECT_EQ(request.createFlashLayout, c.create);
    EXPECT_EQ(request.startupSize, c.layout.startupSizeMb) << "1024 blocks of 1 KiB";
    EXPECT_EQ(request.startupMode, c.layout.startupMode);
    EXPECT_EQ(request.encryptedMode3, c.layout.securityLevel);
    EXPECT_EQ(request.encryptedMode4, c.layout.encryptedMode);
    EXPECT_EQ(request.finalFlashMode, 0) << "the caller's";
  }
}

// A missing date and a date past signed 32 bits both give kFarOfflineDeadline, while a date before
// 1970 is raised to 0. So 2147483647 is written as it is, 2147483648 becomes the far deadline, and
// -86400 becomes 0 instead of wrapping to a huge unsigned value.
TEST(RegistrationRequestTest, OfflineDeadlines) {
  const struct {
    std::optional<int64_t> date;
    uint64_t written;
  } cases[] = {
      {std::nullopt, kFarOfflineDeadline},
      {1893456000, 1893456000},               // 2030
      {2147483647, 2147483647},               // the last second of 32 bits
      {2147483648, kFarOfflineDeadline},      // beyond
      {-86400, 0},                            // 1969: already passed
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(OfflineDeadlineSeconds(c.date), c.written);
  // In decimal this is 2145938400, itself below the 2147483647 limit tested above.
  EXPECT_EQ(kFarOfflineDeadline, 0x7FE86BE0u);
}

// Choices 0 and 1 both give flags 1 and leave applySecurity false, so the server name given is
// dropped. Levels 8 and 9 carry the server but no offline limits. Level 17 also takes the uses,
// and as no date is set here its deadline is the far one.
TEST(RegistrationRequestTest, SecuritySettingsFollowTheLevel) {
  const struct {
    int chosen;
    uint8_t flags;
    bool apply;
    uint64_t deadline;
    int32_t uses;
  } cases[] = {
      {0, 1, false, 0, 0},  // nothing chosen
      {1, 1, false, 0, 0},
      {9, 9, true, 0, 0},
      {8, 8, true, 0, 0},
      {17, 17, true, kFarOfflineDeadline, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    RegistrationChoices choices;
    choices.securityLevel = c.chosen;
    choices.approvalServer = "approvals.example.test";
    choices.maxOfflineUses = 3;
    std::string notes;
    const ProgramTokenRequest r = BuildRegistrationRequest(choices, SecretBuffer(), "Norvane", notes);
    EXPECT_EQ(r.operation, kProgramRegister);
    EXPECT_EQ(r.securityFlags, c.flags);
    EXPECT_EQ(r.applySecurity, c.apply);
    EXPECT_EQ(r.offlineDisabled, 0);
    EXPECT_EQ(r.vaultServer, c.apply ? "approvals.example.test" : "");
    EXPECT_EQ(r.offlineDeadline, c.deadline);
    EXPECT_EQ(r.maxOfflineUses, c.uses);
    EXPECT_FALSE(r.applyMassStorage) << "no flash";
    EXPECT_EQ(r.finalFlashMode, 0);
    EXPECT_EQ(notes, "");
    EXPECT_TRUE(r.sourceId == TokenId{}) << "nothing of a duplicate";
  }
}

// The same five-character PIN is passed in both rounds, so a size of 0 without the lock shows that
// the builder leaves it out. The description and the groups go into the request either way.
TEST(RegistrationRequestTest, ThePinOnlyWithTheLock) {
  for (bool lock : {false, true}) {
    RegistrationChoices choices;
    choices.lockPersonalization = lock;
    choices.description = "Erin Vale";
    choices.groups = {{{0x81, 0, 0, 0, 2}, "Sales", 1}};
    std::string notes;
    const ProgramTokenRequest r =
        BuildRegistrationRequest(choices, SecretBuffer("24680", 5), "Norvane", notes);
    EXPECT_EQ(r.applyPersonalization, lock);
    EXPECT_EQ(r.description, "Erin Vale");
    EXPECT_EQ(r.pin.size(), lock ? 5u : 0u);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].name, "Sales");
  }
}

// In these rows a startup choice of 1 gives final mode 3 and the "opened for writing" note. The
// formatting note appears with firmware 118 and 113 but not 119, and follows the other when both
// apply. An encrypted choice of 1 gives mode 0x80; otherwise the mode equals the level, as 17 does
// in the last row.
TEST(RegistrationRequestTest, FlashSettingsAndNotes) {
  const std::string kOpened =
      "The custom startup disk has been opened for writing and will become read-only when the Norvane is "
      "removed.\n\n";
  const std::string kFormat = "Flash on this Norvane may need to be formatted before it can be used. ";
  const struct {
    int startup, encrypted, allocation, level;
    uint8_t firmware;
    bool create;
    uint32_t startupSize;
    uint8_t mode4;
    int32_t finalMode;
    std::string notes;
  } cases[] = {
      {1, 0, 50, 9, 118, true, 1536, 9, 3, kOpened + kFormat},
      {1, 1, 50, 1, 119, true, 1536, 0x80, 3, kOpened},
      {2, 0, 0, 1, 119, true, 64, 1, 0, ""},
      {0, 0, 0, 17, 113, false, 64, 17, 0, kFormat},
  };
  for (const auto& c : cases) {
    // The number names the row in a failure: startup 1 with firmware 118 reads 218, and the four
    // rows give four different numbers.
    SCOPED_TRACE(c.startup * 100 + c.firmware);
    RegistrationChoices choices;
    choices.securityLevel = c.level;
    choices.flashSizeMb = 4096;
    choices.firmwareVersion = c.firmware;
    choices.startupChoice = c.startup;
    choices.encryptedChoice = c.encrypted;
    choices.allocation = c.allocation;
    std::string notes;
    const ProgramTokenRequest r = BuildRegistrationRequest(choices, SecretBuffer(), "Norvane", notes);
    EXPECT_TRUE(r.applyMassStorage);
    EXPECT_EQ(r.createFlashLayout, c.create);
    EXPECT_EQ(r.startupSize, c.startupSize);
    EXPECT_EQ(r.encryptedMode3, c.level) << "the level chosen";
    EXPECT_EQ(r.encryptedMode4, c.mode4);
    EXPECT_EQ(r.finalFlashMode, c.finalMode);
    EXPECT_EQ(notes, c.notes);
  }
}

}  // namespace
}  // namespace Norvane
