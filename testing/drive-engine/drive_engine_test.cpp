// The drive engine end to end: containers made with a key set of a
// simulated token, unlocked through a private driver behind its control
// socket, locked again; the boxes answered by the dialog script.
#include <sys/mount.h>

#include "drive_engine_fixture.h"

namespace Norvane {
namespace {

using namespace drive_engine_test;

// Maps native paths to the names put in a mount request and back. A letter mapping gives `C:\...`;
// a share mapping gives `UNC\SERVER\SHARE\...` with server and share in upper case, while the rest
// of the path keeps its case.
TEST(MountRequestPath, SharesGoAsUncDrivesAsLetters) {
  PathMap map;
  ASSERT_TRUE(map.SetDrive(u'C', "/home/ann"));
  ASSERT_TRUE(map.SetShare(u"filer", u"data", "/srv/data"));
  EXPECT_EQ(u"C:\\d\\f.nrv", MountRequestPath("/home/ann/d/f.nrv", map).value_or(u"?"));
  EXPECT_EQ(u"UNC\\FILER\\DATA\\d\\f.nrv", MountRequestPath("/srv/data/d/f.nrv", map).value_or(u"?"));
  // A path under none of the mapped folders gives an empty result rather than a made-up name; a
  // later test relies on this to provoke a refused mount.
  EXPECT_FALSE(MountRequestPath("/elsewhere/f.nrv", map));
  // 259 characters fit the field with its terminator; 260 do not.
  std::string name(259 - 3, 'n');
  // The prefix `/home/ann/` turns into the three characters `C:\`, so 256 letters after it make 3
  // + 256 = 259. The extra `x` on the next call makes 260 and must be refused, not cut short.
  EXPECT_TRUE(MountRequestPath("/home/ann/" + name, map));
  EXPECT_FALSE(MountRequestPath("/home/ann/" + name + "x", map));
  // The driver's stored form comes back as the same native path.
  EXPECT_EQ("/srv/data/d/f.nrv", NativePathOfStoredPath(u"UNC\\FILER\\DATA\\d\\f.nrv", map));
  EXPECT_EQ("/srv/data/d/f.nrv", NativePathOfStoredPath(u"\\??\\UNC\\filer\\data\\d\\f.nrv", map));
}

// Each secret byte becomes one character, '0' plus the byte modulo 60. Two secrets whose bytes
// differ by multiples of 60 must therefore give the same text, which the test uses to pin down the
// formula.
TEST(HeaderPassword, ThirtyTwoCharactersFromZeroToK) {
  SecretBuffer a(32), b(32);
  for (size_t i = 0; i < 32; ++i) {
    a[i] = uint8_t(i * 8);                              // 0 .. 248
    // The split at 196 keeps the sum within a byte: at i = 24 the value 192 becomes 252, at i = 25
    // the value 200 goes down to 80 instead of overflowing at 260.
    b[i] = uint8_t(a[i] < 196 ? a[i] + 60 : a[i] - 120);  // a multiple of 60 apart
  }
  HeaderPassword pa{}, pb{};
  FillHeaderPassword(a, pa);
  FillHeaderPassword(b, pb);
  EXPECT_EQ(32, pa.length);
  EXPECT_EQ(0, std::memcmp(pa.text, pb.text, 32));
  EXPECT_EQ('0', pa.text[0]);
  // The last byte is 31 * 8 = 248, and 248 % 60 = 8, so the last character is '8'.
  EXPECT_EQ('0' + 248 % 60, pa.text[31]);
  // The largest remainder is 59, and '0' (48) + 59 = 107 is 'k', the top of the range.
  for (size_t i = 0; i < 32; ++i) EXPECT_TRUE(pa.text[i] >= '0' && pa.text[i] <= 'k');
  // Both structures start zeroed, so a nonzero byte here would mean that text was written past the
  // 32 characters that `length` announces.
  for (size_t i = 32; i < sizeof pa.text; ++i) EXPECT_EQ(0, pa.text[i]);
}

// Follows one container through a first unlock, which needs the token, and a second request for
// the same container, which must be answered from the mounted state alone.
TEST_F(DriveEngine, UnlocksRegistersAnnouncesAndThenUnlocksAgainWithoutTheToken) {
  const std::string path = drive_ + "/work.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  testing::DialogScript script;
  // Making the container talks to the token as well. Clearing the log afterwards makes the count
  // below stand for the unlock alone.
  sim_->token().ClearLog();
  ASSERT_EQ(kUnlockOk, UnlockContainerFile(nullptr, path));
  EXPECT_GT(TokenCommands(), 0u);
  int drive = -1;
  ASSERT_TRUE(IsContainerMounted(nullptr, path, &drive));
  EXPECT_EQ(kDriveZ, drive);
  // No drive was asked for, and Z: is taken. The comparison is with the whole list, so a second
  // announcement or an extra bit in the mask would fail the test as well.
  EXPECT_EQ((std::vector<VolumeChange>{{DBT_DEVICEARRIVAL, Bit(kDriveZ)}}), Changes());

  std::vector<SecureDriveRecord> list;
  // The registry name is an optional and is dereferenced unchecked; that holds here because the
  // path lies in a mapped folder. The record was written by the unlock itself, since the test
  // saves none.
  ASSERT_EQ(kLoadDriveRecordOk, LoadDriveRecord(list, *DriveRegistryName(path)));
  EXPECT_EQ(kDriveZ, list[0].driveNumber);
  EXPECT_EQ(u"Engine test", list[0].description);

  // A volume file to check exists only when a volume observer serves the drives, so the check is
  // left out without one. With `-n`, fsck opens the file system without changing it.
  if (driver::Driver().volumeObserver && test::ProgramAvailable("fsck.fat")) {
    test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", VolumeFileOfDrive(kDriveZ)});
    EXPECT_EQ(0, fsck.status) << fsck.output;
  }

  sim_->token().ClearLog();
  SecureDriveRecord again = list[0];
  // The record is set back to unmounted on purpose: UnlockDrive has to find out for itself that
  // the container is mounted and correct the flag.
  again.mounted = false;
  EXPECT_EQ(kUnlockOk, UnlockDrive(nullptr, again, false));
  EXPECT_TRUE(again.mounted);
  EXPECT_EQ(0u, TokenCommands()) << "a mounted container needs no token";
  EXPECT_TRUE(script.Boxes().empty());
}

// Drives the unlock through the real PIN prompt. The fixture's verified session is ended first, so
// success depends on the PIN typed into the dialog.
TEST_F(DriveEngine, WithoutAVerifiedPinTheUnlockAsksForItThroughThePrompt) {
  const std::string path = drive_ + "/asked.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  // A personalised token that asks for its PIN, with no PIN verified.
  sim_->token().WithState([](TokenState& s) {
    // The token's stored objects are replaced directly, without going through its commands: a
    // configuration with type code 1 and a description.
    TokenConfig config;
    config.typeCode = 0x01;
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    test::SetObject(s, kTagDescription, test::Text("Desk token"));
  });
  TheNorvaneGui().Token().Logout();
  testing::DialogScript script;
  // Records that the step really ran. An unlock that succeeded without showing the prompt would
  // otherwise go unnoticed.
  bool asked = false;
  script.Step([&](wxDialog& d) {
    asked = true;
    // The PIN field is not enabled at once, so the step pumps events until it is. After ten
    // seconds it ends the dialog as cancelled, so that a prompt which never gets ready fails the
    // test instead of blocking it in the modal loop.
    if (!testing::DialogScript::PumpUntil([&] { return PromptTestAccess::Pin(d)->IsEnabled(); },
                                          std::chrono::seconds(10)))
      return d.EndModal(kPromptCancelled);
    PromptTestAccess::Pin(d)->SetValue(kPin);
    testing::DialogScript::Press(&d, PortalPinPrompt::kOkId);
  });
  ASSERT_EQ(kUnlockOk, UnlockContainerFile(nullptr, path));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(IsContainerMounted(nullptr, path, nullptr));
  EXPECT_TRUE(script.Boxes().empty());
}

// Tells apart two files that cannot be unlocked: one of zero length, which gives its own result
// with no box, and one that is not there, which is reported and dropped from the registry.
TEST_F(DriveEngine, AnEmptyFileWaitsForADriveAndAMissingOneLosesItsRecord) {
  testing::DialogScript script;
  const std::string empty = drive_ + "/empty.nrv";
  std::ofstream(empty).close();
  // No answer is queued for this call. The later count of one box in total also proves that the
  // empty file showed none.
  EXPECT_EQ(kUnlockEmptyFile, UnlockContainerFile(nullptr, empty));
  EXPECT_EQ(0u, MountedMask());

  const std::string gone = drive_ + "/gone.nrv";
  SecureDriveRecord record;
  record.path = gone;
  record.sizeText = std::u16string(kEmptyContainerSize);
  // The record is saved beforehand so that there is something to remove; the lookup at the end
  // must then find no key.
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, false));
  script.AnswerBox();
  EXPECT_EQ(kUnlockNoPassword, UnlockContainerFile(nullptr, gone));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("File Not Found", script.Boxes()[0].caption);
  EXPECT_EQ("The specified Secure Drive file does not exist:\n" + gone, script.Boxes()[0].text);
  std::vector<SecureDriveRecord> list;
  EXPECT_EQ(kLoadDriveRecordNoKey, LoadDriveRecord(list, *DriveRegistryName(gone)));
}

