// Vault file messages, the two sessions of a connection, vault handles and
// block transfers against the simulator's vault service, in both channel
// forms and both vault kinds. The fixture knows the vault key and the
// counter blocks and deciphers what the simulator stored with code of its
// own.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net/server_test_support.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_test_ids.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/server_sim.h"
#include "testing/server-sim/sim_tlv.h"

namespace Norvane {
namespace {

using testing::SimField;
using testing::SimFileVault;
using testing::SimOpening;
using testing::SimVaultFault;
using testing::SimVaultFiles;

using test::kRelated;
using test::kStranger;
using test::kVault;
using test::kVaultCode;

// Each flag picks one axis of the tests. tls chooses how the simulator opens (kTlsOnly or kAnswer)
// and, in the tests, how many requests a transfer is expected to take. encrypted chooses vault
// kind 3 or 0, and with it whether names and contents are ciphered on the wire.
struct Form {
  bool tls;
  bool encrypted;
};

// The key bytes repeat after 32 and i * 13 after 256, so without the last term all blocks of 4096
// bytes would be equal and swapped blocks would go unnoticed. i / 4093 shifts them: byte 4096 is
// byte 0 plus 1, byte 8192 is byte 0 plus 2. The key must have at least 32 bytes.
std::vector<uint8_t> Random(size_t n) {
  SecretBuffer key = test::RandomKey();
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(key[i % 32] + i * 13 + i / 4093);
  return out;
}

// Builds one settings line of the form "name = hex digits", which the settings scopes of the
// fixture and of the CryptFileRange test take as input.
std::string SettingLine(std::string_view name, const std::vector<uint8_t>& value) {
  return std::string(name) + " = " + test::ToHex(value);
}

// AES-256 in counter mode with a little-endian counter, on OpenSSL's ECB.
std::vector<uint8_t> LittleEndianCtr(std::span<const uint8_t> key, std::array<uint8_t, 16> counter,
                                     std::vector<uint8_t> data) {
  // The deleter makes the context go away on return, whatever the expectations below find. They
  // are non-fatal because a function that returns a value cannot use ASSERT.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  // What goes through the cipher is whole counter blocks of 16 bytes, never the data itself, so no
  // padding is wanted and no final call follows.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  for (size_t at = 0; at < data.size(); at += 16) {
    uint8_t stream[16];
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), stream, &n, counter.data(), 16), 1);
    // The last block may be short: for 300 bytes the nineteenth block uses 12 of its 16 stream
    // bytes. Since this is an XOR, the same function both enciphers and deciphers.
    for (size_t i = 0; i < 16 && at + i < data.size(); ++i) data[at + i] ^= stream[i];
    // Byte 0 counts fastest, and a byte that wraps to 0 passes the carry on to the next. FF FF 05
    // becomes 00 00 06; 01 00 00 stops after the first byte as 02 00 00.
    for (uint8_t& b : counter)
      if (++b != 0) break;
  }
  return data;
}

// Each test gets its own simulator, settings, vault key and client. SetUp fills the simulator's
// tables and opens kVault; after that Wire makes wire paths with the client's code, while Plain
// and Stored read them back with the fixture's own code, so an error in the client's cipher cannot
// cancel itself out in a comparison.
class VaultFiles : public ::testing::TestWithParam<Form> {
 protected:
  // The counter settings are drawn anew for every test. The three name settings together make one
  // 16-byte counter block: 1 byte, then the length byte that the offset is taken from, then 14
  // bytes. The file counter is a full block by itself.
  VaultFiles()
      : nameFirst_(Random(1)),
        nameOffset_(Random(1)),
        nameRest_(Random(14)),
        fileCounter_(Random(16)),
        environment_({SettingLine("vault.name_counter_first", nameFirst_),
                      SettingLine("vault.name_length_offset", nameOffset_),
                      SettingLine("vault.name_counter_rest", nameRest_),
                      SettingLine(kFileCounterSetting, fileCounter_)}),
        sim_(test::SimConfig(GetParam().tls ? SimOpening::kTlsOnly : SimOpening::kAnswer)),
        vaultKey_(Random(32)) {}

  // Runs f on the simulator's vault tables while holding their mutex. The result comes back by
  // value, so what a test keeps is a copy made under the lock. Callbacks should do local work such
  // as Wire or Plain and send no request, since answering one may need the same tables.
  template <typename F>
  auto WithFiles(F f) {
    SimVaultFiles& files = sim_.VaultFiles();
    std::lock_guard lock(files.mutex);
    return f(files);
  }
  // The three vaults share one key and one kind, so paths made by Wire fit any of them. They
  // differ in the related set: kVault is paired with kRelated and not with kStranger, which
  // decides whether a move between vaults is accepted. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    const uint8_t kind = GetParam().encrypted ? 3 : 0;
    WithFiles([&](SimVaultFiles& f) {
      f.vaults[kVault] = SimFileVault{kVault, kind, false, "V", "", vaultKey_, {}};
      f.vaults[kRelated] = SimFileVault{kRelated, kind, false, "R", "", vaultKey_, {}};
      f.vaults[kStranger] = SimFileVault{kStranger, kind, false, "S", "", vaultKey_, {}};
      f.related.insert({kVault, kRelated});
    });
    ASSERT_EQ(Open(fs_), ERROR_SUCCESS);
  }

  // The count for one message tag runs on through the whole test, including what SetUp caused, so
  // tests take it before and after a step and compare the difference.
  size_t Requests(uint8_t tag) {
    return WithFiles([&](SimVaultFiles& f) { return f.requests[tag]; });
  }

  // Connects and opens the vault by its code; the account the token would
  // have opened is set from what the fixture knows.
  uint32_t Open(NrvConnection& c, uint64_t code = kVault) {
    // Any failure goes back as a Windows error code, so tests can ASSERT on the result both in
    // SetUp and when they reconnect in the middle of a test.
    if (const uint32_t r = c.Connect(test::HostFor(GetParam().tls ? SimOpening::kTlsOnly : SimOpening::kAnswer),
                                     sim_.port(), test::kTestTimeoutMs);
        r != ERROR_SUCCESS)
      return r;
    // Field 4 carries the vault code, and Wrap puts the message tag around the fields once they
    // are complete, so it has to come last. The session values below are set after the server has
    // answered.
    TlvWriter w;
    w.AddUint(4, code);
    w.AddUint(5, 0);
    w.Wrap(MSG_QUERY_CODE);
    if (const uint32_t r = c.SendRequest(w, test::kTestTimeoutMs); r != ERROR_SUCCESS) return r;
    ServerSession& s = *c.session;
    // The account id must not be 0: with an encrypted vault, EncryptVaultPath then refuses with
    // ERROR_ACCESS_DENIED, which WirePaths checks. The account kind must match the vault kind that
    // SetUp gave the simulator, or the client and the tables would disagree about ciphered names.
    s.vaultAccountId = 1;
    s.login.vaultAccountKind = GetParam().encrypted ? kSessionEncryptedVault : 0;
    std::copy(vaultKey_.begin(), vaultKey_.end(), s.vaultKey.data());
    // The vault's text code is "1" followed by the low 40 bits of the number, high byte first, as
    // ten hex digits. 0x8200000012 becomes 18200000012, the form ParseItemCode is given in the
    // move test. Bits above 40 are dropped.
    s.login.currentVault = "1" + test::ToHex(std::vector<uint8_t>{uint8_t(code >> 32), uint8_t(code >> 24),
                                                                  uint8_t(code >> 16), uint8_t(code >> 8),
                                                                  uint8_t(code)});
    return ERROR_SUCCESS;
  }

  // Turns a plain path into what goes on the wire. The name counter depends on the settings and
  // the name's length, so the same path gives the same text each time, and tests can use the
  // result as a lookup key in the simulator's file table. On a failure the expectation reports it
  // and the text is still returned.
  std::string Wire(std::string_view path) {
    std::string out;
    EXPECT_EQ(fs_.EncryptVaultPath(out, path), ERROR_SUCCESS) << path;
    return out;
  }
  // A wire path's components as the fixture deciphers them.
  std::string Plain(const std::string& wire) {
    // An unencrypted vault sends names as they are, so there is nothing to undo.
    if (!GetParam().encrypted) return wire;
    std::string out;
    size_t start = 0;
    for (;;) {
      // Components are ciphered one by one and the separators stay readable, so the path is cut at
      // each backslash and put together again with the same separators.
      const size_t sep = wire.find('\\', start);
      std::string part = wire.substr(start, sep == std::string::npos ? sep : sep - start);
      // A leading or trailing separator gives an empty part. It has to be skipped, since PlainName
      // answers "?" for an empty text; this way "\a\" keeps both separators.
      if (!part.empty()) out += PlainName(part);
      if (sep == std::string::npos) break;
      out += '\\';
      start = sep + 1;
    }
    return out;
  }
  // Undoes the name cipher in three steps: base64 text to bytes, counter mode with a block built
  // from the length, then removal of the marker byte. A name that fails at any of these gives "?",
  // which matches none of the names the tests expect.
  std::string PlainName(std::string text) {
    // The wire text is base64 with three characters replaced: '-', '_' and '#' stand for '+', '/'
    // and '='. They are put back because OpenSSL's decoder knows the standard alphabet.
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c == '#' ? '=' : c;
    std::vector<uint8_t> bytes(text.size());
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return "?";
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as bytes, so its result is a multiple of 3. Each '=' at the
    // end takes one off: four characters with two '=' give 3 from the decoder and 1 real byte. The
    // length must be exact, because it goes into the counter.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
    bytes.resize(length);
    std::array<uint8_t, 16> counter{};
    counter[0] = nameFirst_[0];
    // The length includes the marker byte and is taken modulo 256. A name of 259 characters has
    // length 260, so with an offset of 1 this byte is 3.
    counter[1] = static_cast<uint8_t>(length - nameOffset_[0]);
    std::copy(nameRest_.begin(), nameRest_.end(), counter.begin() + 2);
    bytes = LittleEndianCtr(vaultKey_, counter, bytes);
    // The plain text starts with the marker 'M', which is not part of the name. A wrong key,
    // counter or length would very likely spoil it, so it doubles as a check.
    if (bytes.empty() || bytes[0] != 'M') return "?";
    return {bytes.begin() + 1, bytes.end()};
  }
  // The plain content of a stored file.
  std::vector<uint8_t> Stored(const std::string& plainPath) {
    // Goes through the stored files and deciphers each name instead of asking the client for the
    // wire path, so the lookup does not depend on the code being tested. Stored paths have no
    // leading separator, hence the one added for the comparison. A missing file is reported as a
    // failure and gives an empty vector.
    return WithFiles([&](SimVaultFiles& f) {
      for (const auto& [wire, file] : f.vaults[kVault].files) {
        if ("\\" + Plain(wire) != plainPath) continue;
        if (!GetParam().encrypted) return file.bytes;
        EXPECT_TRUE(file.key.has_value());
        std::array<uint8_t, 16> counter{};
        std::copy(fileCounter_.begin(), fileCounter_.end(), counter.begin());
        // The content starts from the file counter at block 0 and uses the file's own key, not the
        // vault key, which in this fixture deciphers names.
        return LittleEndianCtr(*file.key, counter, file.bytes);
      }
      ADD_FAILURE() << "not stored: " << plainPath;
      return std::vector<uint8_t>{};
    });
  }

  // Creates the file unless told not to, then registers a handle on it. A file that exists already
  // is accepted and keeps its content, so a test may open one path several times. The last two
  // arguments of RegisterOpenFile mean a new handle rather than a change to an open one, and
  // telling the server at once.
  uint32_t OpenFile(int32_t& handle, std::string_view path, uint8_t deny, uint8_t access, bool create = true) {
    const std::string wire = Wire(path);
    if (create) {
      const uint32_t r = fs_.CreateFile(wire, false);
      if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS) return r;
    }
    return fs_.RegisterOpenFile(handle, wire, deny, access, 0, false);
  }
  uint32_t Write(int32_t handle, const std::vector<uint8_t>& data, uint64_t offset = 0, uint64_t* done = nullptr) {
    TransferEndpoint e;
    // The endpoint has one non-const pointer for both directions. A write must leave the buffer as
    // it was: TransfersInBlocks compares the caller's content with the stored file afterwards,
    // which would fail if it had been ciphered in place.
    e.bufferOrContext = const_cast<uint8_t*>(data.data());
    return fs_.WriteVaultFile(handle, e, data.size(), offset, done);
  }
  // Asks for out.size() bytes. The vector is not shortened when the file ends earlier, so a test
  // that reads past the end has to look at done.
  uint32_t Read(int32_t handle, std::vector<uint8_t>& out, uint64_t offset = 0, uint64_t* done = nullptr) {
    TransferEndpoint e;
    e.bufferOrContext = out.data();
    return fs_.ReadVaultFile(handle, e, out.size(), offset, done);
  }
  // Stats the path (size asked).
  uint32_t SizeOf(std::string_view path, uint64_t& size) {
    // A cursor remembers that its one entry has been given and then answers ERROR_NO_MORE_FILES,
    // so every stat starts with a new one.
    FileListCursor cursor;
    return fs_.ListFiles(Wire(path), nullptr, &size, nullptr, nullptr, nullptr, cursor, false);
  }

  // The declaration order matters: members are built in this order whatever the initializer list
  // says, and environment_ reads the four vectors above it. Destruction runs backwards, so fs_
  // goes first, while the simulator and the settings it may need still exist.
  std::vector<uint8_t> nameFirst_, nameOffset_, nameRest_, fileCounter_;
  test::SessionTestEnvironment environment_;
  testing::ServerSim sim_;
  std::vector<uint8_t> vaultKey_;
  NrvFileSystem fs_;
};

