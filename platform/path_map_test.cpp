/*
 * Exercises PathMap in both directions and its file loading. Most tests start from the map that
 * Sample builds; the two reverse tests also feed each result back through ToNative, so the
 * directions must agree. The file tests write a temporary map file, rewrite it with a bad line and
 * check what is left of the map.
 */
#include "platform/path_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace Norvane {
namespace {

// The lower-case e and the mixed-case Server show that keys are folded: the tests ask for E: and
// \\SERVER.
PathMap Sample() {
  PathMap map;
  EXPECT_TRUE(map.SetDrive(u'e', "/run/norvane/drives/E"));
  EXPECT_TRUE(map.SetDrive(u'C', "/home/ann"));
  EXPECT_TRUE(map.SetShare(u"Server", u"Share", "/srv/share"));
  return map;
}

TEST(PathMap, ToNative) {
  PathMap map = Sample();
  struct Case {
    std::u16string_view in;
    const char* out;  // null: refused
  } cases[] = {
      {u"C:\\dir\\file.nrv", "/home/ann/dir/file.nrv"},
      {u"c:\\Dir\\File.NRV", "/home/ann/Dir/File.NRV"},  // names keep their case
      {u"E:\\", "/run/norvane/drives/E"},
      {u"E:", "/run/norvane/drives/E"},
      {u"C:\\dir\\", "/home/ann/dir"},
      {u"\\\\SERVER\\share\\a\\b.nrv", "/srv/share/a/b.nrv"},
      {u"\\\\server\\share", "/srv/share"},
      {u"\\\\server\\other\\a", nullptr},
      {u"\\\\server", nullptr},
      {u"D:\\x", nullptr},
      {u"C:dir", nullptr},
      {u"C:\\..\\etc\\shadow", nullptr},
      {u"C:\\a\\.\\b", nullptr},
      {u"C:\\a\\\\b", nullptr},
      {u"C:\\a/b", nullptr},
      {u"dir\\file", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    auto native = map.ToNative(c.in);
    if (c.out) {
      ASSERT_TRUE(native.has_value()) << std::string(c.in.begin(), c.in.end());
      EXPECT_EQ(c.out, *native);
    } else {
      EXPECT_FALSE(native.has_value()) << std::string(c.in.begin(), c.in.end());
    }
  }
  // Built piece by piece because a string_view made from a literal ends at the first NUL, and the
  // case would shrink to C:\a.
  std::u16string withNul = u"C:\\a";
  withNul += char16_t(0);
  withNul += u"b";
  EXPECT_FALSE(map.ToNative(withNul).has_value());
}

TEST(PathMap, ToWin32DriveIsTheWayBack) {
  PathMap map = Sample();
  ASSERT_TRUE(map.SetDrive(u'F', "/home/ann/usb/"));  // nested in C's folder, with a trailing '/'
  struct Case {
    const char* in;
    std::u16string_view out;  // empty: no drive holds it
  } cases[] = {
      {"/home/ann/dir/file.nrv", u"C:\\dir\\file.nrv"},
      {"/home/ann", u"C:\\"},
      {"/home/ann/usb/x.nrv", u"F:\\x.nrv"},  // the longest folder wins
      {"/run/norvane/drives/E/\xc3\xa9t\xc3\xa9", u"E:\\\u00e9t\u00e9"},
      {"/home/anna/x", u""},                 // only begins like C's folder
      {"/Home/ann/x", u""},                  // compared exactly
      {"/srv/share/x", u""},                 // shares are no drives
      {"relative/x", u""},
  };
  for (const auto& c : cases) {
    auto got = map.ToWin32Drive(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_TRUE(*got == c.out) << c.in;
      // The way back must give the input exactly; this can hold since no mapped input ends in a
      // slash or doubles one.
      EXPECT_EQ(map.ToNative(*got).value_or("?"), c.in) << c.in;
    }
  }
}

TEST(PathMap, ToWin32ShareIsTheWayBackOfAShare) {
  PathMap map = Sample();
  // The trailing slash is not carried into the result: Trimmed drops it before the path is cut.
  ASSERT_TRUE(map.SetShare(u"Server", u"Deep", "/srv/share/deep/"));
  struct Case {
    const char* in;
    std::u16string_view out;  // empty: no share holds it
  } cases[] = {
      {"/srv/share/dir/f.nrv", u"\\\\SERVER\\SHARE\\dir\\f.nrv"},
      {"/srv/share", u"\\\\SERVER\\SHARE"},
      {"/srv/share/deep/x.nrv", u"\\\\SERVER\\DEEP\\x.nrv"},  // the longest folder wins
      {"/srv/shared/x", u""},
      {"/home/ann/x", u""},  // drives are no shares
      {"relative", u""},
  };
  for (const auto& c : cases) {
    auto got = map.ToWin32Share(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_TRUE(*got == c.out) << c.in;
      EXPECT_EQ(map.ToNative(*got).value_or("?"), c.in) << c.in;
    }
  }
}

TEST(PathMap, RefusesBadEntries) {
  PathMap map;
  EXPECT_FALSE(map.SetDrive(u'1', "/x"));
  EXPECT_FALSE(map.SetDrive(u'X', "relative"));
  EXPECT_FALSE(map.SetShare(u"a\\b", u"c", "/x"));
  EXPECT_FALSE(map.SetShare(u"a", u"", "/x"));
  // Stored under X, removed by x: RemoveDrive folds its letter too.
  map.SetDrive(u'X', "/x");
  map.RemoveDrive(u'x');
  EXPECT_FALSE(map.DriveFolder(u'X').has_value());
}

TEST(PathMap, LoadsTheMapFile) {
  char name[] = "/tmp/path-map-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  // The unnamed stream closes at the end of the statement, so the text is in the file before Load
  // opens it. The entries cover stray blanks, a comment line, a comment after an entry and an
  // empty line.
  std::ofstream(name) << "# drives\n  E: = /mnt/e  \n\\\\host\\docs = /srv/docs # a share\n\n";
  PathMap map;
  std::string error;
  ASSERT_TRUE(PathMap::Load(name, map, &error)) << error;
  EXPECT_EQ("/mnt/e/x", map.ToNative(u"e:\\x").value_or(""));
  EXPECT_EQ("/srv/docs/y", map.ToNative(u"\\\\HOST\\Docs\\y").value_or(""));

  // Opening again truncates the file. Its first line is valid, so the check on E below shows that
  // a failed Load keeps nothing, neither from this file nor from the earlier one.
  std::ofstream(name) << "E: = /mnt/e\nnonsense\n";
  EXPECT_FALSE(PathMap::Load(name, map, &error));
  EXPECT_NE(std::string::npos, error.find("line 2"));
  EXPECT_FALSE(map.DriveFolder(u'E').has_value());
  unlink(name);

  // A missing file is no error, unlike a malformed one.
  EXPECT_TRUE(PathMap::Load("/nonexistent/path-map.conf", map));
}

TEST(PathMap, AddsTheMountedDrivesOnTop) {
  char name[] = "/tmp/path-map-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  PathMap map = Sample();
  // E is in the sample map already and must be replaced; F is new.
  std::ofstream(name) << "E: = /run/x/drives/E\nF: = /run/x/drives/F\n";
  ASSERT_TRUE(map.AddFile(name));
  EXPECT_EQ("/run/x/drives/E/a", map.ToNative(u"E:\\a").value_or(""));
  EXPECT_EQ("/run/x/drives/F", map.ToNative(u"F:").value_or(""));
  // A damaged file adds nothing.
  std::ofstream(name) << "G: = /g\nnonsense\n";
  EXPECT_FALSE(map.AddFile(name));
  // G stood before the bad line and must not appear; F, added earlier, must survive.
  EXPECT_FALSE(map.DriveFolder(u'G').has_value());
  EXPECT_TRUE(map.DriveFolder(u'F').has_value());
  unlink(name);
  EXPECT_TRUE(map.AddFile("/nonexistent/drive-map.conf"));
}

}  // namespace
}  // namespace Norvane
