// Known answers of the channel ciphers, the text helpers and the soft-token
// files, one line per case in testdata/ciphers_store_vectors.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/net/channel_ciphers.h"
#include "core/net/net_text.h"
#include "core/net/soft_token_store.h"
#include "core/net/soft_token_test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Field(const std::string& f) { return f == "-" ? std::string() : f; }

Bytes Hex(const std::string& f) {
  std::string text = Field(f);
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

void CheckIncrement(std::istringstream& in) {
  std::string before, after;
  in >> before >> after;
  Bytes block = Hex(before);
  ASSERT_EQ(block.size(), 16u);
  IncrementCounterBlock(block.data());
  EXPECT_EQ(block, Hex(after));
}

void CheckGcm(std::istringstream& in) {
  std::string key, plain, cipher, tag;
  uint64_t counter = 0;
  in >> key >> counter >> plain >> cipher >> tag;
  Bytes data = Hex(plain);
  Bytes gotTag(16);
  AesGcmCipher sender, receiver;
  ASSERT_TRUE(sender.Open(Hex(key), true));
  ASSERT_TRUE(sender.Crypt(data.data(), data.data(), data.size(), counter, gotTag.data()));
  EXPECT_EQ(data, Hex(cipher));
  EXPECT_EQ(gotTag, Hex(tag));
  ASSERT_TRUE(receiver.Open(Hex(key), false));
  ASSERT_TRUE(receiver.Crypt(data.data(), data.data(), data.size(), counter, gotTag.data()));
  EXPECT_EQ(data, Hex(plain));
}

void CheckBase64(std::istringstream& in) {
  std::string bytes, standard, url;
  in >> bytes >> standard >> url;
  Bytes raw = Hex(bytes);
  EXPECT_EQ(Base64Encode(std::string(raw.begin(), raw.end())), Field(standard));
  EXPECT_EQ(Base64UrlEncode(raw.data(), raw.size()), Field(url));
  uint8_t out[kBase64UrlDecodeMax] = {};
  std::string text = Field(url);
  size_t n = Base64UrlDecode(out, text.data(), text.size());
  EXPECT_EQ(Bytes(out, out + n), raw);
}

void CheckBase64UrlDecode(std::istringstream& in) {
  std::string text, bytes;
  in >> text >> bytes;
  uint8_t out[kBase64UrlDecodeMax] = {};
  size_t n = Base64UrlDecode(out, text.data(), text.size());
  EXPECT_EQ(Bytes(out, out + n), Hex(bytes));
}

void CheckEquals(std::istringstream& in) {
  std::string a, b;
  int expected = 0;
  in >> a >> b >> expected;
  EXPECT_EQ(EqualsIgnoreCase(Field(a), Field(b)), expected);
}

TokenId IdOf(const std::string& hex) {
  Bytes b = Hex(hex);
  TokenId id{};
  EXPECT_EQ(b.size(), id.size());
  std::copy_n(b.begin(), std::min(b.size(), id.size()), id.begin());
  return id;
}

void CheckFileName(std::istringstream& in, const ScopedSoftTokenFolder& folder) {
  std::string id, name;
  in >> id >> name;
  EXPECT_EQ(SoftTokenPath(IdOf(id)), folder.store() + name);
}

void CheckSoftTokenFile(std::istringstream& in) {
  std::string id, host, account, note, key, file;
  uint32_t counter = 0, port = 0;
  in >> id >> host >> account >> note >> key >> counter >> port >> file;
  SoftTokenRecord written;
  written.tokenId = IdOf(id);
  written.serverHost = Field(host);
  written.account = Field(account);
  written.note = Field(note);
  Bytes stored = Hex(key);
  written.storedKey.Assign(stored.data(), stored.size());
  written.loginCounter = counter;
  written.serverPort = port;
  written.valid = true;
  SecretBuffer bytes = written.Serialize();
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), Hex(file));

  SoftTokenRecord read;
  Bytes raw = Hex(file);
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
  record.serverPort = 1;
  Bytes raw = Hex(file);
  EXPECT_EQ(record.Parse(raw), expected == "ok");
  EXPECT_EQ(record.valid, expected == "ok");
  if (expected != "ok") {
    EXPECT_EQ(record.serverPort, kSoftTokenDefaultPort);
  }
}

TEST(CiphersAndStore, KnownAnswers) {
  ScopedSoftTokenFolder folder;
  std::ifstream file(std::string(NORVANE_TEST_DATA_DIR) + "/ciphers_store_vectors.txt");
  ASSERT_TRUE(file.is_open());
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string kind;
    in >> kind;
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
  EXPECT_GT(cases, 0);
}

TEST(CiphersAndStore, Base64UrlDecodeStopsWhenFull) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "AQID";  // 750 bytes' worth
  // Exactly the documented size on the heap, so any write past it is caught.
  std::vector<uint8_t> out(kBase64UrlDecodeMax);
  size_t n = Base64UrlDecode(std::span<uint8_t, kBase64UrlDecodeMax>(out.data(), kBase64UrlDecodeMax),
                             text.data(), text.size());
  ASSERT_EQ(n, kBase64UrlDecodeMax);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i % 3 + 1) << i;
}

}  // namespace
}  // namespace Norvane