// Progress and cancel on a CancelCheck: stops once `stopAfter` progress
// calls have been seen (0: never).
struct Watch {
  std::vector<std::pair<double, double>> calls;
  size_t stopAfter = 0;
  std::function<void()> onProgress;
  // The check stores this object's address as a number, so a Watch must stay where it was made; a
  // copy would still report to the first one. The connection holds a pointer to the check, and
  // tests set it back to null before the Watch goes.
  CancelCheck check{reinterpret_cast<uintptr_t>(this), 0, &Watch::GoOn, &Watch::Progress};

  static bool GoOn(uintptr_t self) {
    const auto* w = reinterpret_cast<const Watch*>(self);
    // Progress calls drive the stop: with stopAfter 3 the first answer of false comes once three
    // calls are recorded. Tests can thus stop at a point in the transfer instead of at a time.
    return w->stopAfter == 0 || w->calls.size() < w->stopAfter;
  }
  static bool Progress(uintptr_t self, double done, double total) {
    auto* w = reinterpret_cast<Watch*>(self);
    w->calls.emplace_back(done, total);
    // Runs after the call has been recorded, so calls.size() seen from the hook includes the
    // current one. Progress itself returns true in every case, and a stop comes through GoOn
    // alone.
    if (w->onProgress) w->onProgress();
    return true;
  }
};

TEST_P(VaultFiles, WirePaths) {
  // The number of messages before the refusals is kept, to show that the checks on a path are made
  // by the client before it sends anything.
  const size_t sent = sim_.Received().size();
  std::string out;
  for (std::string_view bad : {".", "..", "\\a\\..\\b", "a/./b", "..\\x"})
    EXPECT_EQ(fs_.EncryptVaultPath(out, bad), ERROR_INVALID_NAME) << bad;
  // A wildcard passes through in an unencrypted vault, while an encrypted one cannot cipher it as
  // a name. The same split applies to length: 260 characters are refused with encryption, and 259,
  // checked below, still go and come back.
  EXPECT_EQ(fs_.EncryptVaultPath(out, "a*"), GetParam().encrypted ? ERROR_INVALID_NAME : ERROR_SUCCESS);
  EXPECT_EQ(fs_.EncryptVaultPath(out, std::string(260, 'n')), GetParam().encrypted ? ERROR_INVALID_NAME : 0u);
  EXPECT_EQ(sim_.Received().size(), sent) << "nothing is sent for a refused path";
  EXPECT_EQ(Wire(""), "");
  EXPECT_EQ(Wire("\\"), "\\");
  // Dots are refused as a whole component, not as part of a name, so "..a" and "b.." are ordinary
  // names.
  EXPECT_EQ(Wire("..a\\b.."), GetParam().encrypted ? Wire("..a") + "\\" + Wire("b..") : "..a\\b..");
  if (!GetParam().encrypted) {
    EXPECT_EQ(Wire("a/b\\c"), "a\\b\\c");
    return;
  }
  // Ciphering a path equals ciphering its components and joining them. The server relies on this
  // to match a file with the folder above it, and Wire to match keys in the table.
  const std::string ab = Wire("\\a\\b");
  ASSERT_EQ(ab.front(), '\\');
  EXPECT_EQ(Plain(ab), "\\a\\b");
  EXPECT_EQ(ab, "\\" + Wire("a") + "\\" + Wire("b"));
  const std::string trailing = Wire("a\\b\\");
  EXPECT_EQ(trailing.back(), '\\');
  EXPECT_EQ(Plain(trailing), "a\\b\\");
  EXPECT_EQ(Plain(Wire("a/b")), "a\\b");
  EXPECT_EQ(PlainName(Wire(std::string(259, 'n'))), std::string(259, 'n'));
  // Decrypting gives the path back.
  std::string back;
  ASSERT_EQ(fs_.DecryptVaultPath(back, ab), ERROR_SUCCESS);
  EXPECT_EQ(back, "\\a\\b");
  // No account id: 5.
  fs_.session->vaultAccountId = 0;
  EXPECT_EQ(fs_.EncryptVaultPath(out, "\\a"), ERROR_ACCESS_DENIED);
}

