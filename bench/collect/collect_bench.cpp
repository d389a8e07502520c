// Prints how long collecting a large folder tree takes, and how the search for a free
// name grows when many files of one name arrive in one folder.
//   collect_bench [folders] [files per folder] [same-name files]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fileutil/fileutil.hpp"
#include "send/collect.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 100;
  const int per_folder = argc > 2 ? std::atoi(argv[2]) : 100;
  const int same_name = argc > 3 ? std::atoi(argv[3]) : 1000;

  std::string tmpl = (fs::temp_directory_path() / "tarno-collect-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path top = root / "Tree";
  for (int d = 0; d < folders; ++d) {
    const fs::path dir = top / ("folder" + std::to_string(d / 10)) / ("sub" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < per_folder; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".bin")) << "x";
  }

  tarno::rt::Runtime rt(2, 2);
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    auto r = rt.block_on(tarno::collect_files({top.string()}, rt));
    const double ms = ms_since(t0);
    if (!r.ok()) {
      std::fprintf(stderr, "collect failed: %s\n", r.error().text.c_str());
      return 1;
    }
    std::printf("collect_files: %zu files in %d folders: %.1f ms (%.2f us per file)\n", r->size(), folders, ms,
                ms * 1000 / static_cast<double>(r->size()));
  }

  const fs::path dl = root / "downloads";
  fs::create_directory(dl);
  const auto t0 = Clock::now();
  double last_ms = 0;
  for (int k = 1; k <= same_name; ++k) {
    const auto tk = Clock::now();
    auto r = tarno::fileutil::dest_path(dl, "inbox/report.pdf");
    if (!r.ok()) {
      std::fprintf(stderr, "dest_path failed: %s\n", r.error().text.c_str());
      return 1;
    }
    if (k == same_name) last_ms = ms_since(tk);
  }
  std::printf("dest_path: %d files of one name: %.1f ms in all, the last one %.3f ms\n", same_name, ms_since(t0),
              last_ms);

  fs::remove_all(root);
  return 0;
}
