/*
 * Exercises the soft-token store against real files: where its folder lies, what a write leaves on
 * disk, what a read accepts and what a listing shows. Each test starts with a
 * ScopedSoftTokenFolder, which points XDG_DATA_HOME at a fresh folder and removes that folder at
 * the end. Records come from MakeRecord, pass through WriteSoftTokenFile, and are read back with
 * ReadSoftTokenFile or compared as raw bytes. Tests of bad input replace the file directly, with
 * an altered good one or one built by HandMadeFile.
 */
#include "core/net/soft_token_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "core/net/soft_token_test_support.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The counter also fills the key: counter 5 gives 32 bytes of 0x05, so the key alone tells which
// record was read back.
SoftTokenRecord MakeRecord(const TokenId& id, uint32_t counter) {
  SoftTokenRecord r;
  r.tokenId = id;
  r.serverHost = "vault.example.com";
  r.account = "alice";
  r.storedKey.Assign(Bytes(32, static_cast<uint8_t>(counter)).data(), 32);
  r.loginCounter = counter;
  r.valid = true;
  return r;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the set-ID and sticky bits, so a stray one also fails a
  // comparison with 0600 or 0700.
  return st.st_mode & 07777;
}

const TokenId kId = {0x02, 0x00, 0x00, 0x12, 0xAB};
const TokenId kOtherId = {0x81, 0x00, 0x00, 0x00, 0x07};

TEST(SoftTokenStore, FolderIsFoundInTheUsersDataFolder) {
  ScopedSoftTokenFolder scope;  // restores the environment afterwards
  const std::string root = scope.root();
  struct Case {
    const char* xdg;  // null: unset
    std::string home;
    std::string expected;
  };
  // An absolute XDG_DATA_HOME wins over HOME; when it is unset or relative, the folder lies under
  // HOME/.local/share. The two fallback cases use different homes, so a folder left by one cannot
  // satisfy the other.
  const std::vector<Case> cases = {
      {root.c_str(), "/nonexistent", root + "/norvane/SoftTokens/"},
      {nullptr, root + "/home", root + "/home/.local/share/norvane/SoftTokens/"},
      {"relative/data", root + "/home2", root + "/home2/.local/share/norvane/SoftTokens/"},
  };
  const char* oldHome = std::getenv("HOME");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  std::string savedHome = oldHome ? oldHome : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1);
    else unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home.c_str(), 1);
    fs::create_directories(c.home);
    // Has to come after the environment changes and before SoftTokenPath, so that the folder is
    // worked out from this case's values.
    detail::ForgetSoftTokenFolder();
    EXPECT_EQ(SoftTokenPath(), c.expected);
    EXPECT_EQ(SoftTokenPath(kId), c.expected + "02-00-00-12-AB.dat");
    // No token has been written yet, so asking for the path must itself create the folder, open to
    // its owner only.
    EXPECT_TRUE(fs::is_directory(c.expected));
    EXPECT_EQ(ModeOf(c.expected), 0700u);
  }
  // ScopedSoftTokenFolder puts back XDG_DATA_HOME only, so HOME is restored here.
  setenv("HOME", savedHome.c_str(), 1);
}

TEST(SoftTokenStore, WritesReadsListsAndDeletes) {
  ScopedSoftTokenFolder folder;
  SoftTokenRecord first = MakeRecord(kId, 5);
  first.serverPort = 8443;
  first.note = "laptop";
  ASSERT_EQ(WriteSoftTokenFile(first), ERROR_SUCCESS);
  ASSERT_EQ(WriteSoftTokenFile(MakeRecord(kOtherId, 9)), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(SoftTokenPath(kId)), 0600u);

  SoftTokenRecord read;
  ASSERT_EQ(ReadSoftTokenFile(kId, read), ERROR_SUCCESS);
  EXPECT_TRUE(read.valid);
  EXPECT_EQ(read.tokenId, kId);
  EXPECT_EQ(read.serverPort, 8443u);
  EXPECT_EQ(read.note, "laptop");
  EXPECT_EQ(read.loginCounter, 5u);
  EXPECT_TRUE(read.storedKey.Equals(Bytes(32, 5)));

  // Known times; only "*.dat" entries that are not folders are listed.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, SoftTokenPath(kId).c_str(), times, 0), 0);
  const timespec otherTimes[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, SoftTokenPath(kOtherId).c_str(), otherTimes, 0), 0);
  fs::create_directory(folder.store() + "folder.dat");
  WriteFile(folder.store() + "02-00-00-12-AB.dat.x1y2z3", {1, 2, 3});
  WriteFile(folder.store() + "readme.txt", {1});
  std::vector<TokenId> ids;
  std::vector<int64_t> fileTimes;
  ListSoftTokenFiles(ids, &fileTimes);
  EXPECT_EQ(ids, (std::vector<TokenId>{kId, kOtherId}));
  EXPECT_EQ(fileTimes, (std::vector<int64_t>{1700000000, 1600000000}));
  // ids still holds two entries, so a size of 2 shows that the listing replaces the vector instead
  // of appending to it.
  ListSoftTokenFiles(ids);
  EXPECT_EQ(ids.size(), 2u);

  EXPECT_EQ(DeleteSoftTokenFile(kId), ERROR_SUCCESS);
  EXPECT_EQ(DeleteSoftTokenFile(kId), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadSoftTokenFile(kId, read), ERROR_FILE_NOT_FOUND);
  ListSoftTokenFiles(ids, &fileTimes);
  EXPECT_EQ(ids, (std::vector<TokenId>{kOtherId}));
}

