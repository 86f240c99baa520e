/*
 * Exercises the registry store through its public RegKey calls, against real hive files in a
 * temporary folder. The fixture points NORVANE_REGISTRY_ROOT at a new folder before a test runs
 * and removes the folder afterwards, so tests share no keys. The tests build keys with MakeKey,
 * then check the Win32 codes, stored bytes, name matching, enumeration order, deletion and file
 * permissions. Where another process matters, for a fresh store, another user or competing
 * writers, the test forks and the child reports through its exit status, because a failed
 * expectation there would not reach the parent.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/win32_errors.h"

namespace Norvane::registry {
namespace {

using Bytes = std::vector<uint8_t>;

// The environment variable is process-wide state, so these tests cannot run side by side in
// threads of one process. Separate processes are fine, as each gets its own folder name.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) saved_ = old;
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and root_ is taken only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-registry-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Must come before the first hive is opened in the test, because the variable is read at that
    // moment.
    setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    // An empty saved_ stands for "was not set", so a variable that was set but empty ends up
    // unset.
    if (saved_.empty()) unsetenv("NORVANE_REGISTRY_ROOT");
    else setenv("NORVANE_REGISTRY_ROOT", saved_.c_str(), 1);
  }

  // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
  // returns a key. After a failure the test therefore goes on with the handle it got. The handle
  // always asks for write access, and a caller that ignores the result closes it at once while the
  // key stays in the hive.
  RegKey MakeKey(std::u16string_view path, Hive hive = Hive::CurrentUser) {
    RegKey key;
    EXPECT_EQ(RegKey::Create(hive, path, Access::Write, key), ERROR_SUCCESS);
    return key;
  }

  // Runs `body` in a child process; answers its exit status (0 = passed).
  static int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit skips destructors of static objects and exit handlers, so the child does not run the
    // parent's test framework shutdown a second time.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and answers 100, which keeps a crash apart from
    // the small codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  std::string saved_;
  std::filesystem::path root_;
};

// Writes through a typed setter, then checks the raw type and bytes before reading back through
// the matching getter, so a setter and getter that share the same mistake are still caught. The
// cases reuse the one value "v", so each write after the first must also replace the type and size
// left by the previous case, such as 4 bytes of REG_DWORD by 8 bytes of REG_QWORD.
TEST_F(RegistryTest, ValuesAreStoredAsWindowsStoresThem) {
  RegKey key = MakeKey(u"Software\\Norvane\\Values");
  struct Case {
    const char* what;
    std::function<uint32_t(const RegKey&)> set;
    uint32_t type;
    Bytes bytes;
    std::function<bool(const RegKey&)> readBack;
  } cases[] = {
      {"dword", [](auto& k) { return k.SetDword(u"v", 0x11223344); }, REG_DWORD,
       {0x44, 0x33, 0x22, 0x11},
       [](auto& k) { uint32_t v = 0; return k.GetDword(u"v", v) == 0 && v == 0x11223344; }},
      {"qword", [](auto& k) { return k.SetQword(u"v", 0x0102030405060708); }, REG_QWORD,
       {8, 7, 6, 5, 4, 3, 2, 1},
       [](auto& k) { uint64_t v = 0; return k.GetQword(u"v", v) == 0 && v == 0x0102030405060708; }},
      {"string", [](auto& k) { return k.SetString(u"v", u"ab"); }, REG_SZ, {'a', 0, 'b', 0, 0, 0},
       [](auto& k) { std::u16string s; return k.GetString(u"v", s) == 0 && s == u"ab"; }},
      {"empty string", [](auto& k) { return k.SetString(u"v", u""); }, REG_SZ, {0, 0},
       [](auto& k) { std::u16string s = u"x"; return k.GetString(u"v", s) == 0 && s.empty(); }},
      {"expand string", [](auto& k) { return k.SetString(u"v", u"%A%", REG_EXPAND_SZ); },
       REG_EXPAND_SZ, {'%', 0, 'A', 0, '%', 0, 0, 0},
       [](auto& k) { std::u16string s; return k.GetString(u"v", s) == 0 && s == u"%A%"; }},
      {"utf-8 string", [](auto& k) { return k.SetStringUtf8(u"v", "\xC3\xA4\xF0\x9D\x84\x9E"); },
       REG_SZ, {0xE4, 0, 0x34, 0xD8, 0x1E, 0xDD, 0, 0},
       [](auto& k) {
         // C3 A4 is U+00E4, stored as E4 00. F0 9D 84 9E is U+1D11E, beyond 16 bits, so it becomes
         // the pair D834 DD1E, stored as 34 D8 1E DD. With the final zero that makes 8 bytes.
         std::string s;
         return k.GetStringUtf8(u"v", s) == 0 && s == "\xC3\xA4\xF0\x9D\x84\x9E";
       }},
      {"multi string", [](auto& k) { return k.SetMultiString(u"v", {u"a", u"bc"}); },
       REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0},
       [](auto& k) {
         // The size is 12 bytes: "a" and its zero take 4, "bc" and its zero take 6, and the
         // closing zero takes 2.
         std::vector<std::u16string> v;
         return k.GetMultiString(u"v", v) == 0 && v == std::vector<std::u16string>{u"a", u"bc"};
       }},
      {"empty multi string", [](auto& k) { return k.SetMultiString(u"v", {}); }, REG_MULTI_SZ,
       {0, 0},
       [](auto& k) {
         // An empty list has only the closing zero, 2 bytes. The vector starts with an entry to
         // show that the getter clears old content.
         std::vector<std::u16string> v{u"x"};
         return k.GetMultiString(u"v", v) == 0 && v.empty();
       }},
      {"binary with zeros", [](auto& k) { return k.SetBinary(u"v", Bytes{0, 1, 0, 0, 2, 0}); },
       REG_BINARY, {0, 1, 0, 0, 2, 0},
       [](auto& k) { Bytes b; return k.GetBinary(u"v", b) == 0 && b == Bytes{0, 1, 0, 0, 2, 0}; }},
      {"empty binary", [](auto& k) { return k.SetBinary(u"v", Bytes{}); }, REG_BINARY, {},
       [](auto& k) { Bytes b{1}; return k.GetBinary(u"v", b) == 0 && b.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.set(key), ERROR_SUCCESS);
    uint32_t type = 0, size = 0;
    // Asks for the size only, as the data pointer is null. The capital V also makes the lookup go
    // through the case fold.
    ASSERT_EQ(key.QueryValue(u"V", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.bytes.size());
    // The four spare bytes keep the buffer pointer non-null for the empty binary; a null pointer
    // would turn the later read into a size query.
    Bytes buf(size + 4, 0xEE);
    // With a size of 0, size - 1 would wrap to the largest uint32_t and no longer describe a short
    // buffer.
    if (size > 0) {
      uint32_t small = size - 1;
      EXPECT_EQ(key.QueryValue(u"v", &type, buf.data(), &small), ERROR_MORE_DATA);
      EXPECT_EQ(small, size);
      EXPECT_EQ(buf, Bytes(size + 4, 0xEE)) << "a short buffer stays untouched";
    }
    uint32_t big = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(key.QueryValue(u"v", &type, buf.data(), &big), ERROR_SUCCESS);
    EXPECT_EQ(big, size);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), c.bytes);
    EXPECT_TRUE(c.readBack(key));
  }
}

TEST_F(RegistryTest, TypedAccessorsRefuseWhatTheyCannotRead) {
  RegKey key = MakeKey(u"Software\\Norvane\\Typed");
  ASSERT_EQ(key.SetString(u"text", u"1"), ERROR_SUCCESS);
  const uint8_t three[3] = {1, 2, 3};
  // SetValue stores the bytes without matching their number to the type. That gives a REG_DWORD of
  // 3 bytes, which GetDword must refuse for its size, not its type.
  ASSERT_EQ(key.SetValue(u"short", REG_DWORD, three, 3), ERROR_SUCCESS);
  uint32_t dword = 7;
  std::u16string text;
  std::vector<std::u16string> list;
  EXPECT_EQ(key.GetDword(u"text", dword), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key.GetDword(u"short", dword), ERROR_INVALID_DATA);
  // Both refusals above must leave the starting 7 in place.
  EXPECT_EQ(dword, 7u);
  EXPECT_EQ(key.GetString(u"short", text), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key.GetDword(u"missing", dword), ERROR_FILE_NOT_FOUND);
  // An empty text in the middle would look like the end of the list, and "b" would be lost on
  // reading. The next check shows that the refused call stored nothing.
  EXPECT_EQ(key.SetMultiString(u"list", {u"a", u"", u"b"}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.GetMultiString(u"list", list), ERROR_FILE_NOT_FOUND);
  // C3 opens a two-byte sequence, and the second byte is absent.
  EXPECT_EQ(key.SetStringUtf8(u"bad", "\xC3"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetValue(u"null", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.DeleteValue(u"TEXT"), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue(u"text"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesMatchWithoutRegardToCase) {
  struct Case {
    // The forward slashes in the second pair are part of a single key name, since only backslashes
    // separate components.
    std::u16string created, opened;
    bool same;
  } cases[] = {
      {u"Software\\Norvane\\Drives", u"SOFTWARE\\norvane\\DRIVES\\", true},
      {u"Software\\C:/Data/Ärger.nrv", u"software\\c:/data/äRGER.NRV", true},
      {u"Software\\Ključ Κλειδί Ключ", u"SOFTWARE\\KLJUČ ΚΛΕΙΔΊ КЛЮЧ", true},
      {u"Software\\a b", u"Software\\a  b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    RegKey key = MakeKey(c.created);
    RegKey opened;
    Disposition how{};
    // Create is used instead of Open because its disposition answers both outcomes: a matching
    // name opens the existing key, while "a  b" with two spaces makes a second key beside "a b".
    ASSERT_EQ(RegKey::Create(Hive::CurrentUser, c.opened, Access::Read, opened, &how),
              ERROR_SUCCESS);
    EXPECT_EQ(how == Disposition::OpenedExistingKey, c.same);
    if (!c.same) continue;
    // Written through one handle and read through the other, which proves that both reach the same
    // key.
    ASSERT_EQ(key.SetDword(u"Flags", 1), ERROR_SUCCESS);
    uint32_t v = 0;
    EXPECT_EQ(opened.GetDword(u"FLAGS", v), ERROR_SUCCESS);
  }

  // Stored names keep the case they were created with, also when rewritten.
  RegKey parent = MakeKey(u"Software\\Norvane");
  ASSERT_EQ(parent.SetDword(u"MixedCase", 1), ERROR_SUCCESS);
  ASSERT_EQ(parent.SetDword(u"MIXEDCASE", 2), ERROR_SUCCESS);
  std::u16string name;
  uint32_t values = 0;
  ASSERT_EQ(parent.QueryInfo(nullptr, &values), ERROR_SUCCESS);
  // One value, not two: the second write replaced the data of the first.
  EXPECT_EQ(values, 1u);
  ASSERT_EQ(parent.EnumValue(0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"MixedCase");
  // Only the first case lies below Software\Norvane; the others sit directly under Software. So
  // index 0 is "Drives", in the case it was created with.
  ASSERT_EQ(parent.EnumKey(0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"Drives");
}

TEST_F(RegistryTest, EnumerationIsOrderedByFoldedNameAndEnds) {
  RegKey key = MakeKey(u"Software\\Norvane\\List");
  // Created out of order on purpose, with the same names for subkeys and values to show that the
  // two do not collide. Sorting by raw characters would give A, B1, a2, b, c; sorting by folded
  // names gives A, a2, b, B1, c.
  for (auto n : {u"b", u"A", u"c", u"a2", u"B1"}) {
    RegKey sub;
    ASSERT_EQ(key.CreateSubKey(n, Access::Write, sub), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(n, 0), ERROR_SUCCESS);
  }
  // The value with the empty name is a real entry: it sorts first and is counted.
  ASSERT_EQ(key.SetString(u"", u"default"), ERROR_SUCCESS);
  const std::vector<std::u16string> keys{u"A", u"a2", u"b", u"B1", u"c"};
  const std::vector<std::u16string> values{u"", u"A", u"a2", u"b", u"B1", u"c"};
  // The second round checks that reaching the end leaves nothing behind that changes a new
  // enumeration from index 0.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::u16string> seen;
    std::u16string name;
    uint32_t r;
    for (uint32_t i = 0; (r = key.EnumKey(i, name)) == ERROR_SUCCESS; ++i) seen.push_back(name);
    // The loop stops on any error, so the code has to be checked to tell the real end from a
    // failure.
    EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(seen, keys);
    seen.clear();
    uint32_t type;
    Bytes data;
    for (uint32_t i = 0; (r = key.EnumValue(i, name, &type, &data)) == ERROR_SUCCESS; ++i)
      seen.push_back(name);
    EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(seen, values);
  }
  uint32_t subKeys = 0, count = 0;
  ASSERT_EQ(key.QueryInfo(&subKeys, &count), ERROR_SUCCESS);
  EXPECT_EQ(subKeys, keys.size());
  EXPECT_EQ(count, values.size());
}

TEST_F(RegistryTest, OpenCreateAndAccess) {
  RegKey key, other;
  Disposition how{};
  EXPECT_EQ(RegKey::Open(Hive::CurrentUser, u"Software\\Missing", Access::Read, key),
            ERROR_FILE_NOT_FOUND);
  // Read access limits the handle, not the creation: the missing keys are made, yet the handle
  // refuses the writes below.
  ASSERT_EQ(RegKey::Create(Hive::CurrentUser, u"Software\\New\\Deep", Access::Read, key, &how),
            ERROR_SUCCESS);
  EXPECT_EQ(how, Disposition::CreatedNewKey);
  EXPECT_EQ(key.SetDword(u"x", 1), ERROR_ACCESS_DENIED) << "read handle";
  EXPECT_EQ(key.CreateSubKey(u"Child", Access::Write, other), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(other.IsOpen());
  ASSERT_EQ(RegKey::Create(Hive::CurrentUser, u"Software\\New\\Deep", Access::Write, key, &how),
            ERROR_SUCCESS);
  EXPECT_EQ(how, Disposition::OpenedExistingKey);
  EXPECT_EQ(key.OpenSubKey(u"", Access::Read, other), ERROR_SUCCESS);
  // One character over the limit of 255. The answer must be about the name itself, not a plain
  // "not found".
  EXPECT_EQ(RegKey::Open(Hive::CurrentUser, std::u16string(256, u'k'), Access::Read, other),
            ERROR_INVALID_PARAMETER);
  // The two hives are apart.
  EXPECT_EQ(RegKey::Open(Hive::LocalMachine, u"Software\\New", Access::Read, other),
            ERROR_FILE_NOT_FOUND);
  key.Close();
  EXPECT_EQ(key.SetDword(u"x", 1), ERROR_INVALID_HANDLE);
}

// The steps build on each other: a handle opened early is used again after its key, or a key above
// it, has been deleted, so the order of the calls matters.
TEST_F(RegistryTest, DeleteKeyAndTree) {
  RegKey base = MakeKey(u"Software\\Norvane\\Base");
  RegKey leaf = MakeKey(u"Software\\Norvane\\Base\\Mid\\Leaf");
  ASSERT_EQ(leaf.SetDword(u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(base.SetDword(u"own", 1), ERROR_SUCCESS);

  // Mid still holds Leaf. Once Leaf is gone, the same call succeeds further down.
  EXPECT_EQ(base.DeleteKey(u"Mid"), ERROR_ACCESS_DENIED) << "has a subkey";
  EXPECT_EQ(base.DeleteKey(u"Nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(base.DeleteKey(u"MID\\LEAF"), ERROR_SUCCESS);
  uint32_t v;
  EXPECT_EQ(leaf.GetDword(u"v", v), ERROR_KEY_DELETED);
  EXPECT_EQ(base.DeleteKey(u"Mid"), ERROR_SUCCESS);

  // Re-created keys do not revive the old handle, and hold no old values.
  RegKey again = MakeKey(u"Software\\Norvane\\Base\\Mid\\Leaf");
  // A handle holds the key's id and not its path, so a re-created key must not get an id that the
  // old handle would match.
  EXPECT_EQ(leaf.GetDword(u"v", v), ERROR_KEY_DELETED);
  EXPECT_EQ(again.GetDword(u"v", v), ERROR_FILE_NOT_FOUND);
  // Gives the tree deletion below a value several levels down to remove.
  ASSERT_EQ(again.SetDword(u"v", 1), ERROR_SUCCESS);

  RegKey root;
  ASSERT_EQ(RegKey::Open(Hive::CurrentUser, u"", Access::Write, root), ERROR_SUCCESS);
  EXPECT_EQ(root.DeleteKey(u""), ERROR_ACCESS_DENIED);

  // A tree from the key itself: subkeys and values go, the key stays.
  EXPECT_EQ(base.DeleteTree(u""), ERROR_SUCCESS);
  // Starting at 9 shows that the zeros come from the call.
  uint32_t subKeys = 9, values = 9;
  ASSERT_EQ(base.QueryInfo(&subKeys, &values), ERROR_SUCCESS);
  EXPECT_EQ(subKeys + values, 0u);
  EXPECT_EQ(again.GetDword(u"v", v), ERROR_KEY_DELETED);

  MakeKey(u"Software\\Norvane\\Base\\X\\Y\\Z");
  RegKey norvane = MakeKey(u"Software\\Norvane");
  EXPECT_EQ(norvane.DeleteTree(u"base"), ERROR_SUCCESS);
  EXPECT_EQ(norvane.DeleteTree(u"base"), ERROR_FILE_NOT_FOUND);
  // Here the tree was deleted from the parent, so Base itself went too. After the earlier call
  // with an empty path its handle still worked.
  EXPECT_EQ(base.QueryInfo(&subKeys, &values), ERROR_KEY_DELETED);
  ASSERT_EQ(norvane.QueryInfo(&subKeys, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
}

TEST_F(RegistryTest, HiveFilesLiveUnderTheRootWithTheirPermissions) {
  MakeKey(u"Software\\Norvane", Hive::CurrentUser);
  MakeKey(u"Software\\Norvane", Hive::LocalMachine);
  struct Case {
    const char* path;
    mode_t mode;
  } cases[] = {
      {"user", 0700},
      {"user/registry.db", 0600},
      {"machine", 0755},
      {"machine/registry.db", 0644},
  };
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(stat((root_ / c.path).c_str(), &st), 0) << c.path;
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }

  // Without the override the user's hive follows XDG_CONFIG_HOME.
  std::string savedXdg;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) savedXdg = x;
  // The override wins over XDG_CONFIG_HOME, so it has to go first. It need not be put back here,
  // since TearDown sets or unsets it in either case.
  unsetenv("NORVANE_REGISTRY_ROOT");
  // A folder below root_, so TearDown removes this hive as well.
  setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  { MakeKey(u"Software\\Norvane"); }
  // TearDown knows nothing of this variable, so it is restored here, before the assertions below
  // can leave the test early.
  if (savedXdg.empty()) unsetenv("XDG_CONFIG_HOME");
  else setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  struct stat st;
  ASSERT_EQ(stat((root_ / "xdg/norvane/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root_ / "xdg/norvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, AStoreOthersCouldHavePlacedIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::filesystem::path user = root_ / "user";
  const Case cases[] = {
      {"link in place of the database",
       [&] {
         std::filesystem::create_directory(user);
         // Creates an empty regular file, so that the link has a valid target and the refusal can
         // only concern the link.
         std::ofstream(root_ / "elsewhere.db");
         std::filesystem::create_symlink(root_ / "elsewhere.db", user / "registry.db");
       }},
      {"FIFO in place of the database",
       [&] {
         std::filesystem::create_directory(user);
         // Opening a FIFO can block until another process opens its other end, so a store that
         // opened it blindly might hang here.
         mkfifo((user / "registry.db").c_str(), 0600);
       }},
      {"database others can write",
       [&] {
         std::filesystem::create_directory(user);
         std::ofstream(user / "registry.db");
         // Set explicitly because the umask usually strips these write bits when a file is
         // created.
         chmod((user / "registry.db").c_str(), 0666);
       }},
      {"root folder others can write", [&] { chmod(root_.c_str(), 0777); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // A fresh process: the store is opened once per process.
    EXPECT_EQ(InChild([] {
                RegKey key;
                return RegKey::Create(Hive::CurrentUser, u"Software\\Norvane", Access::Write, key) ==
                               ERROR_ACCESS_DENIED
                           ? 0
                           : 1;
              }),
              0);
    // Undoes the last case's mode and clears what was planted, so that the next case starts
    // without a user folder.
    chmod(root_.c_str(), 0700);
    std::filesystem::remove_all(user);
    std::filesystem::remove(root_ / "elsewhere.db");
  }
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kChildren = 2, kValues = 200;
  const std::u16string path = u"Software\\Norvane\\Race";
  int status[kChildren];
  pid_t pids[kChildren];
  // Both children start on a hive that does not exist yet.
  for (int c = 0; c < kChildren; ++c) {
    // Both children are forked before either is waited for, so that they overlap. The parent opens
    // its own key only after both have ended, so no handle crosses a fork.
    pids[c] = fork();
    if (pids[c] == 0) {
      RegKey key;
      if (RegKey::Create(Hive::CurrentUser, path, Access::Write, key) != ERROR_SUCCESS) _exit(1);
      for (int i = 0; i < kValues; ++i) {
        // The child number keeps the names apart, such as "child0-5" and "child1-5", so a lost
        // write lowers the count instead of being hidden by the other child's value.
        std::string name = "child" + std::to_string(c) + "-" + std::to_string(i);
        if (key.SetDword(std::u16string(name.begin(), name.end()), i) != ERROR_SUCCESS) _exit(2);
      }
      _exit(0);
    }
  }
  for (int c = 0; c < kChildren; ++c) {
    waitpid(pids[c], &status[c], 0);
    EXPECT_TRUE(WIFEXITED(status[c]) && WEXITSTATUS(status[c]) == 0) << "child " << c;
  }
  RegKey key;
  ASSERT_EQ(RegKey::Open(Hive::CurrentUser, path, Access::Read, key), ERROR_SUCCESS);
  uint32_t values = 0;
  ASSERT_EQ(key.QueryInfo(nullptr, &values), ERROR_SUCCESS);
  // Two children with 200 values each make 400.
  EXPECT_EQ(values, uint32_t(kChildren * kValues));
  for (int c = 0; c < kChildren; ++c) {
    // The count has already shown that nothing is lost; this samples the data at 0, 37, 74, 111,
    // 148 and 185.
    for (int i = 0; i < kValues; i += 37) {
      std::string name = "child" + std::to_string(c) + "-" + std::to_string(i);
      uint32_t v = 0;
      EXPECT_EQ(key.GetDword(std::u16string(name.begin(), name.end()), v), ERROR_SUCCESS);
      EXPECT_EQ(v, uint32_t(i));
    }
  }
}

TEST_F(RegistryTest, MachineHiveIsReadOnlyForOtherUsers) {
  {
    // The inner scope closes this handle before the fork below.
    RegKey key = MakeKey(u"SOFTWARE\\Norvane", Hive::LocalMachine);
    ASSERT_EQ(key.SetString(u"InstallPath", u"/opt/norvane/"), ERROR_SUCCESS);
  }
  // Another user: root drops to nobody; anyone else loses write permission.
  const bool root = geteuid() == 0;
  if (root) {
    // mkdtemp makes the folder owner-only, and the other user could not even reach the hive inside
    // it.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(chmod((root_ / "machine/registry.db").c_str(), 0444), 0);
    // The folder loses write permission too, because SQLite creates its journal files next to the
    // database.
    ASSERT_EQ(chmod((root_ / "machine").c_str(), 0555), 0);
  }
  int result = InChild([root]() {
    // The group has to change first: after setuid the process no longer has the right to change
    // it. Only the child gives up its rights, so the parent can still clean up.
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    RegKey key;
    Disposition how{};
    // The numbers 1 to 6 tell which step failed.
    if (RegKey::Open(Hive::LocalMachine, u"Software\\Norvane", Access::Read, key) != 0) return 1;
    std::u16string path;
    if (key.GetString(u"InstallPath", path) != 0 || path != u"/opt/norvane/") return 2;
    if (key.SetDword(u"x", 1) != ERROR_ACCESS_DENIED) return 3;
    if (RegKey::Open(Hive::LocalMachine, u"Software\\Norvane", Access::Write, key) !=
        ERROR_ACCESS_DENIED)
      return 4;
    // Read access does not help here, since the missing key would have to be written.
    if (RegKey::Create(Hive::LocalMachine, u"Software\\Other", Access::Read, key) !=
        ERROR_ACCESS_DENIED)
      return 5;
    // The same call on an existing key has nothing to write and must succeed.
    if (RegKey::Create(Hive::LocalMachine, u"Software\\Norvane", Access::Read, key, &how) != 0 ||
        how != Disposition::OpenedExistingKey)
      return 6;
    return 0;
  });
  // Without write permission on the folder, TearDown could not remove the files in it. The
  // database file can stay read-only, as removal depends on the folder.
  if (!root) chmod((root_ / "machine").c_str(), 0755);
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace Norvane::registry
