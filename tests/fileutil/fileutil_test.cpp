/*
 * Exercises the code that turns a sender's relative path into a file inside a download folder. The
 * pure helpers sanitize_component, split_rel_path and unique_path are checked against tables, and
 * dest_path against real folders. Most reception tests go through receive_file, which keeps the
 * order the code needs: dest_path hands back a pending file with an open descriptor, the content
 * is written to that descriptor, and only place() gives the file a final name. Each test works in
 * its own TempDir, and tree() lists what is on disk so a test can prove that nothing extra, such
 * as a leftover temporary, remains.
 */
#include "fileutil/fileutil.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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
using tarno::fileutil::PendingFile;
using tarno::fileutil::sanitize_component;
using tarno::fileutil::Staging;
using tarno::fileutil::split_rel_path;
using tarno::fileutil::unique_path;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Owns a fresh folder for one test and deletes it, with everything inside, when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarno-fileutil-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself and creates the folder, so tests
    // running at the same time each get a different one.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// once this returns.
void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// A file that cannot be opened reads as an empty string rather than failing the test here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry below `root` (links not followed), as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
  // A sorted set, so ElementsAre on the result checks names in byte order: "a (1).txt" comes
  // before "a.txt" because a space sorts before a full stop. Folders count as entries too.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// What a reception does with one file: create it pending, write it, give it its name.
tarno::Result<fs::path> receive_file(const fs::path& dl, const std::string& rel_path, const std::string& content,
                                     Staging::Kind kind = Staging::Kind::unnamed) {
  // A Staging of its own, so each call stands for a separate reception.
  Staging staging(kind);
  auto pending = dest_path(dl, rel_path, staging);
  if (!pending) return pending.error();
  // A write that returns anything but the full size is turned into an error from errno.
  if (::write(pending->fd(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    return tarno::Error::from_errno();
  // Returns the path the file finally took, which carries a number if the name was taken
  // meanwhile.
  return pending->place();
}

// Tests whose result may depend on the staging kind loop over both, and kind_name labels each pass
// in the SCOPED_TRACE output.
const Staging::Kind kBothKinds[] = {Staging::Kind::unnamed, Staging::Kind::named};
const char* kind_name(Staging::Kind k) { return k == Staging::Kind::unnamed ? "unnamed" : "named"; }

struct SanitizeCase {
  std::string in;
  std::string out;
};

// Each input must map to exactly this output. The table fixes that only the piece after the last
// slash or backslash survives, that a device name counts only before the first full stop
// ("con.txt" but not "x.con") and with nothing but spaces after it ("COM10" and "console.txt"
// stay), that a result that is empty or only full stops becomes "received_file", and that "a. ."
// ends as "a." rather than "a".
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
  // Streams the input with each failure, so the failing case can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.in), c.out) << "input: " << c.in;
}

struct SplitCase {
  std::string in;
  std::vector<std::string> out;
};

// Both slash and backslash split; empty pieces and exact "." or ".." pieces are dropped, and what
// remains is sanitized piece by piece. A piece such as ". .. ." is not navigation, so it is kept
// and sanitizes to "received_file"; a path with no pieces left gives the single name
// "received_file".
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

// Worked through: the second step splits to the same a, b and c.txt as the first, so it meets that
// file and gets "c (1).txt"; the empty path wants "received_file", which the fifth step made a
// folder, so it gets "received_file (1)".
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
    auto r = receive_file(dl.path(), s.rel_path, "x");
    ASSERT_TRUE(r.ok()) << s.rel_path << ": " << r.error().text;
    EXPECT_EQ(*r, dl.path() / s.created);
    EXPECT_EQ(read_file(dl.path() / s.created), "x");
  }
  EXPECT_EQ(tree(dl.path()).count(".."), 0u);
  EXPECT_EQ(tree(dl.path()).size(), 12u);  // 7 files and a, a/b, C_, C_/Windows, received_file
}