TEST_P(VaultFiles, RequestFields) {
  const std::string wire = Wire("\\plain");
  ASSERT_EQ(fs_.CreateFile(wire, false), ERROR_SUCCESS);
  FileListCursor cursor;
  uint64_t size = 1;
  std::string name;
  ASSERT_EQ(fs_.ListFiles(wire, nullptr, &size, nullptr, nullptr, &name, cursor, false), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Plain(name), "plain");
  const std::vector<testing::SimReceived> received = sim_.Received();
  // Gives the fields of the last message with this tag: the map is cleared at each match, so
  // SetUp's or earlier requests of the same kind do not mix in. Within one message a repeated
  // field would keep its last value.
  auto fieldsOf = [&](uint8_t tag) {
    std::map<uint32_t, std::vector<uint8_t>> fields;
    for (const auto& r : received) {
      uint8_t t = 0;
      const auto f = testing::SimMessageFields(r.message, &t);
      if (t != tag) continue;
      fields.clear();
      size_t pos = 0;
      for (SimField field; testing::ReadSimRecord(f, pos, field);) fields[field.tag] = {field.value.begin(), field.value.end()};
    }
    return fields;
  };
  const auto create = fieldsOf(MSG_CREATE_FILE);
  ASSERT_EQ(create.count(4), 1u);
  EXPECT_TRUE(create.at(4).empty()) << "a plain file: an empty field 4";
  const auto list = fieldsOf(MSG_LIST_FILES);
  // The call asked for size and name, and two empty fields ask for them. The outputs passed as
  // null and the recursive flag left false add no field, so the other four must be absent. Both
  // maps hold a tag at most once, so the sum 2 means that both are there.
  EXPECT_EQ(list.count(32) + list.count(34), 2u);
  EXPECT_TRUE(list.at(32).empty() && list.at(34).empty());
  EXPECT_EQ(list.count(33) + list.count(36) + list.count(37) + list.count(4), 0u);
}

TEST_P(VaultFiles, StatsAndListings) {
  ASSERT_EQ(fs_.CreateFile(Wire("\\d"), true), ERROR_SUCCESS);
  ASSERT_EQ(fs_.CreateFile(Wire("\\d\\e"), true), ERROR_SUCCESS);
  ASSERT_EQ(fs_.CreateFile(Wire("\\d\\e\\deep.txt"), false), ERROR_SUCCESS);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fs_.CreateFile(Wire("\\d\\f" + std::to_string(i)), false), ERROR_SUCCESS);
  EXPECT_EQ(fs_.CreateFile(Wire("\\d\\f0"), false), ERROR_ALREADY_EXISTS);
  // Two entries per reply spread the six entries of \d over several replies, so the listings below
  // have to continue across replies and not just read one.
  WithFiles([](SimVaultFiles& f) { f.entriesPerReply = 2; });
  ASSERT_EQ(fs_.SetFileInfo(Wire("\\d\\f1"), std::nullopt, std::nullopt, 77, 1700000000, 0x20, nullptr),
            ERROR_SUCCESS);

  FileListCursor stat;
  bool folder = false;
  uint64_t size = 0, time = 0;
  uint32_t attributes = 0;
  std::string name;
  ASSERT_EQ(fs_.ListFiles(Wire("\\d\\f1"), &folder, &size, &time, &attributes, &name, stat, false), ERROR_SUCCESS);
  EXPECT_FALSE(folder);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(time, 1700000000u);
  EXPECT_EQ(attributes, 0x20u);
  EXPECT_EQ(Plain(name), "f1");
  // A stat is a listing with a single entry, so a second call with the same cursor finds nothing
  // more instead of giving the file again.
  EXPECT_EQ(fs_.ListFiles(Wire("\\d\\f1"), &folder, &size, &time, &attributes, &name, stat, false),
            ERROR_NO_MORE_FILES);
  FileListCursor missing;
  EXPECT_EQ(fs_.ListFiles(Wire("\\nothing"), &folder, nullptr, nullptr, nullptr, &name, missing, false),
            ERROR_FILE_NOT_FOUND);

  auto list = [&](std::string_view folderPath, bool recursive) {
    std::vector<std::string> names;
    FileListCursor cursor;
    // The star is appended after ciphering, because an encrypted vault refuses it inside a name.
    const std::string wire = Wire(folderPath) + "\\*";
    uint32_t r = 0;
    // One call gives one entry, until the cursor is used up. The error that ends the loop is
    // checked as well, so a listing cut short by a failure is not taken for a complete one. The
    // names are sorted because their order is not part of what is tested.
    while ((r = fs_.ListFiles(wire, &folder, &size, nullptr, nullptr, &name, cursor, recursive)) == ERROR_SUCCESS)
      names.push_back(Plain(name) + (folder ? "/" : ""));
    EXPECT_EQ(r, ERROR_NO_MORE_FILES);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(list("\\d", false), (std::vector<std::string>{"e/", "f0", "f1", "f2", "f3", "f4"}));
  // At this level recursive names are relative to the listed folder: "e\deep.txt", not
  // "d\e\deep.txt". ListDirectory, tested with the links, puts the folder's own name in front.
  EXPECT_EQ(list("\\d", true),
            (std::vector<std::string>{"e/", "e\\deep.txt", "f0", "f1", "f2", "f3", "f4"}));
  EXPECT_TRUE(list("\\d\\e\\", false) == std::vector<std::string>{"deep.txt"});
  ASSERT_EQ(fs_.CreateFile(Wire("\\empty"), true), ERROR_SUCCESS);
  EXPECT_TRUE(list("\\empty", false).empty());
  // The session is still there after a listing, and answers the next request.
  EXPECT_TRUE(fs_.session->login.connected);
  EXPECT_EQ(SizeOf("\\d\\f1", size), ERROR_SUCCESS);
  EXPECT_EQ(size, 77u);

  // Entries that come slowly all arrive, and the channel stays in step:
  // no wait of the client's own decides where a listing ends.
  WithFiles([](SimVaultFiles& f) {
    f.faults[MSG_LIST_FILES].delayMs = 30;
    f.faults[MSG_LIST_FILES].onTimeReplies = 1;
  });
  EXPECT_EQ(list("\\d", false), (std::vector<std::string>{"e/", "f0", "f1", "f2", "f3", "f4"}));
  WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
  EXPECT_EQ(SizeOf("\\d\\f1", size), ERROR_SUCCESS);
  EXPECT_EQ(size, 77u);
}