// Checks that a container reached through a share is recognised again, although the driver keeps
// its name in a different form from the one in the request.
TEST_F(DriveEngine, AContainerOnAShareGoesAsUncAndIsKnownMountedAfterwards) {
  const std::string path = share_ + "/team/shared.nrv";
  fs::create_directories(share_ + "/team");
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  testing::DialogScript script;
  ASSERT_EQ(kUnlockOk, UnlockContainerFile(nullptr, path));
  int drive = -1;
  // This only works if the driver's stored name can be turned back into the native path, the
  // conversion the path map test checks in isolation.
  EXPECT_TRUE(IsContainerMounted(nullptr, path, &drive));
  // The driver holds the name it opened, with the share in its \\server form.
  std::vector<uint8_t> list(driver::mounted_volume_list::kSize, 0);
  // One buffer serves for the request and the answer, so it needs the full size of the structure.
  ASSERT_TRUE(DriverControl(nullptr, driver::IOCTL_LIST_MOUNTED, list.data(), uint32_t(list.size())));
  std::u16string stored;
  // The paths form an array of fixed fields of `kPathBytes` each, indexed by drive number. For
  // drive 25 the field starts at `kPaths + 25 * kPathBytes`.
  ASSERT_TRUE(driver::ReadPathField(
      {&list[driver::mounted_volume_list::kPaths + size_t(drive) * driver::kPathBytes], driver::kPathBytes}, stored));
  EXPECT_EQ(u"\\??\\\\\\FILER\\DATA\\team\\shared.nrv", stored);
}

// The same busy letter is handled in two ways. For the primary drive the user is asked and may
// decline, which ends the unlock; for another drive the user is told and the unlock goes on with
// the replacement letter.
TEST_F(DriveEngine, ALetterInUseIsAskedForThePrimaryDriveAndToldForOthers) {
  const std::string path = drive_ + "/primary.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  SecureDriveRecord record;
  record.path = path;
  record.primaryDrive = true;
  record.driveNumber = 2;  // C: is always in use
  {
    testing::DialogScript script;
    // No turns down the offer of Z:, so the unlock must stop with `kUnlockNoLetter` and leave the
    // container unmounted for the second half of the test.
    script.AnswerBox(wxID_NO);
    sim_->token().ClearLog();
    EXPECT_EQ(kUnlockNoLetter, UnlockDrive(nullptr, record, false));
    EXPECT_EQ(0u, TokenCommands()) << "no PIN is asked before the letter";
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Drive Letter In Use", script.Boxes()[0].caption);
    EXPECT_NE(std::string::npos, script.Boxes()[0].text.find("The drive letter C: is in use and cannot be used to "
                                                             "unlock the primary Secure Drive."));
    EXPECT_NE(std::string::npos, script.Boxes()[0].text.find("use drive letter Z: instead?"));
  }
  testing::DialogScript script;
  script.AnswerBox();
  record.primaryDrive = false;
  // The record still asks for drive 2, because the declined attempt mounted nothing. This time the
  // letter actually used is written back, as the last check shows.
  EXPECT_EQ(kUnlockOk, UnlockDrive(nullptr, record, false));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("The drive letter C: is in use. Drive letter Z: will be used instead.", script.Boxes()[0].text);
  EXPECT_EQ(kDriveZ, record.driveNumber);
}

// Notes the removable flag of each volume the driver shows, passing every
// event on to the observer it replaces; puts that one back when it goes.
class RemovableRecorder final : public driver::VolumeObserver {
 public:
  // `next_` takes the current observer before the body replaces it. Recorders must therefore go in
  // the reverse order of their making, or the destructor would put back the wrong observer.
  RemovableRecorder() : next_(driver::Driver().volumeObserver) { driver::Driver().volumeObserver = this; }
  ~RemovableRecorder() override { driver::Driver().volumeObserver = next_; }
  void VolumeMounted(kio::DeviceObject* device, const driver::VolumeExtension& volume) override {
    flags_.push_back(volume.removable);
    // There may be no observer to pass events to, as when FUSE cannot serve the drives, hence the
    // null check here and on removal.
    if (next_) next_->VolumeMounted(device, volume);
  }
  void VolumeRemoved(kio::DeviceObject* device) override {
    if (next_) next_->VolumeRemoved(device);
  }
  // Tells whether an observer was there before this one. Testing `volumeObserver` directly would
  // no longer work, since it now points at the recorder itself.
  bool Serving() const { return next_ != nullptr; }
  std::vector<uint32_t> Flags() {
    // A copy is made under the driver's mutex, so the caller can compare it without holding the
    // lock.
    kio::KMutexGuard hold(driver::Driver().driverMutex);
    return flags_;
  }

 private:
  driver::VolumeObserver* next_;
  std::vector<uint32_t> flags_;
};