TEST(SoftTokenStore, DamagedFilesAreRefusedWhole) {
  ScopedSoftTokenFolder folder;
  ASSERT_EQ(WriteSoftTokenFile(MakeRecord(kId, 3)), ERROR_SUCCESS);
  const std::string path = SoftTokenPath(kId);
  const Bytes good = ReadFile(path);
  // Each function gets its own copy of the good bytes, so damages do not add up. The digest is the
  // last 32 bytes: the last byte lies inside it, while size - 45 lies 13 bytes before its start,
  // in the part it covers.
  const std::vector<std::pair<const char*, std::function<Bytes(Bytes)>>> damages = {
      {"empty", [](Bytes) { return Bytes(); }},
      {"digest only", [](Bytes b) { return Bytes(b.end() - 32, b.end()); }},
      {"one byte short", [](Bytes b) { b.pop_back(); return b; }},
      {"last byte changed", [](Bytes b) { b.back() ^= 1; return b; }},
      {"key byte changed", [](Bytes b) { b[b.size() - 45] ^= 1; return b; }},
      {"trailing byte", [](Bytes b) { b.push_back(0); return b; }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    WriteFile(path, damage(good));
    // Filled with another record's values so that anything the failed read changes will show. It
    // is expected to clear valid and reset the port to the default, while id, counter and key keep
    // what the caller had.
    SoftTokenRecord record = MakeRecord(kOtherId, 77);
    record.serverPort = 1234;
    EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_INVALID_PARAMETER);
    // Nothing of the damaged file was taken over.
    EXPECT_FALSE(record.valid);
    EXPECT_EQ(record.serverPort, kSoftTokenDefaultPort);
    EXPECT_EQ(record.tokenId, kOtherId);
    EXPECT_EQ(record.loginCounter, 77u);
    EXPECT_TRUE(record.storedKey.Equals(Bytes(32, 77)));
  }
}

