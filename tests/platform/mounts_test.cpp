// The mount table's text: fields, escapes, which file systems hold files.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "case_name.h"
#include "platform/mounts_linux.h"

namespace {

// Each mountinfo line gives its device as the third field in "major:minor" form, its mount point
// as the fifth, and its type as the first field after the lone "-". Of these five lines, two are
// dropped: one has too few fields, and the other has no "-" separator. That leaves 3 mounts, in
// the order they were read.
TEST(MountTable, ReadsPointTypeAndDeviceOfEveryLine) {
  const char* text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
      "40 27 8:17 /data /media/my\\040disk\\011tab\\134 rw - vfat /dev/sdb1 rw\n"
      "not a mount line\n"
      "41 27 0:40 / /broken rw no-separator\n";
  const std::vector<platform::Mount> mounts = platform::parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].point, "/proc");
  EXPECT_EQ(mounts[0].type, "proc");
  // "0:20" becomes makedev(0, 20), so the device compares equal to the st_dev that stat reports
  // for files on that mount.
  EXPECT_EQ(mounts[0].device, makedev(0, 20));
  EXPECT_EQ(mounts[1].point, "/");
  EXPECT_EQ(mounts[1].type, "ext4");
  EXPECT_EQ(mounts[1].device, makedev(254, 0));
  // The point is unescaped: \040 becomes a space, \011 a tab and \134 a backslash. The type field
  // carries no escapes here.
  EXPECT_EQ(mounts[2].point, "/media/my disk\ttab\\");
  EXPECT_EQ(mounts[2].type, "vfat");
}

// field is written as the mount table writes it, and text is what unescape_mount_field must return
// for it.
struct UnescapeCase {
  const char* label;
  const char* field;
  const char* text;
};

// An escape is a backslash followed by exactly three octal digits, such as \040 = 32, a blank.
// "\09x" is kept as it stands because 9 is not an octal digit. "\04" at the end is kept as it
// stands because only two digits follow.
const UnescapeCase kUnescapeCases[] = {
    {"plain", "/mnt/a", "/mnt/a"},
    {"blank", "/a\\040b", "/a b"},
    {"newline", "/a\\012", "/a\n"},
    {"backslash", "/a\\134b", "/a\\b"},
    {"not octal stays", "/a\\09x", "/a\\09x"},
    {"cut short stays", "/a\\04", "/a\\04"},
};

class UnescapeTest : public testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, UndoesTheEscapes) {
  EXPECT_EQ(platform::unescape_mount_field(GetParam().field), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Fields, UnescapeTest, testing::ValuesIn(kUnescapeCases),
                         test_support::case_name<UnescapeCase>);

// tmpfs, overlay and fuse must not be taken for pseudo types: they hold real files.
TEST(MountTable, PseudoTypesHoldNoFiles) {
  for (const char* type : {"proc", "sysfs", "devtmpfs", "devpts", "cgroup2", "tracefs", "nsfs",
                           "autofs", "binfmt_misc", "rpc_pipefs"}) {
    EXPECT_TRUE(platform::is_pseudo_type(type)) << type;
  }
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "vfat", "nfs", "overlay", "fuse"}) {
    EXPECT_FALSE(platform::is_pseudo_type(type)) << type;
  }
}

}  // namespace

namespace {

// Only the points differ between these mounts, and only the points are what MountsBelow is tested
// on.
std::vector<platform::Mount> mounts_at(std::initializer_list<const char*> points) {
  std::vector<platform::Mount> mounts;
  for (const char* point : points) mounts.push_back({0, point, "ext4"});
  return mounts;
}

// Which names below a directory are mount points, level by level: the walk
// asks the system about those alone.
TEST(MountsBelow, FollowsTheMountPointsDownTheirPaths) {
  // "/database" shares the prefix "/data", and "/srv/a b" holds a blank. Both check that names are
  // matched whole, level by level.
  const auto mounts =
      mounts_at({"/", "/data", "/data/photos/old", "/proc", "/srv/a b", "/database"});
  const platform::MountsBelow root = platform::MountsBelow::of_path("/", mounts);
  EXPECT_EQ(root.is_mount_point("data"), true);
  EXPECT_EQ(root.is_mount_point("proc"), true);
  // "srv" is no mount point itself, though "/srv/a b" lies below it, and "dat" is only part of the
  // name "data".
  EXPECT_EQ(root.is_mount_point("srv"), false);
  EXPECT_EQ(root.is_mount_point("dat"), false);

  const platform::MountsBelow data = root.below("data");
  EXPECT_EQ(data.is_mount_point("photos"), false);
  EXPECT_EQ(data.below("photos").is_mount_point("old"), true);
  EXPECT_EQ(data.below("photos").below("old").is_mount_point("x"), false);
  // Going below "database" must not pick up "/data/photos/old".
  EXPECT_EQ(root.below("database").is_mount_point("photos"), false);
  EXPECT_EQ(root.below("srv").is_mount_point("a b"), true);

  // Starting of_path from a deeper directory gives the same answers as getting there through
  // below.
  const platform::MountsBelow srv = platform::MountsBelow::of_path("/srv", mounts);
  EXPECT_EQ(srv.is_mount_point("a b"), true);
  EXPECT_EQ(platform::MountsBelow::of_path("/data/photos", mounts).is_mount_point("old"), true);
  EXPECT_EQ(platform::MountsBelow::of_path("/data/photos/old", mounts).is_mount_point("x"), false);
}

TEST(MountsBelow, WithoutTheMountTableNothingIsKnown) {
  // With no table, is_mount_point answers nullopt, not false, and every level reached through
  // below stays unknown.
  const platform::MountsBelow unknown = platform::MountsBelow::not_known();
  EXPECT_EQ(unknown.is_mount_point("data"), std::nullopt);
  EXPECT_EQ(unknown.below("data").is_mount_point("x"), std::nullopt);
}

}  // namespace