// A primary drive with a label is mounted twice in one unlock: first with the removable flag, for
// setting the label, then without it. The recorder sees the flags, the announcements show the
// change from outside.
TEST_F(DriveEngine, APrimaryDriveMountsRemovableForItsLabelThenAgainAsFixed) {
  // Has to exist before the unlock, since it notes volumes only while installed. It goes at the
  // end of the test, when the earlier observer is put back.
  RemovableRecorder recorder;
  const std::string path = drive_ + "/primary.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  SecureDriveRecord record;
  record.path = path;
  record.primaryDrive = true;
  record.driveNumber = kDriveZ;
  record.shortName = u"PRIMARY";
  testing::DialogScript script;
  ASSERT_EQ(kUnlockOk, UnlockDrive(nullptr, record, true));
  // Exactly two mounts in this order: 1 is the removable one for the label, 0 the fixed one that
  // stays.
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), recorder.Flags());
  int drive = -1;
  ASSERT_TRUE(IsContainerMounted(nullptr, path, &drive));
  EXPECT_EQ(kDriveZ, drive);
  // Announced from threads of their own: in any order.
  std::vector<uint32_t> events;
  for (const VolumeChange& c : Changes()) {
    // The second mount must come back on the same letter, so each event names Z: and nothing else.
    EXPECT_EQ(Bit(kDriveZ), c.unitMask);
    events.push_back(c.event);
  }
  // Sorting by event code removes the dependence on thread timing. What stays checkable is the
  // set: two arrivals for the two mounts, and one pending and one complete removal for the unmount
  // between them.
  std::sort(events.begin(), events.end());
  EXPECT_EQ((std::vector<uint32_t>{DBT_DEVICEARRIVAL, DBT_DEVICEARRIVAL, DBT_DEVICEREMOVEPENDING,
                                   DBT_DEVICEREMOVECOMPLETE}),
            events);
  // A label can be read only from a volume that is really served, so the check depends on the
  // observer the recorder replaced.
  if (recorder.Serving()) {
    std::u16string label;
    EXPECT_TRUE(ReadVolumeLabel(kDriveZ, label));
    EXPECT_EQ(u"PRIMARY", label) << "the label set on the first mount stays";
  }
  EXPECT_TRUE(script.Boxes().empty());
}

// Another open handle on the container must not make the unlock fail; the drive comes up all the
// same, but read-only.
TEST_F(DriveEngine, AHostHeldOpenElsewhereMountsOnTheRetryReadOnly) {
  const std::string path = drive_ + "/held.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  SharedFile reader;
  // The reader is a local of the test and is still open when the mount is requested. Closing it
  // earlier would take away the conflict the test is about.
  ASSERT_EQ(ERROR_SUCCESS, SharedFile::Open(path, FileAccess::Read, kShareRead | kShareWrite, reader));
  testing::DialogScript script;
  ASSERT_EQ(kUnlockOk, UnlockContainerFile(nullptr, path));
  std::vector<uint8_t> properties(driver::volume_properties::kSize, 0);
  // The drive number goes in at the start of the buffer and the answer comes back in the same
  // buffer. Since the rest starts as zero, a 1 in the read-only field can only come from the
  // driver.
  StoreLe32(properties.data(), uint32_t(kDriveZ));
  ASSERT_TRUE(DriverControl(nullptr, driver::IOCTL_QUERY_VOLUME_INFO, properties.data(), uint32_t(properties.size())));
  EXPECT_EQ(1u, LoadLe32(&properties[driver::volume_properties::kReadOnly]));
}

// Two causes end in the same result code but in different texts: a container that was tried and
// did not open may be corrupted, while a path that cannot be named to the driver says nothing
// about the file's contents.
TEST_F(DriveEngine, AWrongContainerAndAPathTheDriverCannotNameGiveTheFailedToOpenBox) {
  // A header that the token's secret does not open.
  const std::string path = drive_ + "/other.nrv";
  KeySet keySet{};
  // The key set is genuine, so the token releases a secret without error; only the header, written
  // with a different one, fails to open.
  ASSERT_EQ(kTokenOk, TheNorvaneGui().Token().CreateKeySet(keySet, nullptr));
  SecretBuffer wrong(32);
  std::fill_n(wrong.data(), 32, uint8_t{7});
  ASSERT_NO_FATAL_FAILURE(WriteContainer(path, 1 << 20, keySet, wrong));
  testing::DialogScript script;
  // One answer for each of the two unlocks. The counts of one and then two boxes show that neither
  // unlock reports twice.
  script.AnswerBox().AnswerBox();
  EXPECT_EQ(kUnlockMountFailed, UnlockContainerFile(nullptr, path));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Drive Unlock Failed", script.Boxes()[0].caption);
  EXPECT_EQ("The following Secure Drive file failed to open with this Norvane. The file may be corrupted:\n" + path,
            script.Boxes()[0].text);

  // Outside every name of the path map: refused before the token is used.
  const std::string outside = dir_.path() + "/outside.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(outside, 1 << 20));
  sim_->token().ClearLog();
  EXPECT_EQ(kUnlockMountFailed, UnlockContainerFile(nullptr, outside));
  // The path is turned into a request before the secret is asked for, so a path that cannot be
  // expressed costs the user no PIN.
  EXPECT_EQ(0u, TokenCommands());
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("The following Secure Drive file failed to open:\n" + outside, script.Boxes()[1].text);
}

TEST_F(DriveEngine, TheOldVersionRoadReadsTheSecretFromTheOldLibraryAndUpgrades) {
  registry::RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::LocalMachine, kInstallKey, registry::Access::Write, key));
  // The old library is looked up through the install path in the registry, so this must be set
  // before the first unlock.
  ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kInstallPathValue, LEGACY_STANDIN_DIR));
  SecretBuffer secret(32);
  for (size_t i = 0; i < 32; ++i) secret[i] = uint8_t(0xA0 + i);
  setenv("NORVANE_STANDIN_SECRET", test::ToHex({secret.data(), 32}).c_str(), 1);
  KeySet old{};
  // Only the first four bytes of the old key set are filled; the remaining ones stay zero.
  StoreLe32(old.data(), 0x0088A001);
  const std::string path = drive_ + "/old.nrv";
  ASSERT_NO_FATAL_FAILURE(WriteContainer(path, 1 << 20, old, secret));

  // The old token's user is not verified: a cancellation, no box of its own.
  setenv("NORVANE_STANDIN_VERIFY", "cancel", 1);
  {
    testing::DialogScript script;
    // Yes agrees to open the old version. It is the only answer needed, because the cancelled
    // verification that follows ends the unlock without a further box.
    script.AnswerBox(wxID_YES);
    sim_->token().ClearLog();
    EXPECT_EQ(kUnlockNoPassword, UnlockContainerFile(nullptr, path));
    EXPECT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Old Secure Drive Version", script.Boxes()[0].caption);
  }
  // Lets the next verification go through; the container was left as it was by the cancelled
  // attempt.
  unsetenv("NORVANE_STANDIN_VERIFY");
  testing::DialogScript script;
  // The answers are used in order: open the old version, upgrade it, dismiss the success message.
  // The captions checked below confirm the order of the last two.
  script.AnswerBox(wxID_YES).AnswerBox(wxID_YES).AnswerBox();
  EXPECT_EQ(kUnlockOk, UnlockContainerFile(nullptr, path));
  ASSERT_EQ(3u, script.Boxes().size());
  EXPECT_EQ("Old Secure Drive Upgrade", script.Boxes()[1].caption);
  EXPECT_EQ("Upgrade Successful", script.Boxes()[2].caption);
  // The container now holds a key set of the current token for the same secret.
  KeySet now{};
  // The key set sits 512 bytes into the file. It is read from the file itself, so the check does
  // not depend on what the engine keeps in memory.
  std::ifstream(path, std::ios::binary).seekg(512).read(reinterpret_cast<char*>(now.data()), now.size());
  EXPECT_EQ(kKeySetMagic, LoadLe32(now.data()));
  SecretBuffer released(32);
  // The new key set must release the very secret the container was made with; the upgrade changes
  // how the secret is wrapped, not the secret.
  ASSERT_EQ(kTokenOk, UnwrapDriveSecret(TheNorvaneGui().Token(), now, released));
  EXPECT_TRUE(released.Equals(secret.span()));
  unsetenv("NORVANE_STANDIN_SECRET");
}

