// Logs 200,000 lines at once from one thread and prints what a caller pays per line, and how many
// lines the writer kept and dropped. The caller must never wait for the disk.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/log.h"

namespace {

constexpr int kLines = 200000;

}  // namespace

int main() {
  namespace log = vobrent::log;
  using Clock = std::chrono::steady_clock;

  char tmpl[] = "/tmp/vobrent-bench-log-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = made;
  // Logs at the info level into the temporary folder, so every line of the loop passes the filter;
  // parse_filter's result is used without a check.
  if (!log::install(log::Options{dir, *log::parse_filter("info"), {}, log::QUEUE_CAPACITY})) {
    std::fprintf(stderr, "cannot open the log file in %s\n", dir.c_str());
    return 1;
  }

  std::vector<double> ns(kLines);
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    // Each call is timed on its own, so ns holds what the caller pays per line and not the
    // writer's disk time.
    const auto t0 = Clock::now();
    log::info(log::TRANSPORT, "收到上传 {}：文件 {}，大小 {} 字节", i, "报告-2025.pdf", 1048576);
    ns[i] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Taken before the flush, so it shows what the writer kept up with while the loop ran.
  const auto before_flush = log::stats();
  const auto flush_start = Clock::now();
  log::flush();
  const double flush_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - flush_start).count();
  const auto after = log::stats();

  double sum = 0;
  for (const double v : ns)
    sum += v;
  std::sort(ns.begin(), ns.end());
  // Indexes the sorted times at p × (kLines − 1), rounded down: p = 0.99 gives 197999.01, so index
  // 197999.
  const auto pct = [&](double p) { return ns[static_cast<size_t>(p * (kLines - 1))]; };

  // Counts every file the logger left in the folder, whatever its name.
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    bytes += e.file_size();

  std::printf("lines logged:          %d in %.1f ms\n", kLines, total_ms);
  std::printf("per line (caller):     mean %.0f ns, p50 %.0f ns, p99 %.0f ns, max %.0f ns\n",
              sum / kLines, pct(0.50), pct(0.99), ns.back());
  std::printf("written when done:     %llu (dropped %llu)\n", before_flush.written,
              before_flush.dropped);
  std::printf("after flush:           accepted %llu, written %llu, dropped %llu (%.1f ms)\n",
              after.accepted, after.written, after.dropped, flush_ms);
  std::printf("file bytes:            %ju\n", bytes);

  // Deletes the folder with the log files in it.
  std::filesystem::remove_all(dir);
  return 0;
}
