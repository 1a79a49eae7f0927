// Which reparse points the Windows walk takes for links, by the tags
// Windows gives them: run under Wine, whose listings give no tag at all.
#include "platform/reparse_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct Case {
  std::string name;
  DWORD attributes;
  DWORD tag;
  bool link;
};

constexpr DWORD FOLDER = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD REPARSE_FOLDER = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

TEST(NameSurrogate, OnlyLinksAreRefused) {
  const std::vector<Case> cases = {
      {"junction or mount point", REPARSE_FOLDER, IO_REPARSE_TAG_MOUNT_POINT, true},
      {"symbolic link", REPARSE_FOLDER, IO_REPARSE_TAG_SYMLINK, true},
      {"Unix symbolic link", REPARSE_FOLDER, 0xA000001D, true},
      {"tag not given", REPARSE_FOLDER, 0, true},
      {"cloud placeholder", REPARSE_FOLDER, IO_REPARSE_TAG_CLOUD, false},
      {"cloud placeholder, another provider", REPARSE_FOLDER, 0x9000301A, false},
      {"OneDrive", REPARSE_FOLDER, 0x80000021, false},
      {"deduplicated", REPARSE_FOLDER, IO_REPARSE_TAG_DEDUP, false},
      {"plain folder", FOLDER, 0, false},
      {"tag without the reparse attribute", FOLDER, IO_REPARSE_TAG_SYMLINK, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_name_surrogate(c.attributes, c.tag), c.link) << c.name;
  }
}

}  // namespace
}  // namespace platform