// While the daemon is down each call must return its failure code, but the user sees a single box
// for the whole outage, and the client must be able to connect again afterwards.
TEST_F(DriveEngine, AStoppedDaemonShowsOneBoxAndTheClientLivesOn) {
  wxFrame* owner = new wxFrame(nullptr, wxID_ANY, "Owner");
  const std::string path = drive_ + "/any.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  server_.Stop();
  // Stopping the server is not enough: the client's handle is closed too, so that the next call
  // has to make a new connection and finds nobody there.
  TheDriverHandle().Close();
  {
    testing::DialogScript script;
    script.AnswerBox();
    SecureDriveRecord record;
    record.path = path;
    sim_->token().ClearLog();
    EXPECT_EQ(kUnlockDriverRefused, UnlockDrive(owner, record, false));
    EXPECT_EQ(kUnlockDriverRefused, UnlockDrive(owner, record, false));  // once per outage
    // Locking all drives shares the outage state with the unlock before it: it fails with its own
    // code and adds no third message to the single box counted below.
    EXPECT_EQ(kLockFailed, LockAllDrives(owner, false, false));
    EXPECT_EQ(0u, TokenCommands());
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Driver is Missing", script.Boxes()[0].caption);
  }
  // The server comes back in the same run directory, where the client looks for it; the unlock
  // below then connects without any reset by the test.
  ASSERT_EQ(driver::ControlServer::StartResult::Started, server_.Start(runDir_));
  testing::DialogScript script;
  EXPECT_EQ(kUnlockOk, UnlockContainerFile(owner, path));
  // A wxWidgets top-level window is disposed of through Destroy(), not with delete; the toolkit
  // frees it once its pending events are done.
  owner->Destroy();
}

// Differs from the stopped daemon above in that drives were mounted and the connection was open.
// The first failing call names the drives that were lost, the next one only reports the missing
// driver.
TEST_F(DriveEngine, ADaemonThatGoesAwayIsToldWithTheDrivesItTookAlong) {
  wxFrame* owner = new wxFrame(nullptr, wxID_ANY, "Owner");
  SecureDriveRecord record;
  record.path = drive_ + "/taken.nrv";
  {
    testing::DialogScript script;
    // Creation leaves the drive mounted, so the client has a drive to report as lost later.
    ASSERT_EQ(kCreateDriveOk, CreateSecureDrive(nullptr, record, 1 << 20));
  }
  int drive = -1;
  ASSERT_TRUE(IsContainerMounted(owner, record.path, &drive));
  // Gone under an open connection, as a killed daemon goes.
  server_.Stop();
  {
    testing::DialogScript script;
    script.AnswerBox();
    uint32_t mask = 0;
    // A plain query is enough to notice the loss: no lock or unlock has to be under way for the
    // user to be told.
    EXPECT_EQ(kQueryMountedFailed, QueryMountedVolumes(owner, mask, nullptr));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Secure Drives Lost", script.Boxes()[0].caption);
    // Each lost drive is listed as letter, colon, two spaces and path. The letter comes from the
    // drive number, so 25 gives `Z:`.
    EXPECT_NE(std::string::npos,
              script.Boxes()[0].text.find(std::string(1, char('A' + drive)) + ":  " + record.path + "\n"))
        << script.Boxes()[0].text;
    script.AnswerBox();
    // The loss has been reported, so the second query falls back to the ordinary message. A
    // repeated list would mislead the user into thinking more drives had gone.
    EXPECT_EQ(kQueryMountedFailed, QueryMountedVolumes(owner, mask, nullptr));
    ASSERT_EQ(2u, script.Boxes().size()) << "told once";
    EXPECT_EQ("Driver is Missing", script.Boxes()[1].caption);
  }
  ASSERT_EQ(driver::ControlServer::StartResult::Started, server_.Start(runDir_));
  owner->Destroy();
}

// Creation covers the file, the first mount, the label and the registry record; the test looks at
// each of these results separately.
TEST_F(DriveEngine, ACreatedDriveOpensOnItsFirstTrialWithItsLabelAndIsSparse) {
  SecureDriveRecord record;
  record.path = drive_ + "/new.nrv";
  record.shortName = u"Projects";
  record.description = u"Made here";
  // Set on purpose although a new drive has to be written to: creation must ignore the wish and
  // clear the flag in the caller's record, which is checked below.
  record.unlockReadOnly = true;
  testing::DialogScript script;
  ASSERT_EQ(kCreateDriveOk, CreateSecureDrive(nullptr, record, 4 << 20));
  EXPECT_TRUE(script.Boxes().empty());
  int drive = -1;
  ASSERT_TRUE(IsContainerMounted(nullptr, record.path, &drive));
  EXPECT_FALSE(record.unlockReadOnly);
  struct stat st{};
  ASSERT_EQ(0, stat(record.path.c_str(), &st));
  EXPECT_EQ(4 << 20, st.st_size);
  // `st_blocks` counts units of 512 bytes. For the 4 MiB file the limit is 2 MiB actually
  // allocated, which a file written out in full would exceed.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) / 2) << "the data clusters stay holes";
  std::vector<SecureDriveRecord> list;
  ASSERT_EQ(kLoadDriveRecordOk, LoadDriveRecord(list, *DriveRegistryName(record.path)));
  EXPECT_EQ(u"Made here", list[0].description);
  if (driver::Driver().volumeObserver && test::ProgramAvailable("mlabel")) {
    // The label went in as `Projects` and comes back in upper case, which shows that the record
    // took it from the volume and not from the request.
    EXPECT_EQ(u"PROJECTS", list[0].shortName) << "the label set on the first mount, read back";
    test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", VolumeFileOfDrive(drive)});
    EXPECT_EQ(0, fsck.status) << fsck.output;
  }
}

// Goes through creation failures before the mount stage: a size that is too small, a file that
// cannot be made, and a secret that cannot be had. None may leave a file behind.
TEST_F(DriveEngine, CreationFailuresAreToldAndLeaveNoUsableFile) {
  testing::DialogScript script;
  SecureDriveRecord record;
  record.path = drive_ + "/small.nrv";
  script.AnswerBox();
  // 65535 is one byte short of 64 KiB. The size is refused before the file is touched, so the path
  // does not exist afterwards.
  EXPECT_EQ(kCreateDriveInvalidSize, CreateSecureDrive(nullptr, record, 65535));
  EXPECT_FALSE(fs::exists(record.path));
  record.path = drive_ + "/no/such/folder.nrv";
  script.AnswerBox();
  EXPECT_EQ(kCreateDriveFileNotCreated, CreateSecureDrive(nullptr, record, 1 << 20));
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("Invalid Drive Size", script.Boxes()[0].caption);
  EXPECT_EQ("There was an error while creating the Secure Drive.", script.Boxes()[1].text);
  // Without a token the sign-in prompt is left: no box of creation's own.
  sim_->Remove();
  record.path = drive_ + "/notoken.nrv";
  script.Step([](wxDialog& prompt) { testing::DialogScript::Press(&prompt, PortalPinPrompt::kCancelId); });
  // Leaving the prompt gives the same code as a bad size, so the code alone does not tell the two
  // apart; the unchanged box count does.
  EXPECT_EQ(kCreateDriveInvalidSize, CreateSecureDrive(nullptr, record, 1 << 20));
  EXPECT_FALSE(fs::exists(record.path));
  EXPECT_EQ(2u, script.Boxes().size());
}