// A file laid out by hand: 7C { 89 id, 8A host, 8B account, 8C key,
// 8D counter [, 8E port] } and the SHA-256 of that element.
Bytes HandMadeFile(const Bytes& counter, const Bytes& port) {
  Bytes body;
  // Lengths are written as a single byte, which is enough here: with a six-byte counter and no
  // port the body has 7 + 3 + 3 + 34 + 8 = 55 bytes.
  auto field = [&body](uint8_t tag, const Bytes& value) {
    body.push_back(tag);
    body.push_back(static_cast<uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
  };
  field(0x89, Bytes(kId.begin(), kId.end()));
  field(0x8A, {'h'});
  field(0x8B, {'a'});
  field(0x8C, Bytes(32, 0x11));
  field(0x8D, counter);
  if (!port.empty()) field(0x8E, port);
  Bytes file = {0x7C, static_cast<uint8_t>(body.size())};
  file.insert(file.end(), body.begin(), body.end());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The digest covers the tag and length as well as the body. It matches whatever values were
  // passed in, so a refusal is due to the value and not to a digest mismatch.
  SHA256(file.data(), file.size(), digest);
  file.insert(file.end(), digest, digest + sizeof digest);
  return file;
}

TEST(SoftTokenStore, ValuesThatDoNotFitAreRefused) {
  ScopedSoftTokenFolder folder;
  ASSERT_EQ(WriteSoftTokenFile(MakeRecord(kId, 3)), ERROR_SUCCESS);
  const std::string path = SoftTokenPath(kId);
  struct Case {
    const char* name;
    Bytes counter, port;
    uint32_t result, counterRead, portRead;
  };
  // The value counts, not the number of bytes: six bytes holding 7 are accepted, but 01 00 00 00
  // 00 is 4294967296, one more than 32 bits can hold. Port 01 00 50 is 65616; cut to 16 bits it
  // would pass as port 80.
  const Case cases[] = {
      {"widest counter", {0xFF, 0xFF, 0xFF, 0xFF}, {}, ERROR_SUCCESS, 0xFFFFFFFF, kSoftTokenDefaultPort},
      {"counter with leading zeros", {0, 0, 0, 0, 0, 7}, {}, ERROR_SUCCESS, 7, kSoftTokenDefaultPort},
      {"five-byte counter", {0x01, 0, 0, 0, 0}, {}, ERROR_INVALID_PARAMETER, 0, 0},
      {"widest port", {0x05}, {0xFF, 0xFF}, ERROR_SUCCESS, 5, 65535},
      {"port past 16 bits", {0x05}, {0x01, 0x00, 0x50}, ERROR_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, HandMadeFile(c.counter, c.port));
    SoftTokenRecord record;
    EXPECT_EQ(ReadSoftTokenFile(kId, record), c.result);
    EXPECT_EQ(record.valid, c.result == ERROR_SUCCESS);
    if (c.result != ERROR_SUCCESS) continue;
    EXPECT_EQ(record.loginCounter, c.counterRead);
    EXPECT_EQ(record.serverPort, c.portRead);
  }

  // A file far larger than any soft token is not read into memory.
  WriteFile(path, Bytes(64 * 1024 + 1, 0x7C));
  SoftTokenRecord record;
  EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_INVALID_PARAMETER);
  // Nor does a FIFO in its place make the read wait for a writer.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // mkfifo fails on a path that exists, hence the unlink before it. The FIFO has no writer, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadSoftTokenFile(kId, record), ERROR_ACCESS_DENIED);
}

TEST(SoftTokenStore, AnInvalidRecordLeavesTheFileAlone) {
  ScopedSoftTokenFolder folder;
  ASSERT_EQ(WriteSoftTokenFile(MakeRecord(kId, 3)), ERROR_SUCCESS);
  const Bytes before = ReadFile(SoftTokenPath(kId));
  SoftTokenRecord invalid = MakeRecord(kId, 4);
  invalid.valid = false;
  EXPECT_TRUE(invalid.Serialize().empty());
  EXPECT_EQ(WriteSoftTokenFile(invalid), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(SoftTokenPath(kId)), before);
}

TEST(SoftTokenStore, AWriterKilledBeforeReplacingLeavesTheOldFile) {
  ScopedSoftTokenFolder folder;
  ASSERT_EQ(WriteSoftTokenFile(MakeRecord(kId, 1)), ERROR_SUCCESS);
  const Bytes before = ReadFile(SoftTokenPath(kId));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set in the child's memory only. The child leaves through _exit on both paths, so it neither
    // runs on into the parent's checks nor destroys folder, which would delete the store.
    detail::g_softTokenBeforeReplaceHook = [] { _exit(0); };
    (void)WriteSoftTokenFile(MakeRecord(kId, 2));
    _exit(1);  // the hook did not run
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit. Status 0 comes from the hook, 1 from a
  // write that returned without reaching it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(ReadFile(SoftTokenPath(kId)), before);
  SoftTokenRecord read;
  ASSERT_EQ(ReadSoftTokenFile(kId, read), ERROR_SUCCESS);
  EXPECT_EQ(read.loginCounter, 1u);
  std::vector<TokenId> ids;
  ListSoftTokenFiles(ids);
  EXPECT_EQ(ids, std::vector<TokenId>{kId});  // the unfinished file is not listed

  ASSERT_EQ(WriteSoftTokenFile(MakeRecord(kId, 2)), ERROR_SUCCESS);
  ASSERT_EQ(ReadSoftTokenFile(kId, read), ERROR_SUCCESS);
  EXPECT_EQ(read.loginCounter, 2u);
}

}  // namespace
}  // namespace Norvane
