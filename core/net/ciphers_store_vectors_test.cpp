// Known answers of the channel ciphers, the text helpers and the soft-token
// files, one line per case in testdata/ciphers_store_vectors.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/net/channel_ciphers.h"
#include "core/net/net_text.h"
#include "core/net/soft_token_store.h"
#include "core/net/soft_token_test_support.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields are read with >>, which skips white space and so cannot deliver an empty string; a lone
// "-" marks one in the data file.
std::string Field(const std::string& f) { return f == "-" ? std::string() : f; }

using test::FromHex;

void CheckIncrement(std::istringstream& in) {
  std::string before, after;
  in >> before >> after;
  // The size is asserted first because the increment works on 16 bytes whatever the vector holds.
  // The lowest byte comes first, so ff 00 00 ... becomes 00 01 00 ...
  Bytes block = FromHex(before);
  ASSERT_EQ(block.size(), 16u);
  IncrementCounterBlock(block.data());
  EXPECT_EQ(block, FromHex(after));
}

// Seals in place, compares data and tag with the recorded ones, then opens the same buffer with
// the tag just made. A case cannot use the counter 18446744073709551615, as a new sender refuses
// it.
void CheckGcm(std::istringstream& in) {
  std::string key, plain, cipher, tag;
  uint64_t counter = 0;
  in >> key >> counter >> plain >> cipher >> tag;
  Bytes data = FromHex(plain);
  Bytes gotTag(16);
  AesGcmCipher sender, receiver;
  ASSERT_TRUE(sender.Open(FromHex(key), true));
  ASSERT_TRUE(sender.Crypt(data.data(), data.data(), data.size(), counter, gotTag.data()));
  EXPECT_EQ(data, FromHex(cipher));
  EXPECT_EQ(gotTag, FromHex(tag));
  ASSERT_TRUE(receiver.Open(FromHex(key), false));
  ASSERT_TRUE(receiver.Crypt(data.data(), data.data(), data.size(), counter, gotTag.data()));
  EXPECT_EQ(data, FromHex(plain));
}

void CheckBase64(std::istringstream& in) {
  std::string bytes, standard, url;
  in >> bytes >> standard >> url;
  Bytes raw = FromHex(bytes);
  EXPECT_EQ(Base64Encode(std::string(raw.begin(), raw.end())), Field(standard));
  EXPECT_EQ(Base64UrlEncode(raw.data(), raw.size()), Field(url));
  // The decoder gets a buffer of fixed size and reports how much it filled; comparing just those n
  // bytes also checks the length.
  uint8_t out[kBase64UrlDecodeMax] = {};
  std::string text = Field(url);
  size_t n = Base64UrlDecode(out, text.data(), text.size());
  EXPECT_EQ(Bytes(out, out + n), raw);
}

void CheckBase64UrlDecode(std::istringstream& in) {
  std::string text, bytes;
  in >> text >> bytes;
  // The text is passed as read, without Field, so a lone "-" reaches the decoder as a character of
  // the base64url alphabet.
  uint8_t out[kBase64UrlDecodeMax] = {};
  size_t n = Base64UrlDecode(out, text.data(), text.size());
  EXPECT_EQ(Bytes(out, out + n), FromHex(bytes));
}

void CheckEquals(std::istringstream& in) {
  std::string a, b;
  int expected = 0;
  in >> a >> b >> expected;
  EXPECT_EQ(EqualsIgnoreCase(Field(a), Field(b)), expected);
}

TokenId IdOf(const std::string& hex) {
  Bytes b = FromHex(hex);
  TokenId id{};
  // ASSERT_EQ cannot be used in a function that returns a value, so a wrong length is recorded and
  // the copy below is limited to the shorter size. Missing bytes stay zero.
  EXPECT_EQ(b.size(), id.size());
  std::copy_n(b.begin(), std::min(b.size(), id.size()), id.begin());
  return id;
}

void CheckFileName(std::istringstream& in, const ScopedSoftTokenFolder& folder) {
  std::string id, name;
  in >> id >> name;
  // The name is appended with nothing in between, so any separator has to come from store() or
  // from the data file.
  EXPECT_EQ(SoftTokenPath(IdOf(id)), folder.store() + name);
}

