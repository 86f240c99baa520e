// Vault files leaving and entering the explorer against the server
// simulator: the data object's blocks are the shared builders' bytes, its
// streams read the vault and keep the explorer in the vault while they
// live; drops and pastes turn into transfers (seen by a recording engine)
// aimed at the folder under the point; vault links of other hosts are
// refused; another program sees the three targets after Copy and the
// explorer pastes a file list another program offers.
#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/listctrl.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "explorer/drop_data.h"
#include "explorer/explorer_navigation_test_support.h"
#include "explorer/list_clipboard.h"
#include "explorer/transfer.h"
#include "explorer/uri_text.h"
#include "platform/hresult.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/child_process.h"
#include "testing/support/command_output.h"
#include "testing/support/test_support.h"
#include "vault/formats/transfer_formats.h"
#include "vault/paths/shell_paths.h"
#include "vault/servers/vault_servers.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// The requests the engine was handed; the engine itself does nothing.
struct RecordedTransfers {
  // Guards the list of requests: the engine records on the transfer's thread while the test reads
  // on the window thread.
  std::mutex mutex;
  std::condition_variable arrived;
  // In order of arrival, one entry per engine call. A test that starts several transfers clears it
  // between them, since First() looks at the front entry.
  std::vector<TransferRequest> requests;

  // The first request, once one came (the wait only guards a hang).
  std::optional<TransferRequest> First() {
    // The lock is let go around wxYield, because the handlers that run there may start the very
    // transfer whose engine call needs this mutex. 600 rounds of 50 ms bound the wait at about 30
    // seconds.
    std::unique_lock lock(mutex);
    for (int i = 0; i < 600 && requests.empty(); ++i) {
      lock.unlock();
      wxYield();
      lock.lock();
      // A short wait, so the window's events get their turn between rounds. It has no predicate: a
      // spurious wake-up just leads to the loop's own test of the list.
      arrived.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (requests.empty()) return std::nullopt;
    // A copy made under the lock, so the caller can keep it after the list is cleared.
    return requests.front();
  }
};

// Starts each test signed in, with the panel showing /Docs/, which holds the folder Old and the
// files a.txt and b.txt. The real transfer engine is replaced by one that notes the request and
// reports success, so the tests check what would be transferred and no bytes move.
class ExplorerDrop : public test::SignedInVault {
 protected:
  void SetUp() override {
    SignedInVault::SetUp();
    // A parent stands before its child, as /Docs must exist before /Docs/Old is made in it. The
    // flag tells folders from files.
    for (const char* folder : {"/Docs", "/Docs/Old"}) Make(folder, true);
    for (const char* file : {"/Docs/a.txt", "/Docs/b.txt"}) Make(file, false);
    // Makes the simulator's address a configured server; the link test relies on this host being
    // known while others are not.
    WriteVaultServerEntry("127.0.0.1:" + std::to_string(sim_.port()), "0");
    // The engine holds a pointer to this fixture, so it must be taken out again before the fixture
    // goes; TearDown does that once no transfer is running.
    SetTransferEngine([this](NrvFileSystem&, const TransferRequest& request, fsProgress&) {
      std::lock_guard lock(recorded_.mutex);
      recorded_.requests.push_back(request);
      recorded_.arrived.notify_all();
      return 0u;
    });
    // A fatal failure here keeps the test body from running, so each test can count on /Docs/
    // being open.
    ASSERT_TRUE(frame_->Panel().NavigateTo(Url("/Docs/"), kAnyVaultKind));
  }
  void TearDown() override {
    // The transfer's thread ends before the window goes.
    while (BackgroundOperations().currentOperation != nullptr) wxYield();
    SetTransferEngine(nullptr);
    {
      // The inner scope closes the clipboard before the base class tears down. The locker offers
      // only operator!, true when opening failed, hence the double negation for "opened".
      wxClipboardLocker open;
      if (!!open) wxTheClipboard->Clear();
    }
    SignedInVault::TearDown();
  }
  // Adds the row to the selection without clearing other rows. A missing label fails the test, but
  // the fatal assertion returns from this helper alone, not from its caller.
  void Select(const char* label) {
    wxListCtrl* list = frame_->Panel().List();
    const long row = list->FindItem(-1, label);
    ASSERT_NE(row, -1) << label;
    list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  }
  // What another program reads off the clipboard, the window thread
  // answering meanwhile.
  std::vector<std::string> Xclip(const std::string& target) {
    // The explorer in this process owns the clipboard, so xclip gets its answer from this
    // process's event loop. Running xclip on this thread would leave both sides waiting, so a
    // second thread runs it while this one yields.
    std::vector<std::string> lines;
    bool done = false;
    std::thread reader([&] {
      lines = test::CommandOutputLines("xclip -selection clipboard -o -t " + target);
      done = true;
    });
    while (!done) wxYield();
    // After the join the lines are complete and no longer touched by the reader.
    reader.join();
    return lines;
  }
  // No transfer began: none registered its record.
  static bool NothingStarted() { return BackgroundOperations().currentOperation == nullptr; }

