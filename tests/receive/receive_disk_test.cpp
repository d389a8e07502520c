// Download folders that refuse what arrives: a disk that fills up in the middle of a file
// and a read-only one, each a small tmpfs in a mount namespace of this process's own, so
// nothing outside the test sees them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "transfer_harness.hpp"

namespace tarno::test {
namespace {

using Failed = std::pair<std::string, std::string>;

struct Disks {
  fs::path small;      // 1 MiB
  fs::path read_only;  // empty and mounted read-only
};

std::optional<fs::path> mount_tmpfs(const std::string& name, unsigned long flags, const char* options) {
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (::mount("tarno-test", dir.c_str(), "tmpfs", flags, options) != 0) {
    fs::remove(dir, ec);
    return std::nullopt;
  }
  return dir;
}

// Set up before main, while the process has a single thread: every thread started later
// (the runtimes' workers and pools) shares the private mount namespace.
const std::optional<Disks> disks = []() -> std::optional<Disks> {
  if (::unshare(CLONE_NEWNS) != 0) return std::nullopt;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::nullopt;
  auto small = mount_tmpfs("tarno-small-disk", 0, "size=1m");
  auto read_only = mount_tmpfs("tarno-read-only-disk", MS_RDONLY, "size=1m");
  if (!small || !read_only) return std::nullopt;
  return Disks{*small, *read_only};
}();

class MountedDisks : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!disks) return;
    for (const fs::path& p : {disks->small, disks->read_only}) {
      ::umount2(p.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new MountedDisks);

TEST(ReceiveDisk, FullDiskFailsTheFileRemovesItAndGoesOn) {
  if (!disks) GTEST_SKIP() << "needs root to mount a tmpfs";
  ReceiverEngine receiver(disks->small, {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  const std::string big = pattern_bytes(3 << 20);
  auto acks = sender.transfer({HandSender::good("big.bin", big), HandSender::good("small.txt", "still fits")});
  ASSERT_TRUE(acks) << acks.error().text;
  sender.drop();
  ASSERT_EQ(acks->size(), 2u);
  EXPECT_EQ((*acks)[0].error, "couldn't write to disk");
  EXPECT_TRUE((*acks)[1].ok) << (*acks)[1].error.value_or("");
  // Every byte was still read and announced.
  auto progress = receiver.shell->named("transfer-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.at(progress.size() - 2).payload.find("\"bytes\":" + std::to_string(big.size())), std::string::npos);

  auto outcome = reception.get();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_THAT(files_below(disks->small), ::testing::ElementsAre("small.txt"));
  EXPECT_EQ(read_file(disks->small / "small.txt"), "still fits");
  fs::remove(disks->small / "small.txt");
}

// The real sender and receiver: both pages learn which files were not stored and why,
// and both transfers still end as done.
TEST(ReceiveDisk, FilesTheDiskRefusesAreToldOnBothSides) {
  if (!disks) GTEST_SKIP() << "needs root to mount a tmpfs";
  struct Case {
    const char* what;
    fs::path download_dir;
    std::vector<Failed> failed;
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"disk full", disks->small, {{"set/big.bin", "couldn't write to disk"}}, {"set/small.txt"}},
      {"read-only folder",
       disks->read_only,
       {{"set/big.bin", "couldn't create file on this device"}, {"set/small.txt", "couldn't create file on this device"}},
       {}},
  };
  TempDir src;
  write_file(src / "set/big.bin", pattern_bytes(3 << 20, 4));
  write_file(src / "set/small.txt", "still fits");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverEngine receiver(c.download_dir);
    SenderEngine sender;
    sender.send("out-disk", receiver.addr, {(src / "set").string()});
    auto outcome = sender.outcome("out-disk");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->name, "transfer-done") << outcome->payload;
    const std::string in_id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
    ASSERT_TRUE(receiver.shell->wait_for_any({"transfer-done"}, quoted(in_id)));
    EXPECT_THAT(failed_files(sender.shell->events(), "out-disk"), ::testing::UnorderedElementsAreArray(c.failed));
    EXPECT_THAT(failed_files(receiver.shell->events(), in_id), ::testing::UnorderedElementsAreArray(c.failed));
    EXPECT_THAT(receiver.shell->named("transfer-error"), ::testing::IsEmpty());
    EXPECT_EQ(files_below(c.download_dir), c.stored);
    std::error_code ec;
    fs::remove_all(c.download_dir / "set", ec);
  }
}

}  // namespace
}  // namespace tarno::test
