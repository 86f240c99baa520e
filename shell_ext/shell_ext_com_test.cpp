// The Windows-shaped menu handler by its tables: the dropped-file block,
// the items Explorer's menu gets at their offsets, the command line handed
// to ShellExecute, the help texts in callers' buffers, and the
// registration entries.
#include "shell_ext/shell_ext_com.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "shell_ext/context_menu.h"
#include "shell_ext/test_menu_support.h"

namespace Norvane {
namespace {

// Builds the block that ReadDropFiles parses: a 20-byte header whose first four bytes hold the
// list's offset, 20, low byte first, then each name in two-byte units ended by a zero unit. The
// last zero unit is the empty name that ends the list, so without paths the block is 22 bytes
// long.
std::vector<uint8_t> Block(const std::vector<std::u16string>& paths) {
  std::vector<uint8_t> block{20, 0, 0, 0};
  block.resize(20, 0);
  // The low byte of the wide flag; with it set the names count as two-byte units, which is how put
  // writes them.
  block[16] = 1;
  auto put = [&](char16_t c) {
    block.push_back(uint8_t(c));
    block.push_back(uint8_t(c >> 8));
  };
  for (const auto& p : paths) {
    for (char16_t c : p) put(c);
    put(0);
  }
  put(0);
  return block;
}

// A line of the case file holds the expected outcome ("ok" or another word), the block in hex ("-"
// for an empty one) and then the expected paths in UTF-8.
TEST(DropFiles, BlocksFromTheCaseFile) {
  for (const auto& line : test::ReadDataFile("drop_files.txt")) {
    SCOPED_TRACE("drop_files.txt:" + std::to_string(line.number));
    ASSERT_GE(line.fields.size(), 2u);
    const auto bytes = line.fields[1] == "-" ? std::vector<uint8_t>{} : test::FromHex(line.fields[1]);
    // The stale entry shows that a successful read replaces the list instead of adding to it.
    // After a refusal the list's content is not checked.
    std::vector<std::u16string> paths{u"stale"};
    const bool ok = ReadDropFiles(bytes, paths);
    ASSERT_EQ(line.fields[0] == "ok", ok);
    std::vector<std::u16string> expected;
    for (size_t i = 2; i < line.fields.size(); ++i) expected.push_back(Utf8ToUtf16(line.fields[i]));
    if (ok) {
      EXPECT_EQ(expected, paths);
    }
  }
}

TEST(DropFiles, APathMustFitExplorersBuffer) {
  std::vector<std::u16string> paths;
  // "C:\" is 3 units and 516 letters follow, 519 in all; with the ending zero that fills the 520
  // units exactly. One more letter needs 521 and must be refused.
  const std::u16string fits = u"C:\\" + std::u16string(kDropPathBuffer - 4, u'a');
  EXPECT_TRUE(ReadDropFiles(Block({fits}), paths));
  EXPECT_EQ(std::vector<std::u16string>{fits}, paths);
  // Cut to the buffer it would name another file.
  EXPECT_FALSE(ReadDropFiles(Block({fits + u"b"}), paths));
}

class ShellExtCom : public ::testing::Test {
 protected:
  // Gives a handler that already holds the paths and notes its launches in calls_ instead of
  // starting anything. The callback captures the fixture, so a handler must not outlive its test.
  CNorvaneShlExt Handler(const std::vector<std::u16string>& paths) {
    CNorvaneShlExt handler([this](const ShellExecuteCall& call) { calls_.push_back(call); });
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that has a result.
    EXPECT_EQ(S_OK, handler.Initialize(Block(paths)));
    return handler;
  }
  test::MenuSandbox sandbox_{NORVANE_ARGV_RECORDER};
  std::vector<ShellExecuteCall> calls_;
};

// Refused are a missing block, a well-formed block with no names and one shorter than its header.
// The same handler then takes a good block, so a failed call does not spoil it for later ones. The
// empty callback is enough, as no command is invoked.
TEST_F(ShellExtCom, InitializeNeedsADroppedFileList) {
  CNorvaneShlExt handler({});
  EXPECT_EQ(E_INVALIDARG, handler.Initialize(std::nullopt));
  EXPECT_EQ(E_INVALIDARG, handler.Initialize(Block({})));
  EXPECT_EQ(E_INVALIDARG, handler.Initialize(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(S_OK, handler.Initialize(Block({u"C:\\a", u"C:\\b"})));
  EXPECT_EQ((std::vector<std::u16string>{u"C:\\a", u"C:\\b"}), handler.paths());
}

TEST_F(ShellExtCom, TheMenuGetsTheItemsAtTheirOffsets) {
  const std::string held = sandbox_.folder() + "/Held.nrv";
  std::ofstream(held) << "container";
  // A read lock, held until the test ends. It is what turns the Unlock item into Lock for this
  // container, so it has to be in place before the menu is queried.
  test::HeldByAnotherProcess daemon(held, false);
  ASSERT_TRUE(daemon.held());
  const std::u16string encrypt = u"Encrypt with Norvane", decrypt = u"Decrypt file contents",
                       unlock = u"Unlock Secure Drive", lock = u"Lock Secure Drive";
  // An item's id is the first id plus its command's offset: with 100 as the first, Encrypt is 100,
  // Decrypt 101, Unlock 102 and Lock 103. The result is one past the highest offset, 3 + 1 = 4,
  // however few items are inserted, even none as for the .LNK path. Only the default-only flag
  // gives 0.
  struct Case {
    std::vector<std::u16string> paths;
    uint32_t flags;
    HRESULT result;
    std::vector<MenuEntry> inserted;
  };
  // Two containers together are offered encryption like ordinary files, and so is a file named
  // just ".nrv". The verbs-only flag leaves out Encrypt and Decrypt but keeps Unlock and Lock.
  const Case cases[] = {
      {{u"C:\\Data\\Vault.nrv"}, 0, 4, {{101, decrypt}, {102, unlock}}},
      {{u"C:\\Data\\Vault.nrv"}, CMF_VERBSONLY, 4, {{102, unlock}}},
      {{u"C:\\Data\\Vault.nrv"}, CMF_DEFAULTONLY, 0, {}},
      {{Utf8ToUtf16(held)}, 0, 4, {{101, decrypt}, {103, lock}}},
      {{Utf8ToUtf16(held)}, CMF_VERBSONLY, 4, {{103, lock}}},
      {{u"C:\\Links\\A.LNK"}, 0, 4, {}},
      {{u"C:\\a.nrv", u"C:\\b.nrv"}, 0, 4, {{100, encrypt}}},
      {{u"C:\\a.nrv", u"C:\\b.nrv"}, CMF_VERBSONLY, 4, {}},
      {{u".nrv"}, 0, 4, {{100, encrypt}}},
      {{u"C:\\notes.txt"}, CMF_DEFAULTONLY, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.paths[0]) + " flags " + std::to_string(c.flags));
    const CNorvaneShlExt handler = Handler(c.paths);
    // Position 1 lies between these two items, so the comparison also shows that the new ones go
    // in there, in order, and that the old ones stay.
    std::vector<MenuEntry> menu{{1, u"Open"}, {2, u"Properties"}};
    EXPECT_EQ(c.result, handler.QueryContextMenu(menu, 1, 100, 200, c.flags));
    std::vector<MenuEntry> expected{{1, u"Open"}};
    expected.insert(expected.end(), c.inserted.begin(), c.inserted.end());
    expected.push_back({2, u"Properties"});
    EXPECT_EQ(expected, menu);
  }
}

TEST_F(ShellExtCom, InvokingStartsTheClientWithQuotedPaths) {
  // The install folder ends in a slash and has a space in its name. The program is still expected
  // without quotes, since it is passed apart from the parameters; only the paths are quoted.
  const std::u16string client = Utf8ToUtf16(sandbox_.install()) + u"norvane";
  const CNorvaneShlExt one = Handler({u"C:\\Data\\Vault.nrv"});
  EXPECT_EQ(S_OK, one.InvokeCommand(2, 0x4711));
  const CNorvaneShlExt three = Handler({u"C:\\a.txt", u"C:\\b c.txt", u"C:\\d.txt"});
  EXPECT_EQ(S_OK, three.InvokeCommand(0, 0));
  // Offsets run from 0 to 3, so 4 is the first one refused. 0x10000 is the smallest value with its
  // high word set, which marks a pointer to text. Neither may reach the callback: calls_ is
  // compared as a whole and holds just the two good launches.
  EXPECT_EQ(E_INVALIDARG, one.InvokeCommand(4, 0));
  EXPECT_EQ(E_INVALIDARG, one.InvokeCommand(0x10000, 0)) << "a verb as text";
  EXPECT_EQ((std::vector<ShellExecuteCall>{
                {0x4711, u"open", client, u"/SU \"C:\\Data\\Vault.nrv\"", SW_SHOWNORMAL},
                {0, u"open", client, u"/SE \"C:\\a.txt\" \"C:\\b c.txt\" \"C:\\d.txt\"", SW_SHOWNORMAL},
            }),
            calls_);
}

TEST_F(ShellExtCom, HelpTextsEndWithinTheCallersBuffer) {
  const CNorvaneShlExt handler = Handler({u"C:\\a"});
  // The sizes below are taken from this string's byte length and used for wide buffers too, which
  // fits as long as the text is ASCII. The rows with size 64 expect it whole, so it can have at
  // most 63 characters.
  const std::string help(InfoOf(MenuCommand::Unlock).help);
  struct Case {
    uint32_t kind;
    uint32_t size;
    HRESULT result;
    std::string text;  // what the buffer holds up to its first zero
  };
  // The size counts the ending zero: 10 leaves room for 9 characters, the text's own length cuts
  // its last one, and one more holds it all. The wide verb request is answered with the help text,
  // while the narrow one is refused.
  const Case cases[] = {
      {GCS_HELPTEXTW, 64, S_OK, help},
      {GCS_VERBW, 64, S_OK, help},
      {GCS_HELPTEXTA, 64, S_OK, help},
      {GCS_HELPTEXTA, 10, S_OK, help.substr(0, 9)},
      {GCS_HELPTEXTW, uint32_t(help.size()), S_OK, help.substr(0, help.size() - 1)},
      {GCS_HELPTEXTA, uint32_t(help.size() + 1), S_OK, help},
      {GCS_VERBA, 64, E_INVALIDARG, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.size));
    // Both buffers are longer than any size passed, and their filling shows where writing stopped;
    // the check just past the given size relies on both.
    std::vector<char16_t> wide(80, u'#');
    std::vector<char> narrow(80, '#');
    const bool isWide = c.kind & GCS_UNICODE;
    EXPECT_EQ(c.result, handler.GetCommandString(2, c.kind, isWide ? static_cast<void*>(wide.data()) : narrow.data(),
                                                 c.size));
    // A refused request must leave the buffer as it was. The row's text is not compared then.
    if (c.result != S_OK) {
      EXPECT_EQ('#', narrow[0]);
      EXPECT_EQ(u'#', wide[0]);
      continue;
    }
    const std::string text = isWide ? Utf16ToUtf8(std::u16string(wide.data())) : std::string(narrow.data());
    EXPECT_EQ(c.text, text);
    // The rest of the buffer is zeros, and nothing past it is written.
    for (uint32_t i = uint32_t(text.size()); i < c.size; ++i)
      EXPECT_TRUE(isWide ? wide[i] == 0 : narrow[i] == 0) << i;
    EXPECT_TRUE(isWide ? wide[c.size] == u'#' : narrow[c.size] == '#');
  }
  char buffer[8] = {};
  EXPECT_EQ(E_INVALIDARG, handler.GetCommandString(4, GCS_HELPTEXTA, buffer, sizeof buffer));
}

// Runs in the sandbox's own registry, which starts without the approval key. The steps build on
// each other: a refusal, a registration over an existing class key, then the removal.
TEST_F(ShellExtCom, RegistrationWritesAndRemovesItsEntries) {
  using registry::Access;
  using registry::Hive;
  using registry::RegKey;
  const std::u16string approvedKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
  const std::u16string classKey = u"SOFTWARE\\Classes\\CLSID\\" + std::u16string(kShellExtClassId);
  const std::u16string handlers = u"SOFTWARE\\Classes\\AllFilesystemObjects\\ShellEx\\ContextMenuHandlers";
  // Gives "(none)" for a key that does not open, and for a missing value as long as GetString
  // leaves its output alone. An empty name asks for the key's default value.
  auto value = [](const std::u16string& key, const std::u16string& name) {
    RegKey k;
    std::u16string v = u"(none)";
    if (RegKey::Open(Hive::LocalMachine, key, Access::Read, k) == ERROR_SUCCESS) (void)k.GetString(name, v);
    return Utf16ToUtf8(v);
  };
  auto exists = [](const std::u16string& key) {
    RegKey k;
    return RegKey::Open(Hive::LocalMachine, key, Access::Read, k) == ERROR_SUCCESS;
  };

  // Without the approval key nothing is registered.
  EXPECT_EQ(E_ACCESSDENIED, DllRegisterServer(u"/opt/norvane/shell.dll"));
  // The refusal has to come before the class is written, or half a registration would remain.
  EXPECT_FALSE(exists(classKey));

  RegKey approved, stale;
  ASSERT_EQ(ERROR_SUCCESS, RegKey::Create(Hive::LocalMachine, approvedKey, Access::Write, approved));
  ASSERT_EQ(ERROR_SUCCESS, RegKey::Create(Hive::LocalMachine, classKey + u"\\Stale", Access::Write, stale));
  ASSERT_EQ(S_OK, DllRegisterServer(u"/opt/norvane/shell.dll"));
  EXPECT_EQ("NorvaneShlExt extension", value(approvedKey, std::u16string(kShellExtClassId)));
  EXPECT_EQ("NorvaneShlExt Class", value(classKey, u""));
  EXPECT_EQ("/opt/norvane/shell.dll", value(classKey + u"\\InprocServer32", u""));
  EXPECT_EQ("Apartment", value(classKey + u"\\InprocServer32", u"ThreadingModel"));
  EXPECT_FALSE(exists(classKey + u"\\Stale")) << "the class key is written anew";
  EXPECT_EQ(Utf16ToUtf8(kShellExtClassId), value(handlers + u"\\NorvaneShlExt", u""));

  // Removal takes the approval value, the class key and the handler's own key. The keys that hold
  // them are shared with other extensions and have to survive.
  EXPECT_EQ(S_OK, DllUnregisterServer());
  EXPECT_EQ("(none)", value(approvedKey, std::u16string(kShellExtClassId)));
  EXPECT_FALSE(exists(classKey));
  EXPECT_FALSE(exists(handlers + u"\\NorvaneShlExt"));
  EXPECT_TRUE(exists(handlers)) << "the keys above stay";
  EXPECT_TRUE(exists(approvedKey));
}

}  // namespace
}  // namespace Norvane