  RecordedTransfers recorded_;
};

// Builds the expected descriptors from what Stat says of each path and compares them with the
// object's block, then checks the other formats and the copy and cut marks.
TEST_F(ExplorerDrop, TheDataObjectsBlocksAreTheSharedBuildersBytes) {
  NorvaneGui& gui = frame_->Panel().Gui();
  CDropFileDataObject data({Url("/Docs")}, gui, false);
  // The descriptor block has four leading bytes, then fixed-size entries: entry i starts at 4 +
  // kFileDescriptorBytes * i.
  std::vector<uint8_t> block;
  ASSERT_EQ(data.GetData(kFileGroupDescriptorFormat, block), S_OK);
  // The folder first, then what it holds, named below the folder's parent.
  std::vector<DescriptorEntry> expected;
  for (const char* path : {"/Docs", "/Docs/Old", "/Docs/a.txt", "/Docs/b.txt"}) {
    VaultFileInfo info;
    ASSERT_EQ(gui.Stat(Url(path), &info), ERROR_SUCCESS) << path;
    // Skipping the leading slash and turning the others round makes "/Docs/a.txt" into
    // "Docs\a.txt", a name that starts with the dragged folder.
    std::string name = std::string(path + 1);
    std::replace(name.begin(), name.end(), '/', '\\');
    info.name = name;
    expected.push_back({name, info});
  }
  std::vector<std::string> urls = data.entryUrls();
  // The first element stays out of the sort, so the check still proves that the folder leads its
  // contents.
  std::sort(urls.begin() + 1, urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{Url("/Docs"), Url("/Docs/Old"), Url("/Docs/a.txt"), Url("/Docs/b.txt")}));
  // Listing order is the server's: compare entry by entry after sorting.
  ASSERT_EQ(block.size(), 4 + kFileDescriptorBytes * expected.size());
  // The size was asserted above, so the slices cut below stay inside the block. Both blocks are
  // cut up the same way, which lets them be compared in sorted order.
  std::vector<std::vector<uint8_t>> got, want;
  const std::vector<uint8_t> built = BuildFileGroupDescriptor(expected);
  for (size_t i = 0; i < expected.size(); ++i) {
    got.emplace_back(block.begin() + 4 + kFileDescriptorBytes * i, block.begin() + 4 + kFileDescriptorBytes * (i + 1));
    want.emplace_back(built.begin() + 4 + kFileDescriptorBytes * i, built.begin() + 4 + kFileDescriptorBytes * (i + 1));
  }
  EXPECT_EQ(got.front(), want.front()) << "the folder itself comes first";
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Byte 40 is offset 36 of the first entry, after the four leading bytes, so it belongs to the
  // folder. 0x90 is 0x10 and 0x80 together, and the mask ignores other bits.
  EXPECT_EQ(block[40] & 0x90, 0x90) << "the folder has the folder and normal bits";