// Creation has to undo its work when the new container cannot be mounted, and how depends on what
// was there before: a file it made is deleted, an empty file that already existed is emptied
// again.
TEST_F(DriveEngine, AFirstUnlockThatFailsLeavesNoHalfMadeContainer) {
  // A folder outside the path map: the driver cannot be given the file.
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  const std::string empty = outside + "/empty.nrv";
  std::ofstream(empty).close();
  for (const std::string& path : {outside + "/new.nrv", empty}) {
    SCOPED_TRACE(path);
    testing::DialogScript script;
    // Two boxes per round: the unlock reports its own failure first, then creation adds that the
    // new drive could not be unlocked.
    script.AnswerBox().AnswerBox();
    SecureDriveRecord record;
    record.path = path;
    EXPECT_EQ(kCreateDriveMountFailed, CreateSecureDrive(nullptr, record, 1 << 20));
    ASSERT_EQ(2u, script.Boxes().size());
    EXPECT_EQ("There was an error while trying to unlock the new Secure Drive.", script.Boxes()[1].text);
    std::vector<SecureDriveRecord> list;
    const auto name = DriveRegistryName(path);
    // A path outside the map may have no registry name at all, so the name is tested before it is
    // used. Either way, no record may be found.
    EXPECT_FALSE(name && LoadDriveRecord(list, *name) == kLoadDriveRecordOk) << "registered";
  }
  EXPECT_FALSE(fs::exists(outside + "/new.nrv")) << "a new file stays behind";
  EXPECT_EQ(0u, fs::file_size(empty)) << "an empty file keeps nothing of the drive";
}

// Shared ground for the lock tests: `Mounted` supplies a fresh drive with the announcements of its
// mounting already cleared away, so each test sees only what its own locks cause.
class DriveLocks : public DriveEngine {
 protected:
  // Mounts a new container; its drive.
  int Mounted(const std::string& name, int32_t preferred) {
    SecureDriveRecord record;
    record.path = drive_ + "/" + name;
    record.driveNumber = preferred;
    testing::DialogScript script;
    // Creating a drive also mounts it and writes the drive it got into the record, which is what
    // gets returned. EXPECT is used because a fatal assertion cannot return from a function with a
    // value.
    EXPECT_EQ(kCreateDriveOk, CreateSecureDrive(nullptr, record, 1 << 20));
    (void)Changes();
    (void)TakeClosedExplorerDrives();
    return record.driveNumber;
  }
};

// A lock on a drive in use goes through three stages: quiet retries, a question, and force if the
// user says Yes. An unattended lock skips the question.
TEST_F(DriveLocks, ABusyDriveIsRetriedThenAskedThenForced) {
  if (!driver::Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  const int d = Mounted("busy.nrv", 5);
  HeldVolume held(d);
  ASSERT_TRUE(held.held());
  const std::string path = drive_ + "/busy.nrv";
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_NO);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kLockDeclined, LockDrive(nullptr, false, path));
    // Two pauses of 300 ms would make only 600 ms and three make 900, so with the pauses alone the
    // bound of 800 is met only if there is one after the last try too.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800)) << "three tries 300 ms apart";
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Drive Not Locking", script.Boxes()[0].caption);
    EXPECT_TRUE(IsContainerMounted(nullptr, path));
    // The removal is announced as pending before the tries, and no completion follows because the
    // drive stayed. Explorer windows on the drive are closed all the same, as the next check
    // shows.
    EXPECT_EQ((std::vector<VolumeChange>{{DBT_DEVICEREMOVEPENDING, Bit(d)}}), Changes());
    EXPECT_EQ(std::vector<int32_t>{d}, TakeClosedExplorerDrives());
  }
  testing::DialogScript script;
  // The volume is still held here, so success must come from force and not from the drive having
  // become free.
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(kLockOk, LockDrive(nullptr, false, path));
  EXPECT_FALSE(IsContainerMounted(nullptr, path));
  EXPECT_EQ((std::vector<VolumeChange>{{DBT_DEVICEREMOVEPENDING, Bit(d)}, {DBT_DEVICEREMOVECOMPLETE, Bit(d)}}),
            Changes());
  // Unattended: forced without a question.
  held.Release();
  const int e = Mounted("busy2.nrv", 6);
  HeldVolume again(e);
  // The second argument stands for unattended. The box count below stays at one, so the held drive
  // was forced off with no question.
  EXPECT_EQ(kLockOk, LockDrive(nullptr, true, drive_ + "/busy2.nrv"));
  EXPECT_EQ(0u, MountedMask());
  EXPECT_EQ(1u, script.Boxes().size());
  EXPECT_EQ(kLockOk, LockDrive(nullptr, false, drive_ + "/busy2.nrv")) << "not mounted";
}

