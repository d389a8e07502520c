// A disk that fills up in the middle of a file: a small tmpfs in a mount namespace of
// this process's own, so nothing outside the test sees it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "transfer_harness.hpp"

namespace tarno::test {
namespace {

// Set up before main, while the process has a single thread: every thread started later
// (the runtimes' workers and pools) shares the private mount namespace.
const std::optional<fs::path> small_disk = []() -> std::optional<fs::path> {
  if (::unshare(CLONE_NEWNS) != 0) return std::nullopt;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::nullopt;
  const fs::path dir = fs::temp_directory_path() / ("tarno-small-disk-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (::mount("tarno-test", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
    fs::remove(dir, ec);
    return std::nullopt;
  }
  return dir;
}();

class SmallDisk : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!small_disk) return;
    ::umount2(small_disk->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(*small_disk, ec);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new SmallDisk);

TEST(ReceiveDisk, FullDiskFailsTheFileRemovesItAndGoesOn) {
  if (!small_disk) GTEST_SKIP() << "needs root to mount a tmpfs";
  ReceiverEngine receiver(*small_disk, {}, false);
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
  EXPECT_THAT(files_below(*small_disk), ::testing::ElementsAre("small.txt"));
  EXPECT_EQ(read_file(*small_disk / "small.txt"), "still fits");
}

}  // namespace
}  // namespace tarno::test