  // This format names just the dragged folder, not the four entries the descriptor spells out.
  ASSERT_EQ(data.GetData(kVaultFilesFormat, block), S_OK);
  EXPECT_EQ(block, BuildVaultFilesBlock({Url("/Docs")}));
  EXPECT_EQ(data.GetData("CF_HDROP", block), DV_E_FORMATETC);
  EXPECT_EQ(data.GetData(kFileContentsFormat, block), DV_E_FORMATETC) << "contents come as a stream";

  struct Case {
    bool cut;
    uint32_t effect;
    const char* firstLine;
  };
  // Cut or copy is told in two formats for different readers, and both must agree with the flag
  // given to the constructor.
  for (const Case c : {Case{false, DROPEFFECT_COPY, "copy"}, Case{true, DROPEFFECT_MOVE, "cut"}}) {
    CDropFileDataObject made({Url("/Docs/a.txt")}, gui, c.cut);
    ASSERT_EQ(made.GetData(kPreferredDropEffectFormat, block), S_OK);
    EXPECT_EQ(ReadPreferredDropEffect(block), c.effect);
    const std::string copied = made.GnomeCopiedFiles();
    EXPECT_EQ(copied.substr(0, copied.find('\n')), c.firstLine);
  }
}

// Follows one stream from opening to release and checks that the count of outgoing transfers,
// which blocks leaving the vault, goes from one back to zero with it.
TEST_F(ExplorerDrop, AStreamReadsTheFileAndKeepsTheExplorerInItsVault) {
  NorvaneGui& gui = frame_->Panel().Gui();
  CDropFileDataObject data({Url("/Docs/a.txt"), Url("/Docs/b.txt")}, gui, false);
  std::unique_ptr<CDropFileStream> stream;
  // Contents are asked for by index into the descriptor, so until one has been built even index 0
  // is refused.
  EXPECT_EQ(data.GetContents(0, stream), DV_E_FORMATETC) << "no descriptor yet";
  std::vector<uint8_t> block;
  ASSERT_EQ(data.GetData(kFileGroupDescriptorFormat, block), S_OK);
  // With two files the indexes are 0 and 1; 2 is the first one past the end.
  EXPECT_EQ(data.GetContents(2, stream), DV_E_FORMATETC);
  ASSERT_EQ(data.GetContents(1, stream), S_OK);
  EXPECT_EQ(stream->url(), Url("/Docs/b.txt"));
  char buffer[16] = {};
  uint32_t read = 0;
  ASSERT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "hello");
  // The end of the file is a success with zero bytes, not an error.
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(read, 0u) << "past the end";
  uint64_t at = 0;
  // The file has five bytes, so two back from the end is position 3, and the next read gives "lo".
  EXPECT_EQ(stream->Seek(-2, SeekOrigin::kEnd, &at), S_OK);
  EXPECT_EQ(at, 3u);
  ASSERT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "lo");
  EXPECT_EQ(OutgoingTransfers(), 1);

  // Another vault may not be opened while another program reads this one.
  DialogScript script;
  // The answer is set up beforehand, because the box is shown and closed inside NavigateTo.
  script.AnswerBox();
  EXPECT_FALSE(frame_->Panel().NavigateTo(
      "nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/18200000012/", kAnyVaultKind));
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text,
            "You cannot leave this vault because a file operation is currently in progress. Please let the operation "
            "finish and try again.");
  // Destroying the stream is what ends the outgoing transfer.
  stream.reset();
  EXPECT_EQ(OutgoingTransfers(), 0);

  CDropFileDataObject missing({Url("/Docs/gone.txt")}, gui, false);
  ASSERT_EQ(missing.GetData(kFileGroupDescriptorFormat, block), S_OK);
  EXPECT_EQ(block, BuildFileGroupDescriptor({})) << "a failed listing describes nothing";
}

