// The formats byte for byte from the case file, read back, and the links a
// drop may carry checked against the hosts and the mount folder.
#include "vault/formats/transfer_formats.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// The start is clamped to the end of the fields, so a case line with nothing after its fixed
// fields gives an empty vector instead of an iterator past the end.
std::vector<std::string> Rest(const std::vector<std::string>& fields, size_t from) {
  return std::vector<std::string>(fields.begin() + std::ptrdiff_t(std::min(from, fields.size())), fields.end());
}

TEST(TransferFormats, BlocksAreByteExactAndReadBack) {
  int checked = 0;
  for (const auto& line : test::ReadDataFile("transfer_formats.txt")) {
    SCOPED_TRACE("line " + std::to_string(line.number));
    const auto& f = line.fields;
    const std::vector<uint8_t> expected = test::FromHex(f.at(1));
    if (f[0] == "vault-files") {
      // After the kind and the expected hex, every further field is one link. The reading back
      // below works for non-empty links, since an empty one would end the list early.
      const auto urls = Rest(f, 2);
      EXPECT_EQ(test::ToHex(expected), test::ToHex(BuildVaultFilesBlock(urls)));
      EXPECT_EQ(urls, ReadVaultFilesBlock(expected));
    } else if (f[0] == "drop-files") {
      // Fields 2 and 3 hold the drop point, so the paths begin at field 4.
      const auto paths = Rest(f, 4);
      EXPECT_EQ(test::ToHex(expected), test::ToHex(BuildDropFilesBlock(paths, std::stoi(f[2]), std::stoi(f[3]))));
      // The builder leaves empty paths out of the block, so the list read back is compared with
      // the non-empty ones, still in order.
      std::vector<std::string> nonEmpty;
      for (const auto& p : paths)
        if (!p.empty()) nonEmpty.push_back(p);
      EXPECT_EQ(nonEmpty, ReadDropFilesBlock(expected));
    } else if (f[0] == "descriptor") {
      std::vector<DescriptorEntry> entries;
      // An entry takes five fields: name, folder flag, size, write time and attributes. With 12
      // fields the loop starts entries at 2 and 7; a group with fewer than five fields left is not
      // read.
      for (size_t i = 2; i + 4 < f.size(); i += 5)
        entries.push_back({f[i], VaultFileInfo{.isFolder = uint8_t(std::stoi(f[i + 1])), .size = std::stoll(f[i + 2]),
                                               .modified = std::stoll(f[i + 3]),
                                               .attributes = uint32_t(std::stoul(f[i + 4])), .name = {}}});
      EXPECT_EQ(test::ToHex(expected), test::ToHex(BuildFileGroupDescriptor(entries)));
    } else if (f[0] == "id-array") {
      std::vector<std::vector<uint8_t>> children;
      // Field 2 is the parent's ID list and each field from 3 on is one child's.
      for (const auto& hex : Rest(f, 3)) children.push_back(test::FromHex(hex));
      EXPECT_EQ(test::ToHex(expected), test::ToHex(BuildShellIdListArray(test::FromHex(f.at(2)), children)));
    } else if (f[0] == "effect") {
      EXPECT_EQ(test::ToHex(expected), test::ToHex(BuildPreferredDropEffect(f.at(2) == "cut")));
      EXPECT_EQ(f[2] == "cut" ? DROPEFFECT_MOVE : DROPEFFECT_COPY, ReadPreferredDropEffect(expected));
    } else {
      ADD_FAILURE() << "unknown kind " << f[0];
    }
    ++checked;
  }
  // Without this count, a data file that yields no lines would let the test pass with nothing
  // compared.
  EXPECT_GT(checked, 0);
}