TEST_P(VaultFiles, SetInfoSplitsTheTimeOverTls) {
  const std::string wire = Wire("\\f");
  ASSERT_EQ(fs_.CreateFile(wire, false), ERROR_SUCCESS);
  size_t before = Requests(MSG_SET_FILE_INFO);
  ASSERT_EQ(fs_.SetFileInfo(wire, std::nullopt, std::nullopt, 10, 1600000000, std::nullopt, nullptr), ERROR_SUCCESS);
  // Size and time in one call take two requests over TLS and one on TCP. The time alone, tried
  // next, takes one in both forms, so it is the combination that is split.
  EXPECT_EQ(Requests(MSG_SET_FILE_INFO) - before, GetParam().tls ? 2u : 1u);
  before = Requests(MSG_SET_FILE_INFO);
  ASSERT_EQ(fs_.SetFileInfo(wire, std::nullopt, std::nullopt, std::nullopt, 1600000001, std::nullopt, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(Requests(MSG_SET_FILE_INFO) - before, 1u);
  WithFiles([&](SimVaultFiles& f) {
    // The table keys have no leading separator, so it is cut off the wire path. The size of 10
    // comes from the first call and must survive the second, which gave no size.
    const auto& file = f.vaults[kVault].files.at(wire.substr(1));
    EXPECT_EQ(file.bytes.size(), 10u);
    EXPECT_EQ(file.time, 1600000001u);
  });
  SecretBuffer key;
  ASSERT_EQ(fs_.SetFileInfo(wire, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &key),
            ERROR_SUCCESS);
  // Asking for the key gives 32 bytes in both vault kinds, even though the stored content is
  // ciphered in one of them only.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(fs_.SetFileInfo(Wire("\\none"), 0, 1, std::nullopt, std::nullopt, std::nullopt, nullptr),
            ERROR_FILE_NOT_FOUND);
}

TEST_P(VaultFiles, MoveWithReplaceAndTargetVault) {
  ASSERT_EQ(fs_.CreateFile(Wire("\\a"), false), ERROR_SUCCESS);
  ASSERT_EQ(fs_.CreateFile(Wire("\\b"), false), ERROR_SUCCESS);
  // The third argument allows replacing. Without it the target stops the move and both files stay;
  // with it \a takes the place of \b and its old name is gone.
  EXPECT_EQ(fs_.MoveFile(Wire("\\a"), Wire("\\b"), false, false, std::nullopt), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(fs_.MoveFile(Wire("\\a"), Wire("\\b"), true, false, std::nullopt), ERROR_SUCCESS);
  uint64_t size = 0;
  EXPECT_EQ(SizeOf("\\a", size), ERROR_FILE_NOT_FOUND);
  // The target vault is kStranger, which SetUp did not pair with kVault, so the move is refused
  // and \b stays for the next line. That one names kRelated and succeeds, leaving kVault with no
  // files.
  EXPECT_EQ(fs_.MoveFile(Wire("\\b"), Wire("\\c"), false, false, ParseItemCode("18200000013")), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(fs_.MoveFile(Wire("\\b"), Wire("\\c"), false, false, ParseItemCode("18200000012")), ERROR_SUCCESS);
  WithFiles([&](SimVaultFiles& f) {
    EXPECT_EQ(f.vaults[kRelated].files.count(Wire("\\c").substr(1)), 1u);
    EXPECT_TRUE(f.vaults[kVault].files.empty());
  });
}

TEST_P(VaultFiles, LabelFlagsAndRemoveItem) {
  const std::string label = "New name";
  ASSERT_EQ(fs_.SetVaultLabel(&label, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(WithFiles([](SimVaultFiles& f) { return f.vaults[kVault].label; }), label);
  EXPECT_EQ(fs_.RemoveItem("03-00-00-00-00-2A", true), ERROR_NOT_SUPPORTED) << "leaving a policy";
  EXPECT_EQ(fs_.RemoveItem("00-01-02-03-04", true), ERROR_NOT_SUPPORTED) << "leaving a token";
  // With true the vault is left, with false deleted; the simulator records the two in separate
  // lists. Both clear the session's current vault, so the test has to open it again before it can
  // delete.
  ASSERT_EQ(fs_.RemoveItem(kVaultCode, true), ERROR_SUCCESS);
  EXPECT_TRUE(fs_.session->login.currentVault.empty());
  ASSERT_EQ(Open(fs_), ERROR_SUCCESS);
  ASSERT_EQ(fs_.RemoveItem(kVaultCode, false), ERROR_SUCCESS);
  EXPECT_TRUE(fs_.session->login.currentVault.empty());
  WithFiles([](SimVaultFiles& f) {
    EXPECT_EQ(f.labelLeaves, std::vector<uint64_t>{kVault});
    EXPECT_EQ(f.labelDeletes, std::vector<uint64_t>{kVault});
  });
}

TEST_P(VaultFiles, CloneAndSwitchSessions) {
  fs_.session->cachedCredential.Assign("scrambled", 9);
  // A clone takes over where to connect and the cached credential, but not the channel: it starts
  // unconnected and has to connect by itself.
  NrvConnection clone(&fs_);
  EXPECT_FALSE(clone.session->login.connected);
  EXPECT_EQ(clone.session->login.homeHost, fs_.session->login.homeHost);
  EXPECT_EQ(clone.session->login.homePort, fs_.session->login.homePort);
  EXPECT_EQ(clone.session->cachedCredential.view(), "scrambled");

  int32_t first = 0;
  ASSERT_EQ(OpenFile(first, "\\one", 0, kVaultAccessRead), ERROR_SUCCESS);
  // The raw pointers serve to tell the sessions apart. ResetSession exchanges the active session
  // with its alternate, and on the first call makes that alternate from the connection data of the
  // first.
  ServerSession* const original = fs_.session.get();
  fs_.ResetSession();
  ServerSession* const alternate = fs_.session.get();
  EXPECT_NE(alternate, original);
  EXPECT_FALSE(alternate->login.connected);
  EXPECT_EQ(alternate->login.homeHost, original->login.homeHost);
  // The alternate has to be connected too, since a switch goes back to an existing session only
  // while that session has its channel. It opens another vault, so the two sessions differ in more
  // than their address.
  ASSERT_EQ(Open(fs_, kRelated), ERROR_SUCCESS);
  // Switching twice with both connected comes back to the first session.
  fs_.ResetSession();
  EXPECT_EQ(fs_.session.get(), original);
  fs_.ResetSession();
  EXPECT_EQ(fs_.session.get(), alternate);
  // A handle of the other session: the lookup switches back once.
  std::string wire;
  EXPECT_EQ(fs_.ValidateVaultHandle(first, kVaultAccessRead, &wire, false), ERROR_SUCCESS);
  EXPECT_EQ(fs_.session.get(), original);
  EXPECT_EQ(Plain(wire), "\\one");
  EXPECT_EQ(fs_.ValidateVaultHandle(first, kVaultAccessRead, &wire, true), ERROR_SUCCESS);
  // Numbers follow the connection across its sessions.
  int32_t second = 0;
  ASSERT_EQ(OpenFile(second, "\\two", 0, kVaultAccessRead), ERROR_SUCCESS);
  EXPECT_NE(second & 0xFFFF, first & 0xFFFF);
  // An alternate that lost its channel is replaced by a fresh copy.
  fs_.session->alternateSession->connection->Close();
  // Both the channel and the flag are taken down, as after a lost connection. The next switch then
  // builds a new session, while the link back to the first one stays, so another switch returns to
  // it.
  fs_.session->alternateSession->login.connected = false;
  fs_.ResetSession();
  EXPECT_NE(fs_.session.get(), alternate);
  EXPECT_FALSE(fs_.session->login.connected);
  EXPECT_EQ(fs_.session->alternateSession.get(), original);
  fs_.ResetSession();
  EXPECT_EQ(fs_.session.get(), original);
}

TEST_P(VaultFiles, HandlesShareAndConflict) {
  int32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(OpenFile(a, "\\f", 0, kVaultAccessRead), ERROR_SUCCESS);
  ASSERT_EQ(OpenFile(b, "\\f", 0, kVaultAccessRead, false), ERROR_SUCCESS);
  // A handle has three parts: the top four bits are kVaultHandleBase, the next twelve the entry in
  // openVaults, the low sixteen a running number. Two opens of one file share the entry and differ
  // in the number by 1, so the mask without the low half must agree.
  EXPECT_EQ(static_cast<uint32_t>(a) & 0xFFFF0000u, static_cast<uint32_t>(b) & 0xFFFF0000u) << "one entry";
  EXPECT_EQ((b & 0xFFFF) - (a & 0xFFFF), 1);
  EXPECT_EQ(static_cast<uint32_t>(a) & 0xF0000000u, kVaultHandleBase);
  EXPECT_EQ(fs_.session->openVaults.size(), 1u);
  // Deny write while another may write, and the other way round.
  ASSERT_EQ(OpenFile(c, "\\g", kVaultDenyWrite, kVaultAccessRead), ERROR_SUCCESS);
  int32_t refused = 0;
  EXPECT_EQ(OpenFile(refused, "\\g", 0, kVaultAccessWrite, false), ERROR_SHARING_VIOLATION);
  int32_t writer = 0;
  ASSERT_EQ(OpenFile(writer, "\\h", 0, kVaultAccessWrite), ERROR_SUCCESS);
  EXPECT_EQ(OpenFile(refused, "\\h", kVaultDenyWrite, kVaultAccessRead, false), ERROR_SHARING_VIOLATION);
  // A write lock on an open handle, and its refusal while another may write.
  EXPECT_EQ(fs_.RegisterOpenFile(refused, "", kVaultDenyWrite, 0, a, false), ERROR_SUCCESS);
  // The previous call, with an empty path and an existing handle, changed what that handle denies
  // instead of opening a file. CheckOpenBelow sees the change at once and sees it gone again after
  // deny is set back to 0. The root is refused with a different code.
  EXPECT_EQ(fs_.CheckOpenBelow(Wire("\\f"), kVaultDenyWrite), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(fs_.CheckOpenBelow(Wire("\\"), kVaultDenyWrite), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fs_.RegisterOpenFile(refused, "", 0, 0, a, false), ERROR_SUCCESS);
  EXPECT_EQ(fs_.CheckOpenBelow(Wire("\\f"), kVaultDenyWrite), ERROR_SUCCESS);
  int32_t writer2 = 0;
  ASSERT_EQ(OpenFile(writer2, "\\h", 0, kVaultAccessWrite | kVaultAccessRead, false), ERROR_SUCCESS);
  // The second writer is what stands in the way: its write access conflicts with the deny now
  // asked for on the first handle.
  EXPECT_EQ(fs_.RegisterOpenFile(refused, "", kVaultDenyWrite, 0, writer, false), ERROR_SHARING_VIOLATION);
  // Access checks and bad handles.
  EXPECT_EQ(fs_.ValidateVaultHandle(a, kVaultAccessWrite, nullptr, false), ERROR_ACCESS_DENIED);
  // 0 is no handle, and the next one names entry 5, although just three files have been opened.
  // Closing 0, in contrast, counts as done, so callers may close a handle that was not opened.
  EXPECT_EQ(fs_.ValidateVaultHandle(0, kVaultAccessRead, nullptr, false), ERROR_INVALID_HANDLE);
  EXPECT_EQ(fs_.ValidateVaultHandle(static_cast<int32_t>(kVaultHandleBase | 0x00050002), 1, nullptr, false),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(fs_.CloseVaultFile(0, false), ERROR_SUCCESS);

  // The server hears the unions; the last close tells it 0 and 0 and frees
  // the entry for the next file.
  const std::string f = Wire("\\f").substr(1);
  // Reads what the server believes about \f: the deny mask, then the access mask. A file without a
  // record and one with an empty record both count as 0 and 0, since the server may keep either
  // after the last close.
  auto masks = [&]() {
    return WithFiles([&](SimVaultFiles& s) {
      auto it = s.sharing.find({kVault, f});
      return it == s.sharing.end() || it->second.empty() ? std::pair<uint8_t, uint8_t>{0, 0}
                                                          : it->second.begin()->second;
    });
  };
  EXPECT_EQ(masks(), (std::pair<uint8_t, uint8_t>{0, 1}));
  ASSERT_EQ(fs_.CloseVaultFile(a, false), ERROR_SUCCESS);
  // Both handles read, so the union stays 0 and 1 until the second one closes. Reporting 0 and 0
  // after the first close would let other connections ignore the handle still open.
  EXPECT_EQ(masks(), (std::pair<uint8_t, uint8_t>{0, 1}));
  ASSERT_EQ(fs_.CloseVaultFile(b, false), ERROR_SUCCESS);
  EXPECT_EQ(masks(), (std::pair<uint8_t, uint8_t>{0, 0}));
  EXPECT_EQ(fs_.CloseVaultFile(b, false), ERROR_INVALID_HANDLE);
  int32_t reused = 0;
  ASSERT_EQ(OpenFile(reused, "\\other", 0, kVaultAccessRead), ERROR_SUCCESS);
  // \f had the first entry, index 0, so the next file gets it back although \g and \h still hold
  // theirs. The running number tells the new handle from the old ones on that entry.
  EXPECT_EQ((static_cast<uint32_t>(reused) >> 16) & 0xFFF, 0u) << "the freed entry";

  // Sharing between two connections is the server's to refuse.
  NrvFileSystem second;
  // This second connection has a table of its own and cannot see that the first denies writing to
  // \g, so the refusal comes from the server. It must leave no entry in use; reading, which the
  // deny does not cover, then succeeds.
  ASSERT_EQ(Open(second), ERROR_SUCCESS);
  int32_t elsewhere = 0;
  EXPECT_EQ(second.RegisterOpenFile(elsewhere, Wire("\\g"), 0, kVaultAccessWrite, 0, false), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(second.session->openVaults.empty() || second.session->openVaults[0].inUse == 0);
  EXPECT_EQ(second.RegisterOpenFile(elsewhere, Wire("\\g"), 0, kVaultAccessRead, 0, false), ERROR_SUCCESS);
}

TEST_P(VaultFiles, DeferredRegistrationAndNumbersThatWrap) {
  const std::string wire = Wire("\\lazy");
  ASSERT_EQ(fs_.CreateFile(wire, false), ERROR_SUCCESS);
  const size_t before = Requests(MSG_SET_FILE_INFO);
  int32_t lazy = 0;
  ASSERT_EQ(fs_.RegisterOpenFile(lazy, wire, 0, kVaultAccessRead | kVaultAccessWrite, 0, true), ERROR_SUCCESS);
  // With the deferred flag the handle exists on the client alone. The first ValidateVaultHandle
  // sends the one registration request and clears pending, so a handle that is not used costs no
  // request.
  EXPECT_EQ(Requests(MSG_SET_FILE_INFO), before) << "nothing told yet";
  EXPECT_EQ(fs_.session->openVaults[0].pending, 1);
  std::string path;
  ASSERT_EQ(fs_.ValidateVaultHandle(lazy, kVaultAccessWrite, &path, false), ERROR_SUCCESS);
  EXPECT_EQ(Requests(MSG_SET_FILE_INFO), before + 1);
  EXPECT_EQ(fs_.session->openVaults[0].pending, 0);
  EXPECT_EQ(Write(lazy, {1, 2, 3}), ERROR_SUCCESS);

  // Live handles keep their files through 70,000 opens and closes.
  int32_t kept = 0;
  ASSERT_EQ(OpenFile(kept, "\\kept", 0, kVaultAccessRead), ERROR_SUCCESS);
  const std::string other = Wire("\\churn");
  // The low half of a handle holds 65,536 numbers, so 70,000 opens make them start over at least
  // once. \churn is not created on the server, which a deferred open does not notice.
  for (int i = 0; i < 70000; ++i) {
    int32_t h = 0;
    ASSERT_EQ(fs_.RegisterOpenFile(h, other, 0, kVaultAccessRead, 0, true), ERROR_SUCCESS);
    ASSERT_NE(h, lazy);
    ASSERT_NE(h, kept);
    // The new handle finds its own file (looked at now and then: a key is
    // opened each time).
    uint8_t byte = 0;
    // The check on every sixteenth handle still makes 4,375 key lookups spread over the run,
    // including the part after the numbers have started over.
    if (i % 16 == 0) {
      ASSERT_EQ(fs_.CryptVaultFileData(h, &byte, &byte, 1, 0), ERROR_SUCCESS) << i;
    }
    ASSERT_EQ(fs_.CloseVaultFile(h, false), ERROR_SUCCESS);
  }
  // Both old handles must still lead to their own paths, and the data written before the loop must
  // come back through the first of them.
  ASSERT_EQ(fs_.ValidateVaultHandle(kept, kVaultAccessRead, &path, false), ERROR_SUCCESS);
  EXPECT_EQ(path, Wire("\\kept"));
  ASSERT_EQ(fs_.ValidateVaultHandle(lazy, kVaultAccessRead, &path, false), ERROR_SUCCESS);
  EXPECT_EQ(path, wire);
  std::vector<uint8_t> back(3);
  EXPECT_EQ(Read(lazy, back), ERROR_SUCCESS);
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_P(VaultFiles, TransfersInBlocks) {
  int32_t h = 0;
  ASSERT_EQ(OpenFile(h, "\\data.bin", 0, kVaultAccessRead | kVaultAccessWrite), ERROR_SUCCESS);
  const std::vector<uint8_t> content = Random(10000);
  Watch watch;
  fs_.cancelCheck = &watch.check;
  size_t writes = Requests(MSG_WRITE_FILE);
  uint64_t done = 0;
  ASSERT_EQ(Write(h, content, 0, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, content.size());
  // Over TLS three requests; on TCP an announcement and three data messages.
  EXPECT_EQ(Requests(MSG_WRITE_FILE) - writes, GetParam().tls ? 3u : 4u);
  ASSERT_FALSE(watch.calls.empty());
  // Over TLS the total of a write is twice its length, 20000 for 10000 bytes, so progress is to be
  // read as a share of the total and not as bytes. The last call reaches the total in both forms.
  EXPECT_EQ(watch.calls.back().second, GetParam().tls ? 20000.0 : 10000.0);
  EXPECT_EQ(watch.calls.back().first, watch.calls.back().second);
  EXPECT_EQ(Stored("\\data.bin"), content);

  watch.calls.clear();
  const size_t reads = Requests(MSG_READ_FILE);
  std::vector<uint8_t> back(content.size());
  ASSERT_EQ(Read(h, back, 0, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, content.size());
  EXPECT_EQ(back, content);
  // 10000 bytes are blocks of 4096, 4096 and 1808. Over TLS each block is asked for, while on TCP
  // one request brings all three. The progress calls are three in both forms, at 4096, 8192 and
  // 10000.
  EXPECT_EQ(Requests(MSG_READ_FILE) - reads, GetParam().tls ? 3u : 1u);
  ASSERT_EQ(watch.calls.size(), 3u);
  EXPECT_EQ(watch.calls[0], (std::pair<double, double>{4096, 10000}));
  EXPECT_EQ(watch.calls[2], (std::pair<double, double>{10000, 10000}));

  // Offset 5: the first 11 bytes through the partial block.
  std::vector<uint8_t> tail(100);
  ASSERT_EQ(Read(h, tail, 5), ERROR_SUCCESS);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), content.begin() + 5));

  // Exactly 4096 bytes always go as one request; 4097 on TCP as a stream.
  writes = Requests(MSG_WRITE_FILE);
  const std::vector<uint8_t> block = Random(4096);
  // Neither this offset nor the next is a multiple of 16, so the cipher has to start inside a
  // block of its stream. On TCP the 4097 bytes take an announcement and two data messages, over
  // TLS two requests.
  ASSERT_EQ(Write(h, block, 3), ERROR_SUCCESS);
  EXPECT_EQ(Requests(MSG_WRITE_FILE) - writes, 1u);
  writes = Requests(MSG_WRITE_FILE);
  const std::vector<uint8_t> more = Random(4097);
  ASSERT_EQ(Write(h, more, 20), ERROR_SUCCESS);
  EXPECT_EQ(Requests(MSG_WRITE_FILE) - writes, GetParam().tls ? 2u : 3u);
  // The copies follow the order of the writes, because they overlap: the first covers bytes 3 to
  // 4098, the second 20 to 4116. Bytes 3 to 19 therefore come from the first write, and from 4117
  // on the old content stays.
  std::vector<uint8_t> expected = content;
  std::copy(block.begin(), block.end(), expected.begin() + 3);
  std::copy(more.begin(), more.end(), expected.begin() + 20);
  EXPECT_EQ(Stored("\\data.bin"), expected);

  // A callback endpoint: positions from its base.
  std::vector<std::pair<uint64_t, uint32_t>> pieces;
  TransferEndpoint callback;
  callback.contextWord = 9;
  callback.basePosition = 1000;
  callback.bufferOrContext = &pieces;
  // The callback gets the position counted from basePosition: 5000 bytes from base 1000 come as
  // 4096 at 1000 and 904 at 5096. The word is handed through unchanged; one other than 9 would
  // make it return 87 instead of 0.
  callback.callback = [](void* context, uint32_t word, uint8_t*, uint32_t n, uint64_t position) -> uint32_t {
    static_cast<std::vector<std::pair<uint64_t, uint32_t>>*>(context)->emplace_back(position, n);
    return word == 9 ? 0u : 87u;
  };
  ASSERT_EQ(fs_.ReadVaultFile(h, callback, 5000, 0, &done), ERROR_SUCCESS);
  EXPECT_EQ(pieces, (std::vector<std::pair<uint64_t, uint32_t>>{{1000, 4096}, {5096, 904}}));
  // An endpoint with neither a buffer nor a callback has no place for the data, and both
  // directions refuse it as a wrong parameter.
  TransferEndpoint none;
  EXPECT_EQ(fs_.ReadVaultFile(h, none, 10, 0, &done), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fs_.WriteVaultFile(h, none, 10, 0, &done), ERROR_INVALID_PARAMETER);
  // A read-only handle cannot write.
  int32_t reader = 0;
  ASSERT_EQ(OpenFile(reader, "\\data.bin", 0, kVaultAccessRead, false), ERROR_SUCCESS);
  EXPECT_EQ(Write(reader, {1}), ERROR_ACCESS_DENIED);
  // The check belongs to a local object, while fs_ outlives the test body, so the pointer is taken
  // back first.
  fs_.cancelCheck = nullptr;
}

TEST_P(VaultFiles, ReadsPastTheEnd) {
  int32_t h = 0;
  ASSERT_EQ(OpenFile(h, "\\short", 0, kVaultAccessRead | kVaultAccessWrite), ERROR_SUCCESS);
  const std::vector<uint8_t> content = Random(5000);
  ASSERT_EQ(Write(h, content), ERROR_SUCCESS);
  // 128 KB are 32 blocks, of which the file fills one and 904 bytes of the next. Reading ahead is
  // no error: the call succeeds and done says how much there was, 5000 here and 0 for a start
  // behind the end.
  std::vector<uint8_t> ahead(128 * 1024, 0xEE);
  uint64_t done = 0;
  ASSERT_EQ(Read(h, ahead, 0, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), ahead.begin()));
  ASSERT_EQ(Read(h, ahead, 4096 * 2, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 0u);
  // The replies still due were taken off the channel.
  uint64_t size = 0;
  ASSERT_EQ(SizeOf("\\short", size), ERROR_SUCCESS);
  EXPECT_EQ(size, content.size());
}

TEST_P(VaultFiles, OversizedReplyGives31) {
  int32_t h = 0;
  ASSERT_EQ(OpenFile(h, "\\f", 0, kVaultAccessRead | kVaultAccessWrite), ERROR_SUCCESS);
  ASSERT_EQ(Write(h, Random(100)), ERROR_SUCCESS);
  // The reply carries more data than was asked for, and the client has to refuse it instead of
  // writing it behind the 100 bytes of the buffer.
  WithFiles([](SimVaultFiles& f) { f.faults[MSG_READ_FILE].oversizedData = true; });
  std::vector<uint8_t> out(100);
  EXPECT_EQ(Read(h, out), ERROR_GEN_FAILURE);
  WithFiles([](SimVaultFiles& f) {
    // The first fault is removed before the second is set, so the next failure can come from the
    // sequence number alone. That one is expected in the TCP form.
    f.faults.clear();
    f.faults[MSG_READ_FILE].wrongSequence = true;
  });
  if (!GetParam().tls) {
    EXPECT_EQ(Read(h, out), ERROR_GEN_FAILURE);
  }
}

TEST_P(VaultFiles, CancelledReadLeavesTheConnectionUsable) {
  int32_t h = 0;
  ASSERT_EQ(OpenFile(h, "\\big", 0, kVaultAccessRead | kVaultAccessWrite), ERROR_SUCCESS);
  const std::vector<uint8_t> content = Random(400 * 1024);
  ASSERT_EQ(Write(h, content), ERROR_SUCCESS);
  // The delay keeps the 100 blocks from arriving before the stop takes effect, so the read ends
  // somewhere in the middle.
  WithFiles([](SimVaultFiles& f) { f.faults[MSG_READ_FILE].delayMs = 2; });
  Watch watch;
  watch.stopAfter = GetParam().tls ? 30 : 3;  // over TLS while 64 are in flight
  fs_.cancelCheck = &watch.check;
  std::vector<uint8_t> out(content.size());
  uint64_t done = 0;
  EXPECT_EQ(Read(h, out, 0, &done), kCancelledReportNothing);
  // A cancelled read still reports how much arrived, and that part must be complete and in order
  // from the start. The amount itself depends on timing, so the test checks just that it is
  // neither nothing nor everything.
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, content.size());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(done), content.begin()));
  fs_.cancelCheck = nullptr;
  WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
  EXPECT_TRUE(fs_.session->login.connected);
  std::vector<uint8_t> some(5000);
  ASSERT_EQ(Read(h, some, 100), ERROR_SUCCESS);
  EXPECT_TRUE(std::equal(some.begin(), some.end(), content.begin() + 100));
}

TEST_P(VaultFiles, CancelledWrite) {
  int32_t h = 0;
  ASSERT_EQ(OpenFile(h, "\\w", 0, kVaultAccessRead | kVaultAccessWrite), ERROR_SUCCESS);
  Watch watch;
  // On TCP two progress calls are enough to stop inside the announced stream of 100 blocks. Over
  // TLS the stop comes after 70, when requests are under way and some of them have yet to be
  // acknowledged.
  watch.stopAfter = GetParam().tls ? 70 : 2;
  fs_.cancelCheck = &watch.check;
  uint64_t done = 0;
  EXPECT_EQ(Write(h, Random(400 * 1024), 0, &done), kCancelledReportNothing);
  fs_.cancelCheck = nullptr;
  if (GetParam().tls) {
    // The acknowledgements due were taken off the channel.
    EXPECT_TRUE(fs_.session->login.connected);
    EXPECT_EQ(Write(h, {1, 2}), ERROR_SUCCESS);
    return;
  }
  // The server still waits for the stream: the session is gone, with its
  // open files; connecting again gives a working session.
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(fs_.session->login.connected);
  // Open files belong to the session, so the old handle is refused even though its file still
  // exists on the server. That is why the file is opened again below without being created.
  EXPECT_EQ(fs_.ValidateVaultHandle(h, kVaultAccessWrite, nullptr, false), ERROR_INVALID_HANDLE);
  ASSERT_EQ(Open(fs_), ERROR_SUCCESS);
  ASSERT_EQ(OpenFile(h, "\\w", 0, kVaultAccessRead | kVaultAccessWrite, false), ERROR_SUCCESS);
  ASSERT_EQ(Write(h, {7, 8, 9}), ERROR_SUCCESS);
  std::vector<uint8_t> back(3);
  ASSERT_EQ(Read(h, back), ERROR_SUCCESS);
  EXPECT_EQ(back, (std::vector<uint8_t>{7, 8, 9}));
}

TEST_P(VaultFiles, FileApiOnVaultHandles) {
  int32_t h = 0;
  ASSERT_EQ(OpenFile(h, "\\api", 0, kVaultAccessRead | kVaultAccessWrite), ERROR_SUCCESS);
  uint32_t done = 0;
  ASSERT_EQ(fs_.Write(h, "0123456789", 10, 0, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 10u);
  char back[16] = {};
  // Ten bytes were written and the read starts at 2, so of the 16 asked for 8 arrive. done gives
  // the length for the string, as the data has no terminator of its own.
  ASSERT_EQ(fs_.Read(h, back, 16, 2, &done), ERROR_SUCCESS);
  EXPECT_EQ(std::string(back, done), "23456789");
  const size_t before = Requests(MSG_SET_FILE_INFO);
  // The flags decide which of the three values count, and the others are ignored. Size and time
  // together again take two requests over TLS, as with SetFileInfo.
  ASSERT_EQ(fs_.SetInfo(h, 4, 0x20, 1500000000, kSetSize | kSetAttributes | kSetModified), ERROR_SUCCESS);
  EXPECT_EQ(Requests(MSG_SET_FILE_INFO) - before, GetParam().tls ? 2u : 1u);
  WithFiles([&](SimVaultFiles& f) {
    const auto& file = f.vaults[kVault].files.at(Wire("\\api").substr(1));
    EXPECT_EQ(file.bytes.size(), 4u);
    EXPECT_EQ(file.time, 1500000000u);
    EXPECT_EQ(file.attributes, 0x20u);
  });
  int32_t reader = 0;
  ASSERT_EQ(OpenFile(reader, "\\api", 0, kVaultAccessRead, false), ERROR_SUCCESS);
  // Changing the size needs write access, but setting the time works on a handle opened for
  // reading.
  EXPECT_EQ(fs_.SetInfo(reader, 0, 0, 0, kSetSize), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fs_.SetInfo(reader, 0, 0, 1, kSetModified), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  // Close takes the handle by reference and sets it to 0, so closing it again by mistake would do
  // nothing.
  EXPECT_EQ(h, 0);
  ASSERT_EQ(fs_.Close(reader), ERROR_SUCCESS);
  EXPECT_EQ(fs_.session->openVaults[0].inUse, 0);
}

// The file API on nrv:// links, on a session already signed in.
class VaultLinks : public VaultFiles {
 protected:
  void SetUp() override {
    VaultFiles::SetUp();
    // Marks the session as signed in, so that a link to its own server and vault is served
    // directly. With the base class alone the links would find an open vault but no sign-in.
    fs_.session->login.loggedIn = true;
  }
  // Builds the link from the session's own host and port, so it leads back to this simulator.
  // Another code can be given to name a different item.
  std::string Url(std::string_view path, const char* code = kVaultCode) {
    return "nrv://" + fs_.session->login.homeHost + ":" + std::to_string(fs_.session->login.homePort) + "/" + code +
           std::string(path);
  }
};

TEST_P(VaultLinks, OpenStatListAndDelete) {
  int32_t h = 0;
  ASSERT_EQ(fs_.Open(h, Url("/dir"), kOpenCreate | kOpenFolder, 0, 0), ERROR_SUCCESS);
  EXPECT_GE(static_cast<uint32_t>(h), kVaultHandleBase);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  // A folder opens with access 0, as above, but not for reading.
  EXPECT_EQ(fs_.Open(h, Url("/dir"), kOpenFolder, kVaultAccessRead, 0), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(fs_.Open(h, Url("/dir/none.txt"), 0, kVaultAccessRead, 0), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(fs_.Open(h, Url("/dir/f.txt"), kOpenCreate | kOpenExclusive, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Write(h, "hello", 5, 0, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Open(h, Url("/dir/f.txt"), kOpenCreate | kOpenExclusive, 3, 0), ERROR_ALREADY_EXISTS);
  // Close left h at 0, and a refused open must not change that, so a caller does not end up with a
  // handle that was not given out.
  EXPECT_EQ(h, 0);

  VaultFileInfo info;
  ASSERT_EQ(fs_.Stat(Url("/dir/f.txt"), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.name, "f.txt");
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.fromVault, 1);
  EXPECT_EQ(info.isFolder, 0);
  EXPECT_EQ(fs_.Stat(Url("/dir/none.txt"), nullptr), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(fs_.Open(h, Url("/dir/sub"), kOpenCreate | kOpenFolder, 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Open(h, Url("/dir/sub/g"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  // The list starts with one empty entry, which must be gone afterwards: ListDirectory replaces
  // the content instead of adding to it.
  std::vector<VaultFileInfo> list{{}};
  ASSERT_EQ(fs_.ListDirectory(Url("/dir"), list, false), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name + (e.isFolder != 0 ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "sub/"}));
  list.clear();
  ASSERT_EQ(fs_.ListDirectory(Url("/dir"), list, true), ERROR_SUCCESS);
  names.clear();
  for (const auto& e : list) names.push_back(e.name + (e.isFolder != 0 ? "/" : ""));
  std::sort(names.begin(), names.end());
  // A recursive listing also contains the listed folder, and the names start from its parent, so
  // every entry begins with "dir".
  EXPECT_EQ(names, (std::vector<std::string>{"dir/", "dir\\f.txt", "dir\\sub/", "dir\\sub\\g"}));

  // Truncate on open.
  ASSERT_EQ(fs_.Open(h, Url("/dir/f.txt"), kOpenTruncate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Stat(Url("/dir/f.txt"), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.size, 0);

  EXPECT_EQ(fs_.Delete(Url("/dir/f.txt"), true), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Stat(Url("/dir/f.txt"), nullptr), ERROR_FILE_NOT_FOUND);
  // Deleting the folder takes everything below it along, which the last line checks on a file two
  // levels down.
  EXPECT_EQ(fs_.Delete(Url("/dir"), false), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Stat(Url("/dir/sub/g"), nullptr), ERROR_FILE_NOT_FOUND);
}

// A server that lists without end gets no more memory than the limits of
// one listing: 8 beyond them, whether by entries or by bytes, also over a
// tree listed folder by folder; the connection, out of step, is closed.
TEST_P(VaultLinks, ListingsEndWith8BeyondTheirLimits) {
  int32_t h = 0;
  const struct {
    const char* path;
    bool folder;
  } items[] = {{"/big", true}, {"/big/sub", true}, {"/big/sub/a", false},
               {"/big/sub/b", false}, {"/big/c", false}, {"/big/d", false}};
  for (const auto& item : items) {
    ASSERT_EQ(fs_.Open(h, Url(item.path), kOpenCreate | (item.folder ? kOpenFolder : 0), 0, 0), ERROR_SUCCESS)
        << item.path;
    ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  }
  // Small replies let a limit be reached while further replies are still due, the case in which
  // the channel falls out of step.
  WithFiles([](SimVaultFiles& f) { f.entriesPerReply = 2; });
  const struct {
    uint64_t entries;
    uint64_t bytes;
    bool recursive;
    uint32_t result;
  } cases[] = {
      {3, 1 << 20, false, ERROR_SUCCESS},
      {6, 1 << 20, true, ERROR_SUCCESS},
      {2, 1 << 20, false, ERROR_NOT_ENOUGH_MEMORY},
      {100, 1, false, ERROR_NOT_ENOUGH_MEMORY},
      {4, 1 << 20, true, ERROR_NOT_ENOUGH_MEMORY},
  };
  // \big holds three entries directly and gives six recursively, counting itself. The limits are
  // inclusive: 3 and 6 pass, while 2 and 4 fail, and so does a limit of one byte with plenty of
  // entries left.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entries << " entries, " << c.bytes << " bytes, recursive " << c.recursive);
    fs_.fileListLimits = {c.entries, c.bytes};
    std::vector<VaultFileInfo> list;
    EXPECT_EQ(fs_.ListDirectory(Url("/big"), list, c.recursive), c.result);
    // The limits are put back before the checks, so that the Stat below runs under the usual ones.
    fs_.fileListLimits = {};
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(list.size(), c.recursive ? 6u : 3u);
      EXPECT_EQ(fs_.Stat(Url("/big/c"), nullptr), ERROR_SUCCESS);
      continue;
    }
    // Stopped inside one listing the connection goes; a tree listed folder
    // by folder over TLS stops between whole listings and keeps it.
    if (!c.recursive) {
      EXPECT_FALSE(fs_.session->login.connected);
    }
    if (!fs_.session->login.connected) {
      // A closed connection is opened again so that the next case starts from the same state. The
      // sign-in has to be set again with it.
      ASSERT_EQ(Open(fs_), ERROR_SUCCESS);
      fs_.session->login.loggedIn = true;
    }
    EXPECT_EQ(fs_.Stat(Url("/big/c"), nullptr), ERROR_SUCCESS) << "the next request is served";
  }
}

TEST_P(VaultLinks, UnsafeServerNamesAreSkipped) {
  int32_t h = 0;
  ASSERT_EQ(fs_.Open(h, Url("/d"), kOpenCreate | kOpenFolder, 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Open(h, Url("/d/ok"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  // Names as a server could send them, in the vault's wire form.
  auto wireName = [&](std::string_view name) {
    // Names that the path functions refuse are ciphered here one component at a time, without
    // those checks, to get them into the table. In an unencrypted vault they go in as they are.
    if (!GetParam().encrypted) return std::string(name);
    NameCipher cipher;
    EXPECT_TRUE(cipher.Open(fs_.session->vaultKey));
    std::string out;
    EXPECT_TRUE(EncryptNameComponent(out, name, cipher));
    return out;
  };
  const std::string d = Wire("\\d").substr(1);
  WithFiles([&](SimVaultFiles& f) {
    auto& files = f.vaults[kVault].files;
    // The length is given because a string_view made from the literal alone would end at the zero
    // byte and become "nul", an ordinary name.
    const std::string_view bads[] = {"..", ".", "a/b", std::string_view("nul\0here", 8)};
    for (std::string_view bad : bads) files[d + "\\" + wireName(bad)].bytes = {1};
    // This text does not decipher to a name. It is added for encrypted vaults only, since in an
    // unencrypted one it would be a valid name and would have to be listed.
    if (GetParam().encrypted) files[d + "\\not-a-name"].bytes = {1};
  });
  std::vector<VaultFileInfo> list;
  ASSERT_EQ(fs_.ListDirectory(Url("/d"), list, false), ERROR_SUCCESS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "ok");
  list.clear();
  ASSERT_EQ(fs_.ListDirectory(Url("/d"), list, true), ERROR_SUCCESS);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "d\\ok");
}

TEST_P(VaultLinks, MovesAndTheirPictures) {
  int32_t h = 0;
  for (const char* folder : {"/p", "/q"}) {
    ASSERT_EQ(fs_.Open(h, Url(folder), kOpenCreate | kOpenFolder, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  }
  ASSERT_EQ(fs_.Open(h, Url("/p/a.jpg"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Write(h, "0123456789", 10, 0, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  VaultFileInfo info;
  ASSERT_EQ(fs_.Stat(Url("/p/a.jpg"), &info), ERROR_SUCCESS);
  const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
  // The picture is stored with the size and time that Stat just reported for the file, so that it
  // belongs to this state of it.
  ASSERT_EQ(fs_.AppendTileImage(Url("/p"), {10, info.modified, "a.jpg", jpeg}), ERROR_SUCCESS);
  TileImageMap tiles;
  ASSERT_EQ(fs_.LoadTileImages(Url("/p"), tiles, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(tiles.count("a.jpg"), 1u);

  int32_t answer = -1;
  ASSERT_EQ(fs_.PlanMove(answer, Url("/p/a.jpg"), Url("/q/b.jpg"), false), ERROR_SUCCESS);
  // Within a vault PlanMove already carries out the move and answers 1: the old path is gone, and
  // the picture is found in the new folder under the new name. An answer of 2, further down,
  // leaves copying and deleting to the caller.
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(fs_.Stat(Url("/p/a.jpg"), nullptr), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(fs_.LoadTileImages(Url("/q"), tiles, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(tiles.count("b.jpg"), 1u);
  EXPECT_EQ(tiles.at("b.jpg").jpeg, jpeg);
  EXPECT_EQ(tiles.at("b.jpg").size, 10u);

  // An existing target without replace; the disk and a vault: copy and delete.
  ASSERT_EQ(fs_.Open(h, Url("/q/c"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Move(Url("/q/b.jpg"), Url("/q/c"), false), ERROR_ALREADY_EXISTS);
  test::TempDir local("norvane-vault-links");
  const std::string file = local.path() + "/x";
  std::ofstream(file) << "x";
  EXPECT_EQ(fs_.PlanMove(answer, file, Url("/q/x"), false), ERROR_SUCCESS);
  EXPECT_EQ(answer, 2);
  EXPECT_EQ(fs_.Move(file, Url("/q/x"), false), ERROR_NOT_SUPPORTED);
}

TEST_P(VaultLinks, TheHandlerIsAskedOnlyWhenAllowed) {
  struct Counter {
    int calls = 0;
    int32_t answer = static_cast<int32_t>(kCancelledReportNothing);
  } counter;
  // The lambda captures nothing and gets the counter through the context pointer. It answers with
  // whatever the test put into answer, so one handler can play both a cancel and a sign-in.
  const RequestHandler handler{&counter, [](void* c, const VaultUrl&) -> int32_t {
                                 auto* counted = static_cast<Counter*>(c);
                                 ++counted->calls;
                                 return counted->answer;
                               }};
  const VaultUrl elsewhere = ParseVaultUrl("nrv://elsewhere.invalid/18200000011/x");
  EXPECT_EQ(fs_.ConnectForUrl(elsewhere, true, false), ERROR_NOT_CONNECTED) << "no handler";
  fs_.requestHandler = handler;
  // A handler's refusal is passed on as the result. The next two calls switch the question off in
  // two ways, by argument and by suppressRequests, and the count shows that the handler was not
  // asked.
  EXPECT_EQ(fs_.ConnectForUrl(elsewhere, true, false), kCancelledReportNothing);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(fs_.ConnectForUrl(elsewhere, false, false), ERROR_NOT_CONNECTED);
  fs_.suppressRequests = true;
  EXPECT_EQ(fs_.ConnectForUrl(elsewhere, true, false), ERROR_NOT_CONNECTED);
  EXPECT_EQ(counter.calls, 1);
  fs_.suppressRequests = false;
  // A handler that signs in but leaves another server: asked once, then 2250.
  counter.answer = 0;
  EXPECT_EQ(fs_.ConnectForUrl(elsewhere, true, false), ERROR_NOT_CONNECTED);
  EXPECT_EQ(counter.calls, 2);
  // The session's own server and vault: nothing to do.
  EXPECT_EQ(fs_.ConnectForUrl(ParseVaultUrl(Url("/x")), true, false), ERROR_SUCCESS);
  EXPECT_EQ(counter.calls, 2);
  std::vector<VaultItem> items;
  EXPECT_EQ(fs_.ListFolderItems(ParseVaultUrl("/tmp"), items), ERROR_FILE_NOT_FOUND);
  // Links that carry requests go to the handler; without one the session ends.
  EXPECT_EQ(fs_.ConnectForUrl(ParseVaultUrl(Url("/?session=abc")), true, false), ERROR_SUCCESS);
  EXPECT_EQ(counter.calls, 3);
  fs_.requestHandler = {};
  EXPECT_EQ(fs_.ConnectForUrl(ParseVaultUrl(Url("/?session=abc")), true, false), ERROR_NOT_CONNECTED);
  EXPECT_FALSE(fs_.session->login.connected);
}

// Parameterized tests run for the suite named here, so the derived class needs its own line and
// does not repeat the tests of VaultFiles.
INSTANTIATE_TEST_SUITE_P(Forms, VaultLinks,
                         ::testing::Values(Form{false, false}, Form{false, true}, Form{true, false}, Form{true, true}),
                         [](const auto& info) {
                           // Each combination gets a name of its own, for example TlsUnencrypted
                           // for a form of true and false, so a failure shows which one it was.
                           return std::string(info.param.tls ? "Tls" : "Tcp") +
                                  (info.param.encrypted ? "Encrypted" : "Unencrypted");
                         });

INSTANTIATE_TEST_SUITE_P(Forms, VaultFiles,
                         ::testing::Values(Form{false, false}, Form{false, true}, Form{true, false}, Form{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.tls ? "Tls" : "Tcp") +
                                  (info.param.encrypted ? "Encrypted" : "Unencrypted");
                         });

// Up to 64 reads in flight, drained to 8 before more go (TLS only).
class VaultPipeline : public VaultFiles {};

TEST_P(VaultPipeline, AtMost64InFlight) {
  int32_t h = 0;
  ASSERT_EQ(OpenFile(h, "\\long", 0, kVaultAccessRead | kVaultAccessWrite), ERROR_SUCCESS);
  const std::vector<uint8_t> content = Random(100 * 4096);
  ASSERT_EQ(Write(h, content), ERROR_SUCCESS);
  const size_t before = Requests(MSG_READ_FILE);
  // While the first 56 replies come in, no request beyond the first 64 has
  // been sent.
  Watch watch;
  watch.onProgress = [&] {
    // 64 requests go out first, and the next follow once 8 are left, that is after 56 replies. Up
    // to then the count may not pass 64. The hook runs on the reading thread, inside Read.
    if (watch.calls.size() <= 56) {
      EXPECT_LE(Requests(MSG_READ_FILE) - before, 64u) << watch.calls.size();
    }
  };
  fs_.cancelCheck = &watch.check;
  sim_.VaultFiles().holdReplies = true;
  std::vector<uint8_t> out(content.size());
  uint32_t result = 1;
  // While replies are held back Read cannot return, so it runs on a thread of its own and this one
  // watches the requests pile up.
  std::thread reader([&] { result = Read(h, out); });
  size_t piled = 0;
  // Waits up to about four seconds for the requests to arrive. The extra tenth of a second
  // afterwards gives a 65th one time to show up, which the count would otherwise miss.
  for (int i = 0; i < 400 && piled < 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    piled = WithFiles([](SimVaultFiles& f) { return f.awaiting; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // This has to stay a non-fatal check: returning here would destroy a thread that has not been
  // joined, which ends the whole program. The replies are released first, because join waits for
  // Read.
  EXPECT_EQ(WithFiles([](SimVaultFiles& f) { return f.awaiting; }), 64u);
  sim_.VaultFiles().holdReplies = false;
  reader.join();
  fs_.cancelCheck = nullptr;
  EXPECT_EQ(result, ERROR_SUCCESS);
  EXPECT_EQ(out, content);
  EXPECT_EQ(WithFiles([](SimVaultFiles& f) { return f.mostAwaiting; }), 64u);
  EXPECT_EQ(Requests(MSG_READ_FILE) - before, 100u);
}

INSTANTIATE_TEST_SUITE_P(Tls, VaultPipeline, ::testing::Values(Form{true, true}),
                         [](const auto&) { return std::string("TlsEncrypted"); });

TEST(CryptFileRange, AnyOffsetMatchesTheWholeStream) {
  const std::vector<uint8_t> counter = Random(16);
  test::ScopedSettings settings({SettingLine(kFileCounterSetting, counter)});
  const std::vector<uint8_t> key = Random(32);
  std::vector<uint8_t> plain = Random(300);
  // Counters that carry through several bytes.
  for (uint8_t first : {uint8_t{0x00}, uint8_t{0xFF}}) {
    std::vector<uint8_t> c = counter;
    // With three bytes of FF the second block already carries into the fourth byte; with 00 the
    // carry stays away. The 300 bytes need 19 blocks, so a wrong carry would show from the second
    // block on.
    std::fill(c.begin(), c.begin() + 3, first);
    test::ScopedSettings carried({SettingLine(kFileCounterSetting, c)});
    std::vector<uint8_t> whole(plain.size());
    ASSERT_EQ(CryptFileRange(plain.data(), whole.data(), plain.size(), 0, key.data()), ERROR_SUCCESS);
    std::array<uint8_t, 16> start{};
    std::copy(c.begin(), c.end(), start.begin());
    EXPECT_EQ(whole, LittleEndianCtr(key, start, plain));
    for (uint64_t offset : {1u, 5u, 15u, 16u, 17u, 250u}) {
      // The pairs cover a range inside one block, one that ends exactly on a border (5 and 11 make
      // 16), and ranges across several blocks. Offset 17 must skip one block and one byte of the
      // stream.
      for (size_t length : {size_t{1}, size_t{3}, size_t{11}, plain.size() - offset}) {
        std::vector<uint8_t> part(plain.begin() + offset, plain.begin() + offset + length);
        // Input and output are the same buffer, so this also checks that ciphering in place works.
        ASSERT_EQ(CryptFileRange(part.data(), part.data(), part.size(), offset, key.data()), ERROR_SUCCESS);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + offset)) << offset << " " << length;
      }
    }
  }
  // Past 2^36 bytes the counter's fifth byte moves.
  std::vector<uint8_t> far(16), viaStream(16);
  // The inner settings ended with the loop, so the first counter applies again. 2^36 bytes are
  // 2^32 blocks, which leaves the four low counter bytes as they were and adds 1 to the fifth. The
  // loop below computes that, carrying upwards if the byte wraps.
  ASSERT_EQ(CryptFileRange(plain.data(), far.data(), 16, uint64_t{1} << 36, key.data()), ERROR_SUCCESS);
  std::array<uint8_t, 16> start{};
  std::copy(counter.begin(), counter.end(), start.begin());
  unsigned carry = 1;
  for (size_t i = 4; i < 16 && carry != 0; ++i) {
    const unsigned sum = start[i] + carry;
    start[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_EQ(far, LittleEndianCtr(key, start, {plain.begin(), plain.begin() + 16}));
}

}  // namespace
}  // namespace Norvane