// A sparse container can be larger than the space its host has left. That is warned about at
// creation, and if writes are really lost the lock must say so instead of reporting plain success.
TEST_F(DriveLocks, AHostShortOfSpaceIsWarnedAtCreationAndWritesItRefusedAtTheLock) {
  if (!driver::Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  // The host: a file system of 8 MiB, a third of it taken.
  const std::string small = drive_ + "/small";
  fs::create_directories(small);
  ASSERT_EQ(0, ::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755"));
  // Takes the mount away when the test leaves, also when an ASSERT returns early. MNT_DETACH lets
  // it go even while something on it is still open.
  struct Unmount {
    std::string point;
    ~Unmount() { (void)::umount2(point.c_str(), MNT_DETACH); }
  } unmount{small};
  // 3 of the 8 MiB are used up, so about 5 remain for a volume of 7 MiB: creation still succeeds,
  // as the file is mostly holes, but the warning is due.
  std::ofstream(small + "/other", std::ios::binary) << std::string(3 << 20, 'x');

  SecureDriveRecord record;
  record.path = small + "/vol.nrv";
  testing::DialogScript script;
  script.AnswerBox();
  ASSERT_EQ(kCreateDriveOk, CreateSecureDrive(nullptr, record, 7 << 20));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Low Disk Space", script.Boxes()[0].caption);
  const std::string letter = std::string(1, char('A' + record.driveNumber)) + ":";
  EXPECT_NE(std::string::npos, script.Boxes()[0].text.find("Drive " + letter)) << script.Boxes()[0].text;
  EXPECT_NE(std::string::npos, script.Boxes()[0].text.find(record.path));

  // More than the host holds, through the drive folder.
  const std::string folder = runDir_ + "/drives/" + char('A' + record.driveNumber);
  const int fd = ::open((folder + "/big.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(1 << 16, 'y');
  bool refused = false;
  // 96 chunks of 64 KiB make 6 MiB: small enough for the 7 MiB volume, too much for the 5 MiB or
  // so left on the host.
  for (int i = 0; i < 96 && !refused; ++i) refused = ::write(fd, chunk.data(), chunk.size()) < 0;
  // The refusal may surface at the write, the flush or the close. `refused` stands last in each
  // condition so that fsync and close are called even after an earlier failure.
  refused = ::fsync(fd) != 0 || refused;
  refused = ::close(fd) != 0 || refused;
  EXPECT_TRUE(refused) << "the writer was told nothing";

  script.AnswerBox();
  // The drive does go away, as the empty mask shows; the separate result and box tell the user
  // that data written to it did not reach the container.
  EXPECT_EQ(kLockWritesLost, LockDrive(nullptr, false, record.path));
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("Data Not Saved", script.Boxes()[1].caption);
  EXPECT_NE(std::string::npos, script.Boxes()[1].text.find("Drive " + letter)) << script.Boxes()[1].text;
  EXPECT_NE(std::string::npos, script.Boxes()[1].text.find(record.path));
  EXPECT_EQ(0u, MountedMask());
}

// Locking all drives announces them together as pending, but reports as complete only those that
// really went. The test goes on through the quiet, the dialog and the forced way with one drive
// held open.
TEST_F(DriveLocks, LockAllAnnouncesOnlyTheDrivesThatWentAway) {
  if (!driver::Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  testing::DialogScript none;
  EXPECT_EQ(kLockOk, LockAllDrives(nullptr, false, false)) << "nothing mounted";
  EXPECT_EQ(kLockOk, LockAllDrivesQuiet(nullptr));
  EXPECT_TRUE(Changes().empty());
  const int free = Mounted("free.nrv", 7), busy = Mounted("held.nrv", 8);
  HeldVolume held(busy);
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_NO);
    // No keeps the busy drive, yet the free one has already been locked. A declined result
    // therefore does not mean that nothing changed.
    EXPECT_EQ(kLockDeclined, LockAllDrives(nullptr, false, false));
    EXPECT_EQ("Drive Not Locking", script.Boxes().at(0).caption);
  }
  EXPECT_EQ(Bit(busy), MountedMask());
  // One pending event carries both bits, 7 and 8, while the completion carries bit 7 alone.
  EXPECT_EQ((std::vector<VolumeChange>{{DBT_DEVICEREMOVEPENDING, Bit(free) | Bit(busy)},
                                       {DBT_DEVICEREMOVECOMPLETE, Bit(free)}}),
            Changes());
  EXPECT_EQ((std::vector<int32_t>{free, busy}), TakeClosedExplorerDrives());

  // The quiet form neither asks nor forces: it gives up on the held drive with the same result as
  // a No.
  EXPECT_EQ(kLockDeclined, LockAllDrivesQuiet(nullptr)) << "open files keep it";
  EXPECT_EQ((std::vector<VolumeChange>{{DBT_DEVICEREMOVEPENDING, Bit(busy)}}), Changes());

  LockStatusOwner* owner = new LockStatusOwner;
  // With the last argument true, the owner window is sent a message and its answer is handed back
  // as the result, so 42 is this owner's reply and not a lock code. The drive stays mounted, as no
  // lock is forced here.
  EXPECT_EQ(42, LockAllDrives(owner, true, true)) << "the lock-status dialog's answer";
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint64_t>>{{WMU_SHOW_LOCK_STATUS, 1}}), owner->asked);
  EXPECT_EQ(Bit(busy), MountedMask());
  EXPECT_EQ(kLockOk, LockAllDrives(owner, true, false)) << "unattended: forced";
  EXPECT_EQ(0u, MountedMask());
  owner->Destroy();
}

// Opening a drive unlocks it when needed and then starts the desktop's opener on its folder. A
// second request skips the unlock but still opens the folder.
TEST_F(DriveLocks, OpeningADriveUnlocksItFirstAndOpensItsFolder) {
  std::vector<std::vector<std::string>> starts;
  // Records the command line instead of starting a program, and returns 0 as a successful start.
  SetProgramStarterForTesting([&](const std::vector<std::string>& argv) {
    starts.push_back(argv);
    return 0;
  });
  const std::string path = drive_ + "/open.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(path, 1 << 20));
  wxFrame* owner = new wxFrame(nullptr, wxID_ANY, "Owner");
  testing::DialogScript script;
  EXPECT_EQ(kUnlockOk, OpenDriveInExplorer(owner, path));
  EXPECT_EQ(kUnlockOk, OpenDriveInExplorer(owner, path));  // mounted already
  const std::vector<std::string> open{"xdg-open", runDir_ + "/drives/Z"};
  EXPECT_EQ((std::vector<std::vector<std::string>>{open, open}), starts);
  std::ofstream(drive_ + "/empty.nrv").close();
  EXPECT_EQ(kUnlockEmptyFile, OpenDriveInExplorer(owner, drive_ + "/empty.nrv"));
  // The starter holds a reference to the local `starts`, so it must be taken out before the test
  // returns.
  SetProgramStarterForTesting({});
  owner->Destroy();
}

// Per-file encryption end to end: the container made beside the source,
// filled through its drive folder, unregistered and locked after; its
// contents read with mtools and checked with fsck.
class PerFileEncryption : public DriveEngine {
 protected:
  void SetUp() override {
    DriveEngine::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    if (!driver::Driver().volumeObserver || !test::ProgramAvailable("mtype"))
      GTEST_SKIP() << "no FAT in the drive folders here (FUSE) or no mtools";
    folder_ = drive_ + "/docs";
    fs::create_directories(folder_);
  }
  void SetMode(char mode) {
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::CurrentUser, u"Software\\Norvane\\Norvane\\",
                                                      registry::Access::Write, key));
    // The per-file mode is the character at index 5 of this nine-character string. As the tests
    // use it, '1' replaces the source, '2' asks, and with nothing set the source is kept.
    std::u16string options = u"000000000";
    options[5] = char16_t(mode);
    ASSERT_EQ(ERROR_SUCCESS, key.SetString(u"SecurityOptions", options));
  }
  // The group dialog answered: OK (with no group) or Cancel.
  GroupChoice Groups(bool ok = true) {
    // Captures `ok` by value, because the callback runs after Groups() has returned. The record is
    // copied as encryption filled it in, so tests can check the proposed name and description.
    return [this, ok](wxWindow*, SecureDriveRecord& record) {
      chosen_ = record;
      return ok;
    };
  }
  // A file of the locked container, read through a fresh unlock.
  std::string ReadInside(const std::string& container, const std::string& name) {
    // The helper leaves things as it found them: unlock, check, read, lock again, and remove the
    // record the unlock created. A problem comes back as text in brackets, so the caller's
    // comparison shows what went wrong.
    if (UnlockContainerFile(nullptr, container) != kUnlockOk) return "(not unlocked)";
    int drive = -1;
    EXPECT_TRUE(IsContainerMounted(nullptr, container, &drive));
    test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", VolumeFileOfDrive(drive)});
    EXPECT_EQ(0, fsck.status) << fsck.output;
    // mtype reads the file straight from the volume image, where `::` stands for its root, so the
    // content is checked independently of the drive folder.
    test::ToolRun type = test::RunTool({"mtype", "-i", VolumeFileOfDrive(drive), "::" + name});
    EXPECT_EQ(kLockOk, LockDrive(nullptr, true, container));
    EXPECT_EQ(kDeleteDriveRecordOk, DeleteDriveRecord(container));
    return type.status == 0 ? type.output : "(missing " + name + ")";
  }
  bool Registered(const std::string& container) {
    std::vector<SecureDriveRecord> list;
    return LoadDriveRecord(list, *DriveRegistryName(container)) == kLoadDriveRecordOk;
  }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // and no handle is left open when the engine gets to it.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string folder_;
  SecureDriveRecord chosen_;
};

