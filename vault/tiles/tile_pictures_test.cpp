// Tile pictures: the sizes as tables; the helper process's tiles and
// framed thumbnails decoded back; the thumbnail cache's files as GLib
// reads them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wx/image.h>
#include <wx/mstream.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/support/command_output.h"
#include "testing/support/test_support.h"
#include "vault/tiles/thumbnail_cache.h"
#include "vault/tiles/tile_helper.h"
#include "vault/tiles/tile_pictures.h"

namespace Norvane {
namespace {

// Serves the test process's own encoding and decoding, which needs just these two types; the
// lookup makes repeated calls harmless.
void AddHandlers() {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG)) wxImage::AddHandler(new wxJPEGHandler);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
}

// A failed save is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
// value; the test then goes on with whatever bytes there are.
std::vector<uint8_t> Encoded(const wxImage& picture, wxBitmapType type) {
  AddHandlers();
  wxImage copy = picture;
  wxMemoryOutputStream out;
  EXPECT_TRUE(copy.SaveFile(out, type));
  std::vector<uint8_t> bytes(out.GetSize());
  out.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

wxImage Decoded(const std::vector<uint8_t>& bytes) {
  AddHandlers();
  wxMemoryInputStream in(bytes.data(), bytes.size());
  wxImage image;
  EXPECT_TRUE(image.LoadFile(in, wxBITMAP_TYPE_ANY));
  return image;
}

// A picture with a red left half and a blue right one.
wxImage Picture(int w, int h) {
  wxImage image(w, h, false);
  image.SetRGB(wxRect(0, 0, w / 2, h), 200, 20, 20);
  image.SetRGB(wxRect(w / 2, 0, w - w / 2, h), 20, 20, 200);
  return image;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// helper can be started on it. An existing file of that name is truncated.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The first value of the JPEG's first quantisation table.
int FirstQuantiser(const std::vector<uint8_t>& jpeg) {
  // Starts after the two-byte opening marker. A table segment is FF DB, two length bytes and one
  // byte of precision and table number, so its first value lies five bytes on; the loop bound
  // keeps that index inside the data.
  for (size_t i = 2; i + 5 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
  return -1;
}

// A "fit" line holds the picture's two sides and the tile's two. A "frame" line holds the tile,
// the requested size, the scaled image and the whole frame, two numbers each. A line with another
// first word stops the test.
TEST(TilePictures, SizesFollowTheCaseFile) {
  for (const test::DataLine& line : test::ReadDataFile("tile_sizes.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("line " + std::to_string(line.number));
    auto n = [&](size_t i) { return std::stoi(f[i]); };
    if (f[0] == "fit") {
      EXPECT_EQ(FitTileSize({n(1), n(2)}), (PixelSize{n(3), n(4)}));
    } else {
      ASSERT_EQ(f[0], "frame");
      EXPECT_EQ(FrameThumbnailSize({n(1), n(2)}, {n(3), n(4)}), (FramedSize{{n(5), n(6)}, {n(7), n(8)}}));
    }
  }
}

// GoogleTest builds a new fixture for each test, so each works in a temporary folder of its own
// and file names can repeat between tests.
class TileHelper : public ::testing::Test {
 protected:
  std::string Local(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.path() + "/" + name;
    WriteFile(path, bytes);
    return path;
  }
  test::TempDir dir_{"norvane-tiles"};
};

// The helper makes the tile: never enlarged, at most 256 a side, JPEG of
// quality 15 (libjpeg's first luminance step 16 scaled by 5000/15 %).
TEST_F(TileHelper, MakesJpegTilesThatAreNeverEnlarged) {
  ASSERT_FALSE(TileHelperPath().empty());
  // One case for each way through FitTileSize: wider than tall, already within the limit, and
  // taller than wide.
  struct Case {
    int w, h;
    wxBitmapType type;
    int tw, th;
  } cases[] = {{1024, 768, wxBITMAP_TYPE_PNG, 256, 192},
               {200, 150, wxBITMAP_TYPE_JPEG, 200, 150},
               {300, 1200, wxBITMAP_TYPE_PNG, 64, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> tile;
    ASSERT_TRUE(MakeJpegTile(Local("p", Encoded(Picture(c.w, c.h), c.type)), tile));
    ASSERT_FALSE(tile.empty());
    // Guards the indexing of the first bytes below, which are the marker a JPEG stream opens with.
    ASSERT_GE(tile.size(), 3u);
    EXPECT_EQ(tile[0], 0xFF);
    EXPECT_EQ(tile[1], 0xD8);
    // In whole numbers 5000 / 15 is 333, and (16 * 333 + 50) / 100 gives 53; another quality
    // setting in the helper would show here.
    EXPECT_EQ(FirstQuantiser(tile), (16 * (5000 / kTileQuality) + 50) / 100);
    const wxImage back = Decoded(tile);
    EXPECT_EQ(back.GetWidth(), c.tw);
    EXPECT_EQ(back.GetHeight(), c.th);
  }
}

// What is no picture gives no tile; a malformed picture ends the helper
// only, and the caller goes on.
TEST_F(TileHelper, NoPicturesGiveNoTiles) {
  std::vector<uint8_t> png = Encoded(Picture(64, 64), wxBITMAP_TYPE_PNG);
  png.resize(png.size() / 2);
  // Byte 40 lies past the PNG signature and its header chunk, 33 bytes together, so the bytes
  // still look like a PNG and the damage sits in what follows.
  for (size_t i = 40; i < png.size(); i += 7) png[i] ^= 0x5A;
  std::vector<uint8_t> jpeg = Encoded(Picture(64, 64), wxBITMAP_TYPE_JPEG);
  // Thirty bytes keep the opening marker but end before any picture data.
  jpeg.resize(30);
  const std::pair<std::string, std::vector<uint8_t>> cases[] = {
      {"notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'}}, {"empty.png", {}}, {"cut.png", png}, {"cut.jpg", jpeg}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Filled beforehand, so that an empty result proves the call cleared it. The return value is
    // left out of the check, since an undecodable picture gives true and a crashed helper false.
    std::vector<uint8_t> tile{1};
    (void)MakeJpegTile(Local(name, bytes), tile);
    EXPECT_TRUE(tile.empty());
  }
  std::vector<uint8_t> tile{1};
  // A file that is not there must be told apart from one that is no picture: false, with the
  // output still cleared.
  EXPECT_FALSE(MakeJpegTile(dir_.path() + "/missing.png", tile));
  EXPECT_TRUE(tile.empty());
}

// Framed thumbnails: the tile scaled to the side less two inside a grey
// one-pixel frame.
TEST_F(TileHelper, FramesThumbnailsInGrey) {
  // A PNG serves as the tile here because the decoder tells the type from the bytes.
  const std::vector<uint8_t> tile = Encoded(Picture(200, 100), wxBITMAP_TYPE_PNG);
  const PixelSize sides[] = {{96, 96}, {kThumbnailNormal, kThumbnailNormal}, {kThumbnailLarge, kThumbnailLarge}};
  std::vector<std::vector<uint8_t>> pngs;
  ASSERT_TRUE(MakeFramedThumbnails(tile, sides, pngs));
  ASSERT_EQ(pngs.size(), 3u);
  // The width is the longer side, so it fills the request and the height is half the inner width
  // plus two: 94 / 2 + 2 = 49, 126 / 2 + 2 = 65, 254 / 2 + 2 = 129.
  const PixelSize expected[] = {{96, 49}, {128, 65}, {256, 129}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sides[i].width);
    const wxImage image = Decoded(pngs[i]);
    EXPECT_EQ(image.GetWidth(), expected[i].width);
    EXPECT_EQ(image.GetHeight(), expected[i].height);
    // Two opposite corners and a point along the top edge all lie on the frame.
    for (const auto& [x, y] : {std::pair{0, 0}, {image.GetWidth() - 1, image.GetHeight() - 1}, {5, 0}}) {
      EXPECT_EQ(image.GetRed(x, y), 0x80);
      EXPECT_EQ(image.GetGreen(x, y), 0x80);
      EXPECT_EQ(image.GetBlue(x, y), 0x80);
    }
    // Just inside the frame's corner. The bound leaves room for scaling, yet the frame's 128 and
    // the blue half's 20 would both fail it.
    EXPECT_GT(image.GetRed(2, 2), 150);  // the picture's red half
  }
  const std::vector<uint8_t> junk{1, 2, 3};
  // Several tiles in one run: one that does not decode gives nothing and
  // leaves the others as they are alone.
  const std::span<const uint8_t> batch[] = {tile, junk, tile};
  std::vector<std::vector<std::vector<uint8_t>>> many;
  ASSERT_TRUE(MakeFramedThumbnails(batch, sides, many));
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[0], pngs);
  // The undecodable tile keeps its place with one empty entry per size, so results still line up
  // with the tiles.
  EXPECT_EQ(many[1], std::vector<std::vector<uint8_t>>(3));
  EXPECT_EQ(many[2], pngs);
  // For a single tile the same bytes are a failure, while the batch above succeeds.
  EXPECT_FALSE(MakeFramedThumbnails(junk, sides, pngs));
}

// A thumbnail written with the file's URI, time and size is one GLib
// takes as valid for it; another time makes it invalid; removal leaves
// nothing.
TEST_F(TileHelper, ThumbnailCacheFilesAreWhatGlibChecks) {
  const std::string cache = dir_.path() + "/cache";
  const char* saved = std::getenv("XDG_CACHE_HOME");
  // Copied at once, because the setenv below may invalidate the pointer; afterwards the pointer
  // only tells whether the variable was set.
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  // The space and the # make the URI need escaping, as %20 and %23.
  const std::string file = Local("a picture #1.png", Encoded(Picture(40, 30), wxBITMAP_TYPE_PNG));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string uri = ThumbnailUri(file);
  EXPECT_EQ(uri, "file://" + dir_.path() + "/a%20picture%20%231.png");
  std::vector<std::vector<uint8_t>> pngs;
  const PixelSize sides[] = {{kThumbnailNormal, kThumbnailNormal}};
  ASSERT_TRUE(MakeFramedThumbnails(Encoded(Picture(40, 30), wxBITMAP_TYPE_JPEG), sides, pngs));
  // Bytes that are no PNG cannot carry the texts, so nothing comes back.
  EXPECT_TRUE(AddThumbnailTexts(std::vector<uint8_t>{1, 2, 3}, uri, 1, 2).empty());

  const std::string info = "XDG_CACHE_HOME='" + cache + "' gio info -a thumbnail::path,thumbnail::is-valid '" + file + "'";
  struct Case {
    int64_t mtime;
    const char* valid;
  } cases[] = {{st.st_mtime, "TRUE"}, {st.st_mtime - 5, "FALSE"}};
  // Both rounds write to the same cache path, so the second also shows that an existing thumbnail
  // is replaced; its time, five seconds off the file's, must make GLib reject it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime);
    ASSERT_TRUE(WriteThumbnail(kThumbnailFolderNormal, uri,
                               AddThumbnailTexts(pngs[0], uri, c.mtime, static_cast<uint64_t>(st.st_size))));
    const std::string path = ThumbnailCachePath(kThumbnailFolderNormal, uri);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(cache + "/thumbnails/normal"));
    struct stat made {};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    // The folders are checked as well as the file: nobody but the user may list or enter them.
    for (const std::string& folder : {cache + "/thumbnails", cache + "/thumbnails/normal"}) {
      ASSERT_EQ(::stat(folder.c_str(), &made), 0);
      EXPECT_EQ(made.st_mode & 0777, 0700u);
    }
    std::string out;
    for (const std::string& l : test::CommandOutputLines(info)) out += l + "\n";
    EXPECT_NE(out.find("thumbnail::path: " + path), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("thumbnail::is-valid: ") + c.valid), std::string::npos) << out;
  }
  for (const std::string& name : test::CommandOutputLines("ls -A '" + cache + "/thumbnails/normal'"))
    EXPECT_EQ(name.find(".norvane-"), std::string::npos) << "a temporary name is left";
  RemoveThumbnails(uri);
  EXPECT_FALSE(std::filesystem::exists(ThumbnailCachePath(kThumbnailFolderNormal, uri)));
  // The environment belongs to the whole test process, so later tests get the earlier value back,
  // or none if there was none.
  if (saved) ::setenv("XDG_CACHE_HOME", savedValue.c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace Norvane