TEST_F(ExplorerDrop, AFileOperationLandsInTheFolderUnderThePoint) {
  NrvExplorerPanel& panel = frame_->Panel();
  wxListCtrl* list = panel.List();
  struct Case {
    const char* row;  // none: outside every row
    bool move;
    std::string destination;
  };
  // A folder's row takes the files into that folder; a file's row and the empty area both mean the
  // folder being shown.
  const std::vector<Case> cases = {
      {"Old", true, Url("/Docs/Old/")},
      {"a.txt", false, Url("/Docs/")},
      {nullptr, false, Url("/Docs/")},
  };
  for (const Case& c : cases) {
    // Without this, First() would hand back the previous case's request.
    recorded_.requests.clear();
    wxPoint point(-1, -1);
    if (c.row != nullptr) {
      wxRect bounds;
      ASSERT_TRUE(list->GetItemRect(list->FindItem(-1, c.row), bounds));
      // Two pixels in from the row's left edge and halfway down, well within the row.
      point = bounds.GetPosition() + wxPoint(2, bounds.height / 2);
    }
    panel.PostFileOperation({"/home/user/report.odt"}, point, c.move);
    const auto request = recorded_.First();
    ASSERT_TRUE(request) << (c.row ? c.row : "outside");
    EXPECT_EQ(request->destination, c.destination);
    EXPECT_EQ(request->sources, (std::vector<std::string>{"/home/user/report.odt"}));
    EXPECT_EQ(request->copy, !c.move);
    while (!NothingStarted()) wxYield();
  }
}

TEST_F(ExplorerDrop, OnlyVaultLinksOfConfiguredHostsInsideTheMountAreTaken) {
  const std::string here = "nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/";
  struct Case {
    std::string url;
    bool taken;
  };
  // In order: a good link, a host that is not configured, a path climbing out of the vault, one
  // climbing straight from the host, and another scheme. Each goes in alone, so the result has one
  // link or none.
  const std::vector<Case> cases = {
      {Url("/Docs/a.txt"), true},
      {"nrv://attacker.example.test/18200000011/Docs/a.txt", false},
      {here + std::string(test::kVaultCode) + "/../../../etc/passwd", false},
      {here + "../x", false},
      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AcceptedVaultLinks({c.url}).size(), c.taken ? 1u : 0u) << c.url;

  // A forged list on the clipboard starts nothing.
  {
    // The scope closes the clipboard again before the panel opens it to paste.
    wxClipboardLocker open;
    ASSERT_TRUE(!!open);
    auto* forged = new wxCustomDataObject(VaultFilesFormat());
    const std::vector<uint8_t> block = BuildVaultFilesBlock({cases[1].url});
    forged->SetData(block.size(), block.data());
    // The clipboard takes ownership of the object, so it is not deleted here.
    ASSERT_TRUE(wxTheClipboard->SetData(forged));
  }
  frame_->Panel().PasteFromClipboard();
  wxYield();
  EXPECT_TRUE(NothingStarted());
}

TEST_F(ExplorerDrop, AnotherProgramSeesTheThreeTargetsAfterCopy) {
  NrvExplorerPanel& panel = frame_->Panel();
  Select("a.txt");
  panel.CopySelection(false);
  const std::vector<std::string> targets = Xclip("TARGETS");
  for (const char* target : {"QuilloVaultFiles", "text/uri-list", "x-special/gnome-copied-files"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end()) << target;
  // Other programs get a file URI below the mount folder, built from host, vault code and path;
  // the port is not part of it.
  const std::string drive = FileUriOfPath(GetVaultMountFolder() + "/127.0.0.1/" + test::kVaultCode + "/Docs/a.txt");
  EXPECT_EQ(Xclip("x-special/gnome-copied-files"), (std::vector<std::string>{"copy", drive}));
  EXPECT_EQ(Xclip("text/uri-list"), (std::vector<std::string>{drive}));

  // Pasted back into the vault's other folder, a cut set moves and leaves
  // the clipboard empty.
  panel.CopySelection(true);
  ASSERT_TRUE(panel.NavigateTo(Url("/Docs/Old/"), kAnyVaultKind));
  ASSERT_TRUE(panel.ClipboardPastable());
  panel.PasteFromClipboard();
  // The earlier copy started no transfer, so the first request is the one from this paste.
  const auto request = recorded_.First();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sources, (std::vector<std::string>{Url("/Docs/a.txt")}));
  EXPECT_EQ(request->destination, Url("/Docs/Old/"));
  EXPECT_FALSE(request->copy);
  EXPECT_FALSE(panel.ClipboardPastable());
}

