#include "fileutil/fileutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using tarno::fileutil::dest_path;
using tarno::fileutil::sanitize_component;
using tarno::fileutil::split_rel_path;
using tarno::fileutil::unique_path;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarno-fileutil-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry below `root` (links not followed), as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

struct SanitizeCase {
  std::string in;
  std::string out;
};

TEST(SanitizeComponent, CleansEveryPieceIntoAPlainName) {
  const SanitizeCase cases[] = {
      {"report.pdf", "report.pdf"},
      {"  report.pdf  ", "report.pdf"},
      {"...hidden", "hidden"},
      {"a\tb", "ab"},
      {"a\nb\r\x01\x1f", "ab"},
      {"a\x7f", "a\x7f"},
      {"a\xc2\x80\xc2\x9f", "a\xc2\x80\xc2\x9f"},  // C1 controls are kept
      {"\xe3\x80\x80x\xc2\xa0", "x"},               // Unicode white space is trimmed
      {"C:", "C_"},
      {"<>:\"|?*", "_______"},
      {"dir/sub\\name.txt", "name.txt"},
      // Each trim runs once: these show the single pass.
      {"a. .", "a."},
      {" . .x", ".x"},
      {". .. .", "received_file"},
      {"", "received_file"},
      {"...", "received_file"},
      {"  .  ", "received_file"},
      {"\t", "received_file"},
      // Windows device names, also with an extension, trailing spaces or other case.
      {"con.txt", "_con.txt"},
      {"NUL", "_NUL"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9", "_lpt9"},
      {"com0", "_com0"},
      {"CON .txt", "_CON .txt"},
      {" aux ", "_aux"},
      {"COM\xc2\xb9", "_COM\xc2\xb9"},
      {"lpt\xc2\xb3.txt", "_lpt\xc2\xb3.txt"},
      {"console.txt", "console.txt"},
      {"COM10", "COM10"},
      {"nul2", "nul2"},
      {"COM\xc2\xb4", "COM\xc2\xb4"},
      {"x.con", "x.con"},
      // Ill-formed UTF-8 becomes U+FFFD before anything else.
      {"\xff", "\xef\xbf\xbd"},
      {"a\xc3", "a\xef\xbf\xbd"},
      {"\xed\xa0\x80.txt", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.in), c.out) << "input: " << c.in;
}

struct SplitCase {
  std::string in;
  std::vector<std::string> out;
};

TEST(SplitRelPath, DropsNavigationAndCleansEachPiece) {
  const SplitCase cases[] = {
      {"", {"received_file"}},
      {"/./../\\", {"received_file"}},
      {"a/b/c.txt", {"a", "b", "c.txt"}},
      {"a\\b\\c.txt", {"a", "b", "c.txt"}},
      {"../../x.txt", {"x.txt"}},
      {"a//b", {"a", "b"}},
      {"/a/b/", {"a", "b"}},
      {"C:/Windows/x.dll", {"C_", "Windows", "x.dll"}},
      {". .. ./evil.txt", {"received_file", "evil.txt"}},
      {" .. /x", {"received_file", "x"}},
      {"con/aux.txt", {"_con", "_aux.txt"}},
  };
  for (const auto& c : cases) EXPECT_THAT(split_rel_path(c.in), ElementsAreArray(c.out)) << "input: " << c.in;
}

TEST(DestPath, StaysInsideTheDownloadFolderAndMergesFolders) {
  TempDir dl;
  struct Step {
    std::string rel_path;
    std::string created;
  };
  // One download folder for the whole sequence: later steps meet what earlier ones made.
  const Step steps[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c (1).txt"},
      {"../../x.txt", "x.txt"},
      {"C:/Windows/x.dll", "C_/Windows/x.dll"},
      {". .. ./evil.txt", "received_file/evil.txt"},
      {"", "received_file (1)"},  // the folder received_file takes the plain name
      {"/./..", "received_file (2)"},
  };
  for (const auto& s : steps) {
    auto r = dest_path(dl.path(), s.rel_path);
    ASSERT_TRUE(r.ok()) << s.rel_path << ": " << r.error().text;
    EXPECT_EQ(r->path, dl.path() / s.created);
    EXPECT_TRUE(fs::is_regular_file(dl.path() / s.created));
    EXPECT_EQ(::write(r->fd.get(), "x", 1), 1) << "open for writing";
  }
  EXPECT_EQ(tree(dl.path()).count(".."), 0u);
  EXPECT_EQ(tree(dl.path()).size(), 12u);  // 7 files and a, a/b, C_, C_/Windows, received_file
}

TEST(UniquePath, NumbersCandidatesAndNeverTouchesWhatExists) {
  struct Case {
    std::string name;
    std::vector<std::string> created;
  };
  const Case cases[] = {
      {"a.txt", {"a.txt", "a (1).txt", "a (2).txt"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"}},
      {"README", {"README", "README (1)"}},
      {".hidden", {".hidden", ".hidden (1)"}},
      {".config.json", {".config.json", ".config (1).json"}},
      {"a.", {"a.", "a (1)."}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> got;
    for (size_t i = 0; i < c.created.size(); ++i) {
      auto r = unique_path(dir.path(), c.name);
      ASSERT_TRUE(r.ok()) << r.error().text;
      got.push_back(r->path.filename().string());
      ASSERT_EQ(::write(r->fd.get(), c.name.data(), c.name.size()), static_cast<ssize_t>(c.name.size()));
    }
    EXPECT_THAT(got, ElementsAreArray(c.created));
    // Each file keeps what its own writer put in; none was truncated by a later call.
    for (const auto& name : c.created) EXPECT_EQ(read_file(dir.path() / name), c.name);
  }
}

TEST(UniquePath, FoldersAndLinksCountAsTaken) {
  TempDir dir;
  fs::create_directory(dir.path() / "a.txt");
  fs::create_symlink("missing-target", dir.path() / "d.txt");
  write_file(dir.path() / "target", "keep");
  fs::create_symlink("target", dir.path() / "l.txt");

  EXPECT_EQ(unique_path(dir.path(), "a.txt")->path.filename(), "a (1).txt");
  EXPECT_EQ(unique_path(dir.path(), "d.txt")->path.filename(), "d (1).txt");
  EXPECT_EQ(unique_path(dir.path(), "l.txt")->path.filename(), "l (1).txt");
  EXPECT_FALSE(fs::exists(dir.path() / "missing-target")) << "a dangling link was followed";
  EXPECT_EQ(read_file(dir.path() / "target"), "keep");
}

TEST(UniquePath, OtherFailuresEndTheSearch) {
  TempDir dir;
  write_file(dir.path() / "file", "keep");
  struct Case {
    fs::path folder;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() / "missing", "a.txt", "No such file or directory (os error 2)"},
      {dir.path() / "file", "a.txt", "Not a directory (os error 20)"},
      {dir.path(), std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    auto r = unique_path(c.folder, c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, tarno::ErrorKind::os);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_THAT(tree(dir.path()), ElementsAre("file"));
  EXPECT_EQ(read_file(dir.path() / "file"), "keep");
}

TEST(DestPath, AFileWhereAFolderIsNeededFails) {
  TempDir dl;
  write_file(dl.path() / "x", "keep");
  auto r = dest_path(dl.path(), "x/y.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dl.path() / "x"), "keep");
  EXPECT_THAT(tree(dl.path()), ElementsAre("x"));
}

TEST(DestPath, ExistingLinksInsideNeverLeadOutside) {
  TempDir dl, outside;
  write_file(outside.path() / "secret", "keep");
  fs::create_symlink(outside.path(), dl.path() / "out");
  fs::create_symlink(outside.path() / "secret", dl.path() / "secret");
  fs::create_directory(dl.path() / "real");
  fs::create_symlink(outside.path(), dl.path() / "real" / "deeper");

  for (const char* rel : {"out/f.txt", "out/sub/f.txt", "real/deeper/f.txt"}) {
    auto r = dest_path(dl.path(), rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().kind, tarno::ErrorKind::os);
  }
  // As the last component a link is just a taken name.
  auto r = dest_path(dl.path(), "secret");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->path, dl.path() / "secret (1)");

  EXPECT_THAT(tree(outside.path()), ElementsAre("secret"));
  EXPECT_EQ(read_file(outside.path() / "secret"), "keep");
}

TEST(DestPath, TheDownloadFolderItselfMayBeALink) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "downloads");
  auto r = dest_path(dir.path() / "downloads", "a/b.txt");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->path, dir.path() / "downloads" / "a" / "b.txt");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "real" / "a" / "b.txt"));
}

TEST(DestPath, SimultaneousReceptionsOfOneNameGetDifferentFiles) {
  TempDir dl;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> names(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The folders are created by all of them at once too.
      auto r = dest_path(dl.path(), "shared/dir/a.txt");
      if (!r.ok()) {
        errors[i] = r.error().text;
        return;
      }
      names[i] = r->path.filename().string();
      const std::string mark = std::to_string(i);
      (void)::write(r->fd.get(), mark.data(), mark.size());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::vector<std::string> expected{"a.txt"};
  for (int n = 1; n < kThreads; ++n) expected.push_back("a (" + std::to_string(n) + ").txt");
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
  for (int i = 0; i < kThreads; ++i) {
    if (!names[i].empty()) {
      EXPECT_EQ(read_file(dl.path() / "shared/dir" / names[i]), std::to_string(i));
    }
  }
}

}  // namespace