// The container's name is checked before the group dialog and opened after
// it: a link planted meanwhile is never written through.
TEST_F(DriveEngine, ALinkPlantedWhileTheGroupDialogIsOpenLeavesItsTargetAlone) {
  const std::string folder = drive_ + "/shared";
  fs::create_directories(folder);
  const std::string file = folder + "/doc.txt";
  std::ofstream(file) << "doc";
  const std::string target = drive_ + "/victim.txt";
  std::ofstream(target) << "precious";
  // Two kinds of link: one to an existing file, which must keep its content, and one to a name
  // that does not exist, which must not come into being through the link.
  for (const std::string& linkTo : {target, drive_ + "/planted.bin"}) {
    SCOPED_TRACE(linkTo);
    testing::DialogScript script;
    script.AnswerBox();
    // The group callback runs after the container name is chosen and before the file is opened,
    // which makes it the place to put the link. Returning true answers the dialog with OK, so
    // encryption goes on.
    const GroupChoice plant = [&](wxWindow*, SecureDriveRecord& record) {
      EXPECT_EQ(folder + "/doc.nrv", record.path);
      return symlink(linkTo.c_str(), record.path.c_str()) == 0;
    };
    EXPECT_NE(0, EncryptFiles(nullptr, {file}, plant));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("There was an error while creating the Secure Drive.", script.Boxes()[0].text);
    // Removes the link itself, not its target. Left in place, it would make the next round choose
    // another container name.
    fs::remove(folder + "/doc.nrv");
  }
  std::ifstream in(target);
  EXPECT_EQ("precious", std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_FALSE(fs::exists(drive_ + "/planted.bin"));
  EXPECT_EQ(0u, MountedMask());
}

// Only an extension of exactly three characters is dropped: `.txt` goes, while `.gz`, `.py` and
// `.docx` stay. A trailing slash on a folder is ignored.
TEST(PerFileContainerName, DropsAThreeLetterExtensionAndNumbersTakenNames) {
  test::TempDir dir;
  const std::string d = dir.path();
  EXPECT_EQ(d + "/notes.nrv", PerFileContainerName(d + "/notes.txt"));
  EXPECT_EQ(d + "/archive.tar.gz.nrv", PerFileContainerName(d + "/archive.tar.gz"));
  EXPECT_EQ(d + "/a.py.nrv", PerFileContainerName(d + "/a.py"));
  EXPECT_EQ(d + "/report.docx.nrv", PerFileContainerName(d + "/report.docx"));
  EXPECT_EQ(d + "/Data.nrv", PerFileContainerName(d + "/Data/"));
  std::ofstream(d + "/b.nrv").close();
  EXPECT_EQ(d + "/b1.nrv", PerFileContainerName(d + "/b.txt"));
  // Together with `b.nrv` this takes 998 names, b1 to b997 included. The search then ends with no
  // name instead of going on without limit.
  for (int n = 1; n <= 997; ++n) std::ofstream(d + "/b" + std::to_string(n) + ".nrv").close();
  EXPECT_EQ(std::nullopt, PerFileContainerName(d + "/b.txt"));
}

// Covers the default mode in both directions: nothing of the user's is removed or overwritten, and
// containers are left locked and out of the registry.
TEST_F(PerFileEncryption, KeepModeCopiesTheFileInAndDecryptionRestoresItBeside) {
  const std::string file = folder_ + "/f.txt";
  Write(file, "hello");
  testing::DialogScript script;
  ASSERT_EQ(0, EncryptFiles(nullptr, {file}, Groups()));
  const std::string container = folder_ + "/f.nrv";
  EXPECT_EQ(u"SECURE_FILE", chosen_.shortName);
  EXPECT_EQ(u"Encrypted version of " + Utf8ToWide(file), chosen_.description);
  EXPECT_EQ(Read(file), "hello") << "kept";
  EXPECT_EQ(0u, MountedMask()) << "locked after";
  EXPECT_FALSE(Registered(container));
  EXPECT_EQ("hello", ReadInside(container, "f.txt"));

  // A second encryption takes the next name.
  ASSERT_EQ(0, EncryptFiles(nullptr, {file}, Groups()));
  EXPECT_TRUE(fs::exists(folder_ + "/f1.nrv"));

  // Decrypted beside the container; the name taken there is kept and the
  // copy renamed. Keep mode leaves the container, locked and unlisted.
  Write(file, "newer");
  ASSERT_EQ(0, DecryptFile(nullptr, container));
  EXPECT_EQ(Read(file), "newer");
  EXPECT_EQ(Read(folder_ + "/f (2).txt"), "hello");
  // The label `SECURE_FILE` has eleven characters, stored in a FAT directory like a file name of 8
  // + 3, so a copy that took it for a file would create `SECURE_F.ILE`.
  EXPECT_FALSE(fs::exists(folder_ + "/SECURE_F.ILE")) << "the volume label was copied out";
  EXPECT_TRUE(fs::exists(container));
  EXPECT_EQ(0u, MountedMask());
  EXPECT_FALSE(Registered(container));
  EXPECT_TRUE(script.Boxes().empty());
}

TEST_F(PerFileEncryption, ReplaceModeMovesTheFileInAndAHeldFileCreatesNothing) {
  ASSERT_NO_FATAL_FAILURE(SetMode('1'));
  const std::string file = folder_ + "/held.txt";
  Write(file, "held");
  {
    SharedFile holder;
    // A share mode of 0 admits no other opener, so a file that could not be removed afterwards is
    // detected before any container is made.
    ASSERT_EQ(0u, SharedFile::Open(file, FileAccess::ReadWrite, 0, holder));
    testing::DialogScript script;
    script.AnswerBox();
    EXPECT_NE(0, EncryptFiles(nullptr, {file}, Groups()));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("File In Use", script.Boxes()[0].caption);
    EXPECT_FALSE(fs::exists(folder_ + "/held.nrv"));
  }
  // The holder went out of scope with the block above, so the same call now succeeds and the
  // source disappears.
  ASSERT_EQ(0, EncryptFiles(nullptr, {file}, Groups()));
  EXPECT_FALSE(fs::exists(file)) << "moved in";
  EXPECT_EQ("held", ReadInside(folder_ + "/held.nrv", "held.txt"));

  // A folder moves in whole; decryption in replace mode deletes the container.
  fs::create_directories(folder_ + "/Data/sub");
  Write(folder_ + "/Data/sub/x.txt", "x");
  ASSERT_EQ(0, EncryptFiles(nullptr, {folder_ + "/Data/"}, Groups()));
  EXPECT_FALSE(fs::exists(folder_ + "/Data"));
  // The source folder is gone, so its name is free and the contents return to exactly the old
  // place.
  ASSERT_EQ(0, DecryptFile(nullptr, folder_ + "/Data.nrv"));
  EXPECT_EQ(Read(folder_ + "/Data/sub/x.txt"), "x");
  EXPECT_FALSE(fs::exists(folder_ + "/Data.nrv"));
  EXPECT_EQ(0u, MountedMask());
}

// Mode 2 asks each time: keep the source (Yes), and on decryption delete
// the container (No to keeping it).
// Replace mode deletes the container only once its decrypted copy is on
// disk: a flush that fails keeps it.
TEST_F(PerFileEncryption, ReplaceModeKeepsTheContainerWhenTheCopyIsNotFlushed) {
  ASSERT_NO_FATAL_FAILURE(SetMode('1'));
  const std::string file = folder_ + "/flush.txt";
  Write(file, "flush");
  ASSERT_EQ(0, EncryptFiles(nullptr, {file}, Groups()));
  const std::string container = folder_ + "/flush.nrv";
  ASSERT_FALSE(fs::exists(file));
  // Makes the transfer step on the destination folder itself fail, not the one on the copied file;
  // the container must survive that as well.
  SetTransferFaultForTesting([this](const std::string& path) { return path == folder_; });
  testing::DialogScript script;
  script.AnswerBox();
  EXPECT_NE(0, DecryptFile(nullptr, container));
  SetTransferFaultForTesting({});
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Norvane failed to make a decrypted version of the file.", script.Boxes()[0].text);
  EXPECT_TRUE(fs::exists(container));
  EXPECT_EQ(0u, MountedMask());
  // The fault is off again by now. Reading the text back shows that the kept container is still
  // complete, not merely present.
  EXPECT_EQ("flush", ReadInside(container, "flush.txt"));
}

TEST_F(PerFileEncryption, AskModeAsksBothWays) {
  ASSERT_NO_FATAL_FAILURE(SetMode('2'));
  const std::string file = folder_ + "/ask.txt";
  Write(file, "ask");
  testing::DialogScript script;
  script.AnswerBox(wxID_YES);
  ASSERT_EQ(0, EncryptFiles(nullptr, {file}, Groups()));
  EXPECT_TRUE(fs::exists(file));
  // Frees the original name; otherwise the decrypted copy would be given a number, as in the keep
  // mode test.
  fs::remove(file);
  script.AnswerBox(wxID_NO);
  ASSERT_EQ(0, DecryptFile(nullptr, folder_ + "/ask.nrv"));
  EXPECT_EQ(Read(file), "ask");
  EXPECT_FALSE(fs::exists(folder_ + "/ask.nrv"));
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("Norvane Encrypting File", script.Boxes()[0].caption);
  EXPECT_EQ("Would you like to leave the existing file unencrypted?", script.Boxes()[0].text);
  EXPECT_EQ("Norvane Decrypting File", script.Boxes()[1].caption);
  EXPECT_EQ("Would you like to keep the encrypted version of the file?", script.Boxes()[1].text);
}

// Replace mode is set, but with several sources they stay in place. The container takes its name
// and its description from the first one.
TEST_F(PerFileEncryption, SeveralFilesAreCopiedWhateverTheMode) {
  ASSERT_NO_FATAL_FAILURE(SetMode('1'));
  std::vector<std::string> files;
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    files.push_back(folder_ + "/" + name);
    Write(files.back(), name);
  }
  ASSERT_EQ(0, EncryptFiles(nullptr, files, Groups()));
  EXPECT_EQ(u"Encrypted files including " + Utf8ToWide(files[0]), chosen_.description);
  for (const std::string& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ("three.txt", ReadInside(folder_ + "/one.nrv", "three.txt"));
}

TEST_F(PerFileEncryption, CancelTooLargeAndAnEmptyContainerCreateNothing) {
  const std::string file = folder_ + "/c.txt";
  Write(file, "c");
  testing::DialogScript script;
  EXPECT_NE(0, EncryptFiles(nullptr, {file}, Groups(false)));
  EXPECT_FALSE(fs::exists(folder_ + "/c.nrv"));

  const std::string big = folder_ + "/big.bin";
  std::ofstream(big).close();
  // 5 GiB is beyond the 4 GiB minus one byte that a FAT directory entry can record for a file, so
  // no container size would help.
  fs::resize_file(big, 5ull << 30);  // sparse
  script.AnswerBox();
  EXPECT_NE(0, EncryptFiles(nullptr, {big}, Groups()));
  EXPECT_FALSE(fs::exists(folder_ + "/big.nrv"));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("File Too Large", script.Boxes()[0].caption);
  EXPECT_EQ("Operation failed because the following file is larger than a Secure Drive can hold:\n" + big,
            script.Boxes()[0].text);

  std::ofstream(folder_ + "/empty.nrv").close();
  script.AnswerBox();
  // A zero-length container holds nothing to decrypt; it gets a message of its own and no mount is
  // left behind.
  EXPECT_NE(0, DecryptFile(nullptr, folder_ + "/empty.nrv"));
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("The Secure Drive file is not configured and cannot be decrypted.", script.Boxes()[1].text);
  EXPECT_EQ(0u, MountedMask());
}

TEST_F(PerFileEncryption, ANameTheDrivesCannotHoldIsRefusedBeforeAnythingIsMade) {
  const std::string file = folder_ + "/Brief für Ämter.txt";
  Write(file, "Sehr geehrte Damen und Herren");
  testing::DialogScript script;
  // What is right depends on whether the FAT in use can store Unicode names. If it can, the
  // umlauts must survive the round trip; if not, the file is refused with its path in the box and
  // no container is made.
  if (DriveFatNames() == FatNames::kUnicode) {
    ASSERT_EQ(0, EncryptFiles(nullptr, {file}, Groups()));
    EXPECT_EQ("Sehr geehrte Damen und Herren", ReadInside(folder_ + "/Brief für Ämter.nrv", "Brief für Ämter.txt"));
    return;
  }
  script.AnswerBox();
  EXPECT_NE(0, EncryptFiles(nullptr, {file}, Groups()));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Name Not Allowed", script.Boxes()[0].caption);
  EXPECT_NE(std::string::npos, script.Boxes()[0].text.find("\n" + file)) << script.Boxes()[0].text;
  EXPECT_FALSE(fs::exists(folder_ + "/Brief für Ämter.nrv"));
  EXPECT_EQ(0u, MountedMask());
}

// Many small files need more than the space rule gives them (a cluster
// each, three directory entries each): the container is sized by what FAT
// stores, and fsck finds it clean. (Two hundred already overflow the
// rule's size; the userspace FAT of the test machines writes a thousand
// into one folder in minutes, and the count for a thousand is the
// transfer engine's test.)
TEST_F(PerFileEncryption, ManySmallFilesFit) {
  const std::string many = folder_ + "/many";
  fs::create_directories(many);
  for (int i = 0; i < 200; ++i) Write(many + "/small file " + std::to_string(i) + ".txt", std::string(100, 'x'));
  ASSERT_EQ(0, EncryptFiles(nullptr, {many}, Groups()));
  // The rule sees 200 * 100 = 20000 bytes of content, but each small file occupies at least a
  // whole cluster. The container must come out larger than the rule alone would make it.
  EXPECT_GT(fs::file_size(folder_ + "/many.nrv"), SpaceRule(200 * 100));
  EXPECT_EQ(std::string(100, 'x'), ReadInside(folder_ + "/many.nrv", "many/small file 199.txt"));
}

// Decryption restores the state it found: a container that was mounted and listed beforehand stays
// so. The rest of the test covers deletion, first with the drive in use, then with a file that
// cannot be removed.
TEST_F(PerFileEncryption, AMountedContainerInKeepModeStaysMountedAndListed) {
  const std::string file = folder_ + "/m.txt";
  Write(file, "m");
  ASSERT_EQ(0, EncryptFiles(nullptr, {file}, Groups()));
  fs::remove(file);
  const std::string container = folder_ + "/m.nrv";
  ASSERT_EQ(kUnlockOk, UnlockContainerFile(nullptr, container));
  ASSERT_EQ(0, DecryptFile(nullptr, container));
  EXPECT_EQ(Read(file), "m");
  EXPECT_TRUE(IsContainerMounted(nullptr, container));
  EXPECT_TRUE(Registered(container));

  // Deleting it with a file open on the drive forces the lock.
  int drive = -1;
  ASSERT_TRUE(IsContainerMounted(nullptr, container, &drive));
  const std::string root = LoadPathMap().DriveFolder(char16_t(u'A' + drive)).value_or("");
  // Keeps a file open on the drive, so that an ordinary lock would find it busy when the container
  // is deleted.
  const int held = ::open((root + "/m.txt").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(held, 0);
  EXPECT_EQ(0, DeleteSecureDrive(nullptr, container, false));
  if (held >= 0) ::close(held);
  EXPECT_FALSE(fs::exists(container));
  EXPECT_FALSE(Registered(container));
  EXPECT_EQ(0u, MountedMask());

  // A file that cannot be deleted: told, and its record goes all the same.
  const std::string stuck = folder_ + "/stuck.nrv";
  // A folder with something in it takes the place of the container, because a plain file deletion
  // cannot remove it.
  fs::create_directories(stuck + "/inside");
  SecureDriveRecord record;
  record.path = stuck;
  record.sizeText = u"0 MB";
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, false));
  wxFrame* owner = new wxFrame(nullptr, wxID_ANY, "Owner");
  testing::DialogScript script;
  script.AnswerBox();
  // The failure is returned as -2 and shown in a box, but the record is dropped regardless, so the
  // list does not keep an entry the user wanted gone.
  EXPECT_EQ(-2, DeleteSecureDrive(owner, stuck, false));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Delete Failed", script.Boxes()[0].caption);
  EXPECT_EQ("The Secure Drive file could not be deleted.", script.Boxes()[0].text);
  EXPECT_FALSE(Registered(stuck));
  owner->Destroy();
}

}  // namespace
}  // namespace Norvane