TEST_F(ExplorerDrop, AFileListOfAnotherProgramIsPastedAndRefusedOnSearchHits) {
  test::TempDir dir;
  // The spaces are escaped in the URI, so the paste must decode them to give back this path.
  const std::string file = dir.path() + "/notes of May.txt";
  std::ofstream(file) << "notes";
  const std::string list = dir.path() + "/list";
  std::ofstream(list) << FileUriOfPath(file) << "\r\n";
  test::ChildProcess xclip;
  // With -quiet xclip stays in the foreground, so the child process itself holds the clipboard
  // during the test.
  ASSERT_TRUE(xclip.Start({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", list}));
  NrvExplorerPanel& panel = frame_->Panel();
  // xclip needs a moment to take the clipboard; 400 rounds of 10 ms allow about four seconds.
  for (int i = 0; i < 400 && !panel.ClipboardPastable(); ++i) wxMilliSleep(10);
  ASSERT_TRUE(panel.ClipboardPastable());

  panel.SetListMode(2);
  panel.PasteFromClipboard();
  wxYield();
  EXPECT_TRUE(NothingStarted()) << "search hits take no files";

  ASSERT_TRUE(panel.NavigateTo(Url("/Docs/"), kAnyVaultKind));
  panel.PasteFromClipboard();
  const auto request = recorded_.First();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sources, (std::vector<std::string>{file}));
  EXPECT_EQ(request->destination, Url("/Docs/"));
  // A plain URI list carries no cut mark, so it is pasted as a copy.
  EXPECT_TRUE(request->copy);
}

TEST(ExplorerUriText, FileUrisAndCopiedFileTexts) {
  // The space becomes %20, ü its two UTF-8 bytes %C3%BC and the percent sign %25, while the
  // slashes stay.
  EXPECT_EQ(FileUriOfPath("/home/a b/ü%.txt"), "file:///home/a%20b/%C3%BC%25.txt");
  struct Case {
    const char* uri;
    const char* path;  // empty: refused
  };
  // An empty host and localhost both mean this machine. Another host, another scheme, an encoded
  // zero byte and an escape cut short give an empty path.
  for (const Case& c : {Case{"file:///home/a%20b/%C3%BC%25.txt", "/home/a b/ü%.txt"},
                        Case{"file://localhost/tmp/x", "/tmp/x"}, Case{"file://other.host/tmp/x", ""},
                        Case{"http://example.test/x", ""}, Case{"file:///tmp/%00x", ""}, Case{"file:///tmp/%4", ""}})
    EXPECT_EQ(PathOfFileUri(c.uri), c.path) << c.uri;
  // The first line says cut or copy. The http line is dropped without spoiling the rest, and its
  // \r\n ending is accepted beside plain \n.
  const CopiedFiles cut = ParseGnomeCopiedFiles("cut\nfile:///a\nhttp://b\r\nfile:///c");
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.paths, (std::vector<std::string>{"/a", "/c"}));
  // An unknown first word voids the whole text, even though the URI after it is good.
  EXPECT_TRUE(ParseGnomeCopiedFiles("move\nfile:///a").paths.empty());
  EXPECT_EQ(ParseUriList("# comment\r\nfile:///a\r\nfile:///b\r\n"), (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace Norvane
