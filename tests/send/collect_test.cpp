/*
 * Tests collect_files, which turns chosen paths into a flat list of OutgoingFile entries, each
 * with a rel_path, a real path and a size, together with path_file_name and make_offered_file.
 * Each test builds a tree under a fresh temporary folder through the fixture, runs the collection
 * to completion with block_on, and checks either the list's order and contents or the single error
 * that ends the whole collection. Expected orders are derived from the file system's own listing
 * order rather than assumed. The one test that needs another user's identity skips itself where it
 * cannot get it.
 */
#include "send/collect.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using tarno::OutgoingFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Each test gets its own directory, made in the constructor and removed with everything in it by
// the destructor, plus a runtime that runs the collection.
class Collect : public ::testing::Test {
 protected:
  Collect() {
    // mkdtemp overwrites the trailing X characters in the buffer with a unique suffix and creates
    // the folder, so the template must be a writable std::string passed through data().
    std::string tmpl = (fs::temp_directory_path() / "tarno-collect-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Collect() override {
    std::error_code ec;
    // Owner rights are added back first because a test may change the folder's permission bits,
    // and remove_all needs them to descend. The error_code overloads keep a failing cleanup from
    // throwing out of the destructor.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path make_file(const fs::path& rel, size_t size) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Missing parent folders are created first, and the file holds size bytes of 'x', so tests can
    // tell files with the same name apart by size alone.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  fs::path make_dir(const fs::path& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }

  tarno::Result<std::vector<OutgoingFile>> collect(std::vector<std::string> paths) {
    // block_on drives the collect_files coroutine on rt_ and returns its Result, so each call
    // finishes before the test goes on.
    return rt_.block_on(tarno::collect_files(std::move(paths), rt_));
  }

  // The rel_path and size of every collected file, in list order.
  static std::vector<std::pair<std::string, uint64_t>> summary(const std::vector<OutgoingFile>& files) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& f : files) out.emplace_back(f.rel_path, f.size);
    return out;
  }

  fs::path root_;
  // The runtime the collection runs on; one test posts straight to its blocking pool to change
  // that thread's identity before collecting.
  tarno::rt::Runtime rt_{1, 1};
};

// Names of a folder in the order the file system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // readdir gives the order the file system returns, which need not be alphabetical; the test
  // below derives its expectations from it.
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Worked case: if Album lists as notes.txt, 2020, cover.png, 2019, the walk must give
// Album/notes.txt and Album/cover.png, then 2019/a.jpg, then 2020/b.jpg before 2020/deep/c.jpg.
TEST_F(Collect, FilesOfAFolderFirstThenItsSubfoldersLastListedFirst) {
  make_file("Album/2019/a.jpg", 1);
  make_file("Album/cover.png", 2);
  make_file("Album/2020/b.jpg", 3);
  make_file("Album/2020/deep/c.jpg", 4);
  make_file("Album/notes.txt", 5);

  // The listing order is the file system's; derive what the walk must give from it.
  std::vector<std::string> expected, subfolders;
  for (const auto& n : listing(root_ / "Album")) {
    if (fs::is_directory(root_ / "Album" / n)) subfolders.push_back(n);
    else expected.push_back("Album/" + n);
  }
  ASSERT_THAT(subfolders, ::testing::UnorderedElementsAre("2019", "2020"));
  // Subfolders are expected in reverse listing order, and inside 2020 its own file comes before
  // its subfolder deep.
  for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
    if (*it == "2019") expected.push_back("Album/2019/a.jpg");
    else expected.insert(expected.end(), {"Album/2020/b.jpg", "Album/2020/deep/c.jpg"});
  }

  auto r = collect({(root_ / "Album").string()});
  ASSERT_TRUE(r.ok()) << r.error().text;
  std::vector<std::string> got;
  for (const auto& f : *r) got.push_back(f.rel_path);
  EXPECT_THAT(got, ElementsAreArray(expected));
  for (const auto& f : *r) {
    // rel_path is relative to the chosen folder's parent, so joining root_ and rel_path must give
    // back the real path.
    EXPECT_EQ(f.path, root_ / f.rel_path);
    EXPECT_EQ(f.size, fs::file_size(f.path));
  }
}

// Links met inside a walked folder are left out whatever they point to, including the loop back to
// shared and the dangling one; a chosen link is followed and named after the link, not its target.
TEST_F(Collect, LinksInsideFoldersAreLeftOutChosenLinksAreFollowed) {
  make_file("outside/big.bin", 7);
  make_file("shared/kept.txt", 3);
  fs::create_symlink(root_ / "outside/big.bin", root_ / "shared/file-link");
  fs::create_symlink(root_ / "outside", root_ / "shared/folder-link");
  fs::create_symlink(root_ / "shared", root_ / "shared/loop");
  fs::create_symlink(root_ / "missing", root_ / "shared/dangling");
  fs::create_symlink(root_ / "outside", root_ / "chosen-folder-link");
  fs::create_symlink(root_ / "outside/big.bin", root_ / "chosen-file-link");

  auto r = collect({(root_ / "shared").string(), (root_ / "chosen-folder-link").string(),
                    (root_ / "chosen-file-link").string()});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The chosen folder link's contents take the link's name as their top folder.
  EXPECT_THAT(summary(*r), ElementsAre(std::pair{"shared/kept.txt", 3u}, std::pair{"chosen-folder-link/big.bin", 7u},
                                       std::pair{"chosen-file-link", 7u}));
  EXPECT_EQ(tarno::make_offered_file((*r)[2]).name, "chosen-file-link");
}