// The name is taken only once the file is complete: until then nothing has it, and a
// file dropped unplaced leaves nothing behind.
TEST(DestPath, AFileHasItsNameOnlyOncePlaced) {
  for (const Staging::Kind kind : kBothKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempDir dl;
    Staging staging(kind);
    // kept is written but not yet placed; file_name() is the name it will ask for.
    auto kept = dest_path(dl.path(), "d/a.txt", staging);
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    EXPECT_EQ(kept->file_name(), "a.txt");
    // Only the named kind has a temporary name on disk while the file is pending.
    EXPECT_EQ(kept->temp_name().empty(), kind == Staging::Kind::unnamed);
    ASSERT_EQ(::write(kept->fd(), "kept", 4), 4);
    {
      // dropped leaves scope without place(), and the check below needs its file to be gone.
      auto dropped = dest_path(dl.path(), "d/b.txt", staging);
      ASSERT_TRUE(dropped.ok()) << dropped.error().text;
      ASSERT_EQ(::write(dropped->fd(), "dropped", 7), 7);
    }
    // Nothing under a final name yet; a named temporary is hidden and recognisable.
    for (const auto& entry : tree(dl.path() / "d")) {
      // With the unnamed kind any entry at all fails here; with the named kind the only entry
      // allowed is kept's temporary, so dropped's has been removed.
      EXPECT_EQ(kind, Staging::Kind::named) << entry;
      EXPECT_EQ(entry, kept->temp_name());
    }
    // Meanwhile someone else takes the name: it is never replaced.
    write_file(dl.path() / "d/a.txt", "theirs");
    auto placed = kept->place();
    ASSERT_TRUE(placed.ok()) << placed.error().text;
    EXPECT_EQ(*placed, dl.path() / "d/a (1).txt");
    EXPECT_THAT(tree(dl.path() / "d"), ElementsAre("a (1).txt", "a.txt"));
    EXPECT_EQ(read_file(dl.path() / "d/a.txt"), "theirs");
    EXPECT_EQ(read_file(dl.path() / "d/a (1).txt"), "kept");
  }
}

// unique_path calls the given function with each candidate in turn: 0 ends the search with that
// name and EEXIST moves on. The number goes before the last extension, so "archive.tar.gz" becomes
// "archive.tar (1).gz", while ".hidden", whose only full stop leads it, is numbered at its end.
TEST(UniquePath, NumbersCandidatesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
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
    // Every candidate but the last is already taken, so the search must try them all and settle on
    // the last.
    std::set<std::string> taken(c.candidates.begin(), c.candidates.end() - 1);
    std::vector<std::string> tried;
    auto r = unique_path(c.name, [&](const std::string& name) {
      tried.push_back(name);
      // insert succeeds only for a free name, and it also marks that name taken for any later try.
      return taken.insert(name).second ? 0 : EEXIST;
    });
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, c.candidates.back());
    EXPECT_THAT(tried, ElementsAreArray(c.candidates));
  }
}

TEST(UniquePath, ReceivedFilesNeverReplaceEachOther) {
  for (const Staging::Kind kind : kBothKinds) {
    // Two names, to cover numbering before an inner extension as well.
    for (const std::string name : {"a.txt", "archive.tar.gz"}) {
      SCOPED_TRACE(kind_name(kind));
      TempDir dir;
      std::vector<std::string> got;
      for (int i = 0; i < 3; ++i) {
        // Each reception writes content of its own, so the files can be told apart afterwards.
        auto r = receive_file(dir.path(), name, name + std::to_string(i), kind);
        ASSERT_TRUE(r.ok()) << r.error().text;
        got.push_back(r->filename().string());
      }
      // Each file keeps what its own writer put in.
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], name);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(dir.path() / got[i]), name + std::to_string(i));
      // Three entries and no more: no temporary is left behind.
      EXPECT_EQ(tree(dir.path()).size(), 3u);
    }
  }
}

