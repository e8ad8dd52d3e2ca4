// Lines per second through the framework's main log (echo off) against
// spdlog's basic file sink writing the same lines with the same stamp: both
// write "HH:MM:SS<TAB>text<CR><LF>" in UTC. Each is measured alone, and
// BM_LogRatio alternates batches of lines between the two inside each
// iteration, so both see the same machine state, and reports both rates and
// their ratio (goal: the main log at least 0.5 of spdlog).
//
// Argument 0 writes a fixed text; argument 1 formats one (printf-style for
// the log, fmt-style for spdlog). Files start afresh every million lines so a
// long run does not fill the disk.
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "strova/log.h"
#include "strova_root.h"

namespace {

constexpr int kBatch = 1000;
constexpr int64_t kLinesPerFile = 1'000'000;
constexpr std::string_view kText = "request 12345 from 10.0.0.1 took 42 ms, status ok";

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "log-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The main log of a root on the real clock, in its own folder.
class FrameworkSide {
 public:
  FrameworkSide() : root_(plat::MakeRealClockSource()) {
    ILogFactory *logs = root_.GetLogFactory();
    if (!logs || folder_.path().empty()) return;
    logs->SetLogFolder(folder_.path().c_str());
    log_ = logs->GetMainLog();
    if (log_) log_->SetEcho(false);
  }
  bool ok() const { return log_ != nullptr; }
  void Restart() { log_->Clear(); }
  void Write(int format, int i) {
    if (format == 0) {
      log_->Write(kText.data());
    } else {
      log_->WriteFormat("request %d from %s took %d ms, status %s", i, "10.0.0.1", 42, "ok");
    }
  }

 private:
  TempFolder folder_;
  CStrovaRoot root_;
  IEasyLog *log_ = nullptr;
};

// A spdlog logger with a basic file sink and the same line shape.
class SpdlogSide {
 public:
  SpdlogSide() { Restart(); }
  bool ok() const { return logger_ != nullptr; }
  void Restart() {
    logger_.reset();  // closes the file before it is truncated
    if (folder_.path().empty()) return;
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder_.path() + "/spdlog.txt",
                                                                    /*truncate=*/true);
    logger_ = std::make_shared<spdlog::logger>("bench", std::move(sink));
    logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%T\t%v", spdlog::pattern_time_type::utc, "\r\n"));
  }
  void Write(int format, int i) {
    if (format == 0) {
      logger_->info(kText);
    } else {
      logger_->info("request {} from {} took {} ms, status {}", i, "10.0.0.1", 42, "ok");
    }
  }

 private:
  TempFolder folder_;
  std::shared_ptr<spdlog::logger> logger_;
};

template <class Side>
void BM_Lines(benchmark::State &state) {
  Side side;
  if (!side.ok()) {
    state.SkipWithError("the log did not open");
    return;
  }
  const int format = static_cast<int>(state.range(0));
  int64_t lines = 0;
  for (auto _ : state) {
    side.Write(format, static_cast<int>(lines));
    if (++lines % kLinesPerFile == 0) {
      state.PauseTiming();
      side.Restart();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Lines, FrameworkSide)->ArgName("format")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Lines, SpdlogSide)->ArgName("format")->Arg(0)->Arg(1);

void BM_LogRatio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  FrameworkSide framework;
  SpdlogSide spdlog_side;
  if (!framework.ok() || !spdlog_side.ok()) {
    state.SkipWithError("a log did not open");
    return;
  }
  const int format = static_cast<int>(state.range(0));
  Clock::duration framework_time{}, spdlog_time{};
  int64_t lines = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) framework.Write(format, i);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) spdlog_side.Write(format, i);
    const auto t2 = Clock::now();
    framework_time += t1 - t0;
    spdlog_time += t2 - t1;
    if ((lines += kBatch) % kLinesPerFile == 0) {
      framework.Restart();
      spdlog_side.Restart();
    }
  }
  const double total = static_cast<double>(state.iterations()) * kBatch;
  const double framework_s = std::chrono::duration<double>(framework_time).count();
  const double spdlog_s = std::chrono::duration<double>(spdlog_time).count();
  state.counters["main_log_lines_per_s"] = total / framework_s;
  state.counters["spdlog_lines_per_s"] = total / spdlog_s;
  state.counters["ratio"] = spdlog_s / framework_s;  // rate of the main log / spdlog
}
BENCHMARK(BM_LogRatio)->ArgName("format")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