// Checks both directions against the recorded file: the fields must serialize to exactly its
// bytes, and its bytes must parse back to the fields.
void CheckSoftTokenFile(std::istringstream& in) {
  std::string id, host, account, note, key, file;
  uint32_t counter = 0, port = 0;
  in >> id >> host >> account >> note >> key >> counter >> port >> file;
  SoftTokenRecord written;
  written.tokenId = IdOf(id);
  written.serverHost = Field(host);
  written.account = Field(account);
  written.note = Field(note);
  Bytes stored = FromHex(key);
  written.storedKey.Assign(stored.data(), stored.size());
  written.loginCounter = counter;
  written.serverPort = port;
  written.valid = true;
  SecretBuffer bytes = written.Serialize();
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), FromHex(file));

  SoftTokenRecord read;
  // Parses the recorded bytes, not the ones just serialized, so a mistake made alike in Serialize
  // and Parse cannot cancel out.
  Bytes raw = FromHex(file);
  ASSERT_TRUE(read.Parse(raw));
  EXPECT_TRUE(read.valid);
  EXPECT_FALSE(read.pinKeyPresent);
  EXPECT_EQ(read.tokenId, written.tokenId);
  EXPECT_EQ(read.serverHost, written.serverHost);
  EXPECT_EQ(read.account, written.account);
  EXPECT_EQ(read.note, written.note);
  EXPECT_TRUE(read.storedKey.Equals(stored));
  EXPECT_EQ(read.loginCounter, counter);
  EXPECT_EQ(read.serverPort, port);
}

void CheckParse(std::istringstream& in) {
  std::string expected, file;
  in >> expected >> file;
  SoftTokenRecord record;
  // A marker value: a refused parse must put the default port back, and a record left untouched
  // would still show 1.
  record.serverPort = 1;
  Bytes raw = FromHex(file);
  EXPECT_EQ(record.Parse(raw), expected == "ok");
  EXPECT_EQ(record.valid, expected == "ok");
  if (expected != "ok") {
    EXPECT_EQ(record.serverPort, kSoftTokenDefaultPort);
  }
}

TEST(CiphersAndStore, KnownAnswers) {
  ScopedSoftTokenFolder folder;
  int cases = 0;
  for (const test::DataLine& line : test::ReadDataFile("ciphers_store_vectors.txt")) {
    // The checks fail inside shared helpers, so the trace tells which data line was at work. A
    // failed ASSERT there leaves just the helper, and the following lines still run.
    SCOPED_TRACE("line " + std::to_string(line.number));
    // The checkers take the fields after the kind as a stream.
    std::string rest;
    // Starts at 1 because field 0 is the kind. The space after each field keeps them apart for >>.
    for (size_t i = 1; i < line.fields.size(); ++i) rest += line.fields[i] + ' ';
    std::istringstream in(rest);
    const std::string& kind = line.fields[0];
    ++cases;
    if (kind == "inc") CheckIncrement(in);
    else if (kind == "gcm") CheckGcm(in);
    else if (kind == "b64") CheckBase64(in);
    else if (kind == "b64url_decode") CheckBase64UrlDecode(in);
    else if (kind == "equals") CheckEquals(in);
    else if (kind == "name") CheckFileName(in, folder);
    else if (kind == "softtoken") CheckSoftTokenFile(in);
    else if (kind == "parse") CheckParse(in);
    else ADD_FAILURE() << "unknown case kind";
  }
  // Without this, a data file with no cases would pass.
  EXPECT_GT(cases, 0);
}

TEST(CiphersAndStore, Base64UrlDecodeStopsWhenFull) {
  std::string text;
  // "AQID" decodes to the bytes 1, 2, 3. The 750 bytes must be at least kBase64UrlDecodeMax; if
  // that constant grows beyond them, the buffer no longer fills and more text is needed.
  for (int i = 0; i < 250; ++i) text += "AQID";  // 750 bytes' worth
  // Exactly the documented size on the heap, so any write past it is caught.
  std::vector<uint8_t> out(kBase64UrlDecodeMax);
  size_t n = Base64UrlDecode(std::span<uint8_t, kBase64UrlDecodeMax>(out.data(), kBase64UrlDecodeMax),
                             text.data(), text.size());
  ASSERT_EQ(n, kBase64UrlDecodeMax);
  // The expected value depends on the position alone, so the check holds even if the buffer ends
  // inside a group of three: out[4] is 4 % 3 + 1 = 2.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i % 3 + 1) << i;
}

}  // namespace
}  // namespace Norvane
