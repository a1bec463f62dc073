// What one history append costs its caller (a receiver or a send task): each append rewrites
// history.json (200 records) beside the old one, and the disk flush is left to the thread
// "history-writer". Two patterns: appends back to back (the flushed copy of the last flushed
// version stays while they run), and appends spaced out, each after the previous one has been
// flushed (every append starts from a flushed file and keeps it as the flushed copy). Prints
// per-append times on the folder's file system (/var/tmp: on disk, not in memory) and, as the
// baseline measured in the same run, a plain write of the same bytes to a new file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "history/history.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace history = vobrent::history;

constexpr int kBurst = 2000;
constexpr int kSpaced = 300;

history::HistoryRecord record(int i) {
  return {1'700'000'000u + static_cast<std::uint64_t>(i),
          i % 2 ? "send" : "recv",
          "5d41402abc4b2a76b9719d911017c592",
          "报告-" + std::to_string(i) + ".pdf",
          1048576u + static_cast<std::uint64_t>(i),
          "success",
          "0123456789abcdef",
          false};
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
  double p50, p90, max;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10], us.back()};
}

void print(const char* what, const Figures& f, double baseline) {
  std::printf("%-34s p50 %7.1f us (%.2fx a plain write)  p90 %7.1f us  max %8.1f us\n", what, f.p50,
              f.p50 / baseline, f.p90, f.max);
}

// The baseline: the same bytes written to a new file beside it (create, write, close), the least
// that writing them costs. (Truncating and rewriting the file in place would be no baseline: ext4
// then writes the data out at close, as it does for a rename over a file.)
double plain_write_us(const std::filesystem::path& path, int rounds) {
  const std::string bytes = vobrent::read_whole_file(path).value();
  const std::filesystem::path other = path.parent_path() / "plain";
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    (void)vobrent::write_all(fd, bytes.data(), bytes.size());
    ::close(fd);
    us.push_back(micros(Clock::now() - t0));
    ::unlink(other.c_str());
  }
  return figures(us).p50;
}

}  // namespace

int main() {
  char tmpl[] = "/var/tmp/vobrent-bench-history-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = made;
  const std::filesystem::path file = dir / "history.json";
  history::load_history_from(file);
  for (int i = 0; i < static_cast<int>(history::HISTORY_LIMIT); ++i)
    history::append_history(record(i));
  history::flush_history();

  std::vector<double> burst;
  for (int i = 0; i < kBurst; ++i) {
    const auto t0 = Clock::now();
    history::append_history(record(i));
    burst.push_back(micros(Clock::now() - t0));
  }
  history::flush_history();

  std::vector<double> spaced;
  for (int i = 0; i < kSpaced; ++i) {
    const auto t0 = Clock::now();
    history::append_history(record(i));
    spaced.push_back(micros(Clock::now() - t0));
    history::flush_history();
  }

  const double baseline = plain_write_us(file, kSpaced);
  std::printf("history.json of %ju bytes in %s; plain write p50 %.1f us\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(file)), dir.c_str(), baseline);
  print("appends back to back:", figures(burst), baseline);
  print("appends, each after a flush:", figures(spaced), baseline);
  history::forget_history_for_tests();
  std::filesystem::remove_all(dir);
  return 0;
}