TEST(TransferFormats, MalformedBlocksReadAsNothingOrUpToTheirEnd) {
  EXPECT_TRUE(ReadVaultFilesBlock({}).empty());
  // No closing empty text: the texts that ended are kept, the cut one is not.
  const std::vector<uint8_t> cut = {'a', 0, 0, 0, 'b', 0};
  // The six bytes are three UTF-16 units: "a", its NUL, and a "b" that the block ends before
  // closing.
  EXPECT_EQ(std::vector<std::string>{"a"}, ReadVaultFilesBlock(cut));
  std::vector<uint8_t> drop = BuildDropFilesBlock({"/a"}, 0, 0);
  // One byte less than the 20-byte header, so the header cannot be read whole.
  EXPECT_TRUE(ReadDropFilesBlock(std::span(drop).first(19)).empty());
  // Offset 16 follows the list offset (4 bytes), the point (8) and the non-client flag (4), which
  // makes it the wide flag.
  drop[16] = 0;  // narrow names are not ours
  EXPECT_TRUE(ReadDropFilesBlock(drop).empty());
  // Built afresh, so that the list offset changed next is the only thing wrong with the block. It
  // goes from 20 to 255.
  drop = BuildDropFilesBlock({"/a"}, 0, 0);
  drop[0] = 0xFF;  // the list beyond the block
  EXPECT_TRUE(ReadDropFilesBlock(drop).empty());
  EXPECT_FALSE(ReadPreferredDropEffect(std::vector<uint8_t>{1, 0}).has_value());
}

TEST(TransferFormats, DescriptorNamesOf200BytesDoNotFit) {
  EXPECT_TRUE(DescriptorNamesFit({{std::string(199, 'n'), {}}}));
  // One name at the limit is enough to refuse the whole selection, whatever the others are.
  EXPECT_FALSE(DescriptorNamesFit({{"a", {}}, {std::string(200, 'n'), {}}}));
  // Longer names than the record holds are cut to 259 characters.
  const auto block = BuildFileGroupDescriptor({{std::string(300, 'n'), {}}});
  EXPECT_EQ(4 + kFileDescriptorBytes, block.size());
  // The name starts 72 bytes into a descriptor and has room for 260 units of two bytes. Unit 258
  // is therefore the last character kept, and unit 259 must stay zero as the terminator.
  EXPECT_EQ('n', block[4 + 72 + 2 * 258]);
  EXPECT_EQ(0, block[4 + 72 + 2 * 259]);
}

TEST(TransferFormats, DroppedLinksOnlyForAllowedHostsAndBelowTheMountFolder) {
  const auto allowed = [](std::string_view host) { return host == "vault.example"; };
  // A port is accepted but does not appear in the path. Dot segments may resolve inside the vault,
  // yet a link that climbs into a neighbouring vault is refused although it would still lie below
  // the mount folder. The case with an embedded NUL gives its length, 35, because the string would
  // otherwise stop at that NUL.
  struct Case {
    std::string url, path;
  } cases[] = {
      {"nrv://vault.example/V0000000001/d/a.txt", "/m/nrv/vault.example/V0000000001/d/a.txt"},
      {"nrv://vault.example:8443/V0000000001/a.txt", "/m/nrv/vault.example/V0000000001/a.txt"},
      {"nrv://other.example/V0000000001/a.txt", ""},
      {"nrv://vault.example/V0000000001/../../../../etc/passwd", ""},
      {"nrv://vault.example/V0000000001/d/../../V0000000002/a", ""},
      {"nrv://vault.example/V0000000001/d/../a.txt", "/m/nrv/vault.example/V0000000001/a.txt"},
      {"nrv://vault.example/", ""},
      {"/etc/passwd", ""},
      {std::string("nrv://vault.example/V0000000001/a\0b", 35), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path, CheckedDropPath(c.url, "/m/nrv", allowed)) << c.url;
  // With no host check supplied, no host counts as allowed.
  EXPECT_EQ("", CheckedDropPath("nrv://vault.example/V0000000001/a", "/m/nrv", nullptr));
}

}  // namespace
}  // namespace Norvane