TEST(UniquePath, FoldersAndLinksCountAsTaken) {
  for (const Staging::Kind kind : kBothKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempDir dir;
    // A folder, a dangling link and a link to a file each occupy their name.
    fs::create_directory(dir.path() / "a.txt");
    fs::create_symlink("missing-target", dir.path() / "d.txt");
    write_file(dir.path() / "target", "keep");
    fs::create_symlink("target", dir.path() / "l.txt");

    EXPECT_EQ(receive_file(dir.path(), "a.txt", "", kind)->filename(), "a (1).txt");
    EXPECT_EQ(receive_file(dir.path(), "d.txt", "", kind)->filename(), "d (1).txt");
    EXPECT_EQ(receive_file(dir.path(), "l.txt", "", kind)->filename(), "l (1).txt");
    // Had the name check followed the dangling link, creating d.txt would have made this target.
    EXPECT_FALSE(fs::exists(dir.path() / "missing-target")) << "a dangling link was followed";
    // The live link's target keeps its content, so nothing was written through the link.
    EXPECT_EQ(read_file(dir.path() / "target"), "keep");
  }
}

TEST(UniquePath, OtherFailuresEndTheSearch) {
  TempDir dir;
  write_file(dir.path() / "file", "keep");
  struct Case {
    fs::path folder;
    std::string name;
    std::string error;
  };
  // A missing folder, a file used as a folder and a 300-byte name each fail with the operating
  // system's error, written as its message followed by the error number.
  const Case cases[] = {
      {dir.path() / "missing", "a.txt", "No such file or directory (os error 2)"},
      {dir.path() / "file", "a.txt", "Not a directory (os error 20)"},
      {dir.path(), std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    auto r = dest_path(c.folder, c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, tarno::ErrorKind::os);
    EXPECT_EQ(r.error().text, c.error);
  }
  std::vector<std::string> tried;
  auto denied = unique_path("a.txt", [&](const std::string& name) {
    tried.push_back(name);
    // EEXIST for the first two candidates, then EACCES: the third candidate ends the search with
    // that error instead of moving on to a fourth.
    return tried.size() < 3 ? EEXIST : EACCES;
  });
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().text, "Permission denied (os error 13)");
  EXPECT_THAT(tried, ElementsAre("a.txt", "a (1).txt", "a (2).txt"));
  // The failed dest_path calls left nothing in the folder.
  EXPECT_THAT(tree(dir.path()), ElementsAre("file"));
  EXPECT_EQ(read_file(dir.path() / "file"), "keep");
}

