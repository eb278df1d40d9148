// Giving a restore's destination directory back its owner, where the file system refuses it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "engine/restore.hpp"
#include "tests/support/support.hpp"

namespace skarvel::restore {
namespace {

// An immutable directory refuses a new owner even to root; it is made mutable again when the
// test ends, so that the temporary directory can be removed.
class Immutable {
public:
  explicit Immutable(std::string path) : m_path(std::move(path)) {
    const auto exit = process::run({.argv = {"chattr", "+i", m_path}});
    m_set = exit && exit->code == 0;
  }
  ~Immutable() {
    if (m_set) {
      (void)process::run({.argv = {"chattr", "-i", m_path}});
    }
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return m_set; }

private:
  std::string m_path;
  bool m_set = false;
};

TEST(RestoreOwner, AnOwnerThatCannotBePutBackIsReported) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root gives a directory back another owner";
  }
  test::TempDir dir;
  const std::string path = (dir / "target").string();
  ASSERT_EQ(::mkdir(path.c_str(), 0750), 0);
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  const auto destination = check_destination(path, Force::yes);
  ASSERT_TRUE(destination) << destination.error().message();

  // The transfer stamped the snapshot folder's owner onto it; then it became immutable.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  const Immutable immutable(path);
  ASSERT_TRUE(immutable.set()) << "chattr +i " << path;
  const auto kept = keep_attributes(*destination);
  ASSERT_FALSE(kept);
  EXPECT_EQ(
      kept.error().message(),
      fmt::format("could not give {} back its owner 1234:5678: Operation not permitted", path));
}

} // namespace
} // namespace skarvel::restore
