/*
 * Tests the helpers that write owner-only files, create files exclusively, make folders and
 * produce random names. Each test works in a temporary folder of its own and looks at the mode,
 * the content and what else is left in the folder.
 */
#include "utilities/ha/platform/local/host/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local::testing {
namespace {

TEST(Files, PrivateWritesReplaceAtomicallyAndOwnerOnly) {
  TempDir dir;
  const std::string path = dir / "secret.yml";
  mode_t old = ::umask(0);  // the mode must not depend on the umask
  write_private_file(path, "one");
  ::umask(old);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path), "one");

  // A wider existing file, or a link in the file's place, is replaced, not written through.
  const std::string target = dir / "target";
  spit(target, "keep");
  ::chmod(path.c_str(), 0644);
  write_private_file(path, "two");
  // The mode was widened to 0644 just before, so 0600 shows that the new file does not inherit the
  // old one's mode.
  EXPECT_EQ(mode_of(path), 0600u);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  write_private_file(path, "three");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(slurp(path), "three");
  EXPECT_EQ(slurp(target), "keep");

  // No temporary sibling is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file() ? 1 : 0;
  // The two regular files are the target and the replaced path. A leftover temporary file would
  // make three.
  EXPECT_EQ(entries, 2);
  EXPECT_THROW(write_private_file(dir / "no/such/folder/file", "x"), PlatformError);
}

TEST(Files, PrivateFilesAreCreatedExclusively) {
  TempDir dir;
  const std::string path = dir / "join.conf";
  create_private_file(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_THROW(create_private_file(path), PlatformError);
  const std::string link = dir / "link";
  std::filesystem::create_symlink(dir / "elsewhere", link);
  // Opening the dangling link without exclusive creation would create the file it points to, which
  // the next line rules out.
  EXPECT_THROW(create_private_file(link), PlatformError);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(Files, DirectoriesAndRandomNames) {
  TempDir dir;
  make_dirs(dir / "a/b/c/", 0700);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  // The mode applies to the folders made on the way, not just to the last one.
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  make_dirs(dir / "a/b", 0700);  // existing: fine
  spit(dir / "file", "x");
  EXPECT_THROW(make_dirs(dir / "file/sub", 0700), PlatformError);
  EXPECT_TRUE(remove_file_if_exists(dir / "file"));
  EXPECT_FALSE(remove_file_if_exists(dir / "file"));

  std::string a = random_hex(16), b = random_hex(16);
  // Each random byte gives two hex digits, so 16 bytes make 32 characters.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ha::platform::local::testing