// Temporaries that a crashed reception left are removed by the next reception into that
// folder; one that a running reception (of this program or another) still writes, which
// holds it locked, and anything that only looks similar stay.
TEST(DestPath, LeftoversOfCrashedReceptionsAreRemovedLater) {
  // Leftovers are named ".tarno-", sixteen lowercase hexadecimal digits and ".part"; the three
  // other names differ in length, letter case or the leading full stop, and must survive.
  TempDir dl;
  const std::string leftover = ".tarno-0123456789abcdef.part";
  const std::string in_use = ".tarno-fedcba9876543210.part";
  write_file(dl.path() / leftover, "cut short");
  write_file(dl.path() / in_use, "still being written");
  for (const char* other : {".tarno-0123.part", ".tarno-0123456789ABCDEF.part", "tarno-0123456789abcdef.part"})
    write_file(dl.path() / other, "not ours");
  // An exclusive flock marks in_use as a file another reception is still writing, and the cleanup
  // must leave it.
  const int holder = ::open((dl.path() / in_use).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // A reception of another Staging that is still going on here.
  Staging other(Staging::Kind::named);
  auto running = dest_path(dl.path(), "running.bin", other);
  ASSERT_TRUE(running.ok());

  // This reception's first visit to the folder removes only the unlocked leftover.
  auto r = receive_file(dl.path(), "new.txt", "new");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_THAT(tree(dl.path()),
              ::testing::UnorderedElementsAre(".tarno-0123.part", ".tarno-0123456789ABCDEF.part", in_use,
                                              running->temp_name(), "new.txt", "tarno-0123456789abcdef.part"));
  ::close(holder);
  EXPECT_TRUE(running->place().ok());
  // Unlocked now, and found by the next reception's first visit.
  ASSERT_TRUE(receive_file(dl.path(), "newer.txt", "newer").ok());
  EXPECT_EQ(tree(dl.path()).count(in_use), 0u);
  // The file placed from the other Staging keeps its name through the second cleanup.
  EXPECT_EQ(tree(dl.path()).count("running.bin"), 1u);
}

TEST(DestPath, AFileWhereAFolderIsNeededFails) {
  TempDir dl;
  write_file(dl.path() / "x", "keep");
  // x is a file, so dest_path cannot use it as a folder: it fails with ENOTDIR, leaves x as it was
  // and creates nothing else.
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

  // Links inside the download folder that point outside fail when a path goes through them,
  // whether as the first folder or a deeper one.
  for (const char* rel : {"out/f.txt", "out/sub/f.txt", "real/deeper/f.txt"}) {
    auto r = dest_path(dl.path(), rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().kind, tarno::ErrorKind::os);
  }
  // As the last component a link is just a taken name.
  auto r = receive_file(dl.path(), "secret", "mine");
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The link named secret counts as taken, so the file is created beside it as "secret (1)" and
  // nothing is written through it.
  EXPECT_EQ(*r, dl.path() / "secret (1)");

  // The outside folder keeps its single file with its content.
  EXPECT_THAT(tree(outside.path()), ElementsAre("secret"));
  EXPECT_EQ(read_file(outside.path() / "secret"), "keep");
}

TEST(DestPath, TheDownloadFolderItselfMayBeALink) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "downloads");
  // The returned path keeps the link's name, while the bytes land in the real folder.
  auto r = receive_file(dir.path() / "downloads", "a/b.txt", "b");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, dir.path() / "downloads" / "a" / "b.txt");
  EXPECT_EQ(read_file(dir.path() / "real" / "a" / "b.txt"), "b");
}

TEST(DestPath, SimultaneousReceptionsOfOneNameGetDifferentFiles) {
  for (const Staging::Kind kind : kBothKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempDir dl;
    constexpr int kThreads = 8;
    // Each thread arrives and waits, so none starts before all eight are ready and the receptions
    // overlap as much as possible.
    std::latch start(kThreads);
    std::vector<std::string> names(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The folders are created by all of them at once too.
        auto r = receive_file(dl.path(), "shared/dir/a.txt", std::to_string(i), kind);
        if (!r.ok()) {
          errors[i] = r.error().text;
          return;
        }
        names[i] = r->filename().string();
      });
    }
    for (auto& t : threads) t.join();
    // Any failure shows here with its text; a thread that failed also leaves its name empty.
    for (const auto& e : errors) EXPECT_EQ(e, "");
    std::vector<std::string> expected{"a.txt"};
    // The expected names are "a.txt" and "a (1).txt" through "a (7).txt", in any order between
    // threads.
    for (int n = 1; n < kThreads; ++n) expected.push_back("a (" + std::to_string(n) + ").txt");
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
    for (int i = 0; i < kThreads; ++i) {
      // Skipped for a failed thread, whose empty name would point at the folder itself.
      if (!names[i].empty()) {
        EXPECT_EQ(read_file(dl.path() / "shared/dir" / names[i]), std::to_string(i));
      }
    }
    // Exactly eight entries: one file per thread and no temporaries.
    EXPECT_EQ(tree(dl.path() / "shared/dir").size(), static_cast<size_t>(kThreads));
  }
}

}  // namespace