// A FIFO would hang the transfer that reads it, a device would never end: only regular
// files are offered, whether met in a folder or chosen (also through a link).
TEST_F(Collect, OnlyRegularFilesAreOffered) {
  make_file("box/kept.txt", 2);
  ASSERT_EQ(::mkfifo((root_ / "box/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "chosen-pipe").c_str(), 0644), 0);
  fs::create_symlink(root_ / "box/pipe", root_ / "pipe-link");
  for (const char* name : {"box/socket", "chosen-socket"}) {
    // Binding a Unix socket to a path creates a socket file there, and closing the descriptor
    // leaves that file in place.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (root_ / name).string();
    // sun_path is a fixed array: the path and its terminating zero must fit, and addr{} supplies
    // that zero.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << name;
    ::close(sock);
  }

  auto r = collect({(root_ / "box").string(), (root_ / "chosen-pipe").string(), (root_ / "pipe-link").string(),
                    (root_ / "chosen-socket").string(), "/dev/null"});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_THAT(summary(*r), ElementsAre(std::pair{"box/kept.txt", 2u}));
}

// The same file chosen twice appears twice, a file chosen alone and inside its folder appears
// under each rel_path, and two files with one name from different folders both stay. Folders with
// no regular files, even one holding a link, add nothing.
TEST_F(Collect, DuplicatesStayAndEmptyFoldersGiveNothing) {
  const fs::path file = make_file("docs/a.txt", 4);
  make_file("other/a.txt", 6);
  make_dir("empty");
  make_dir("hollow/sub/subsub");
  fs::create_symlink(file, root_ / "hollow/sub/link");

  auto r = collect({file.string(), file.string(), (root_ / "docs").string(), (root_ / "other/a.txt").string(),
                    (root_ / "empty").string(), (root_ / "hollow").string()});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_THAT(summary(*r), ElementsAre(std::pair{"a.txt", 4u}, std::pair{"a.txt", 4u}, std::pair{"docs/a.txt", 4u},
                                       std::pair{"a.txt", 6u}));

  // An empty choice is not an error: it gives an empty list.
  auto none = collect({});
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(Collect, NamesThatAreNotUtf8) {
  make_file("\xff.bin", 1);
  make_file("\xfe" "dir/inner.txt", 2);
  make_file("plain/b\xff" "d.txt", 3);

  // The trailing slash on plain/ still gives plain as the top name.
  auto r = collect({(root_ / "\xff.bin").string(), (root_ / "\xfe" "dir").string(), (root_ / "plain/").string()});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // A chosen name that is not valid text becomes file, whether it names a file or the top folder,
  // while a bad byte deeper down is replaced inside the name.
  EXPECT_THAT(summary(*r), ElementsAre(std::pair{"file", 1u}, std::pair{"file/inner.txt", 2u},
                                       std::pair{"plain/b\xef\xbf\xbd" "d.txt", 3u}));
  // The file is still read from its real name; only the texts are replaced.
  EXPECT_EQ((*r)[2].path, root_ / "plain" / "b\xff" "d.txt");
  std::vector<std::string> names;
  for (const auto& f : *r) names.push_back(tarno::make_offered_file(f).name);
  // The third offered name is file although its rel_path keeps the rest of its name, and rel_path
  // itself passes through unchanged.
  EXPECT_THAT(names, ElementsAre("file", "inner.txt", "file"));
  EXPECT_EQ(tarno::make_offered_file((*r)[2]).rel_path, (*r)[2].rel_path);
}

// The result is the last plain component, ignoring trailing slashes and dots; empty input, the
// root, dot, dot-dot and a last component with invalid or incomplete byte sequences all yield
// file.
TEST(PathFileName, FinalPlainComponentOrFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/b.txt", "b.txt"},   {"/home/u/Photos/", "Photos"}, {"/home/u/Photos//.", "Photos"},
      {"rel/x", "x"},               {"x", "x"},                    {"/", "file"},
      {"", "file"},                 {".", "file"},                 {"/home/u/..", "file"},
      {"/home/\xff", "file"},       {"/\xff/ok", "ok"},            {"/a/\xe2\x82", "file"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tarno::path_file_name(in), out) << "path: " << in;
}

TEST_F(Collect, MissingPathsFailTheWholeCollection) {
  make_file("ok.txt", 1);
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  // One path that does not exist, directly or through a dangling link, fails the call even between
  // good paths, and the text carries the system message and its error number.
  for (const char* bad : {"missing", "dangling"}) {
    auto r = collect({(root_ / "ok.txt").string(), (root_ / bad).string(), (root_ / "ok.txt").string()});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, tarno::ErrorKind::os);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  }
}

// Root is not refused by permission bits, so the pool's one thread takes another user's
// identity for itself (credentials are per thread in the kernel; glibc's setresuid would
// change every thread, the raw system call changes only the caller).
TEST_F(Collect, AnUnreadableSubfolderFailsTheWholeCollection) {
  make_file("top/ok.txt", 1);
  make_file("top/a/b/locked/secret.txt", 1);
  // root_ and every folder down to locked are made searchable by others, so only locked itself,
  // owner-only, stops the other user.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const char* d : {"top", "top/a", "top/a/b"}) fs::permissions(root_ / d, fs::perms(0755));
  fs::permissions(root_ / "top/a/b/locked", fs::perms(0700));

  // The identity change is posted to the blocking pool so it applies to the thread that will do
  // the file system work.
  auto dropped = asio::post(rt_.blocking_pool(), asio::use_future([] {
                              return ::syscall(SYS_setresuid, -1, 65534, -1) == 0 && ::geteuid() == 65534;
                            }));
  if (!dropped.get()) GTEST_SKIP() << "cannot take another user's identity here";

  auto r = collect({(root_ / "top").string(), (root_ / "top/ok.txt").string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, tarno::ErrorKind::os);
  EXPECT_EQ(r.error().text, "Permission denied (os error 13)");
}

}  // namespace
