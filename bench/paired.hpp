// Our code against an anchor (a reference doing the same work), measured in
// alternation within one run: every pair is run `rounds` times, the rounds
// taking turns anchor, ours, anchor, ours across all pairs, so a change in the
// machine's load falls on both alike. At the end a table gives, per pair, the
// median CPU time per iteration of each side and the ratio ours / anchor of
// each round as its minimum and median. Pin the program to one core
// (`taskset -c N`) for figures worth comparing.
//
// Environment: ORVANTA_BENCH_ROUNDS (default 5), ORVANTA_BENCH_MIN_TIME
// (seconds a run lasts at least, default 0.2). --benchmark_filter selects by
// the run names "<pair>/anchor/r<k>" and "<pair>/ours/r<k>".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::bench {

using Body = std::function<void(benchmark::State&)>;

class Pairs {
 public:
  // Pairs are run in the order they were added.
  void add(std::string name, Body anchor, Body ours) {
    pairs_.push_back({std::move(name), std::move(anchor), std::move(ours)});
  }

  // Registers the rounds, runs them and prints the table; returns main's exit code.
  int run(int argc, char** argv) {
    const int rounds = std::max(1, env_int("ORVANTA_BENCH_ROUNDS", 5));
    const double min_time = env_double("ORVANTA_BENCH_MIN_TIME", 0.2);
    for (int r = 1; r <= rounds; ++r) {
      for (const auto& p : pairs_) {
        for (int side = 0; side < 2; ++side) {
          const std::string name = p.name + (side == 0 ? "/anchor/r" : "/ours/r") + std::to_string(r);
          benchmark::RegisterBenchmark(name.c_str(), side == 0 ? p.anchor : p.ours)
              ->MinTime(min_time)
              ->MeasureProcessCPUTime()
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(pairs_);
    benchmark::Shutdown();
    return 0;
  }

 private:
  struct Pair {
    std::string name;
    Body anchor, ours;
  };

  static int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
  }
  static double env_double(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
  }

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  // Console output as usual, plus the CPU seconds per iteration of every run
  // by pair, side and round.
  class Reporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& run : runs) {
        if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
        const std::string name = run.benchmark_name();
        for (int side = 0; side < 2; ++side) {
          const std::string tag = side == 0 ? "/anchor/r" : "/ours/r";
          const auto at = name.rfind(tag);
          if (at == std::string::npos) continue;
          const int round = std::atoi(name.c_str() + at + tag.size());
          times_[name.substr(0, at)][round][side] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
        }
      }
    }

    void print_ratios(const std::vector<Pair>& pairs) const {
      std::printf("\n%-52s %14s %14s %10s %10s %7s\n", "pair (CPU time per iteration)", "anchor median",
                  "ours median", "ratio min", "ratio med", "rounds");
      for (const auto& p : pairs) {
        const auto it = times_.find(p.name);
        if (it == times_.end()) continue;
        std::vector<double> anchor, ours, ratio;
        for (const auto& [round, t] : it->second) {
          if (t[0] > 0) anchor.push_back(t[0]);
          if (t[1] > 0) ours.push_back(t[1]);
          if (t[0] > 0 && t[1] > 0) ratio.push_back(t[1] / t[0]);
        }
        if (ratio.empty()) continue;
        std::printf("%-52s %14s %14s %9.3fx %9.3fx %7zu\n", p.name.c_str(), format(median(anchor)).c_str(),
                    format(median(ours)).c_str(), *std::min_element(ratio.begin(), ratio.end()), median(ratio),
                    ratio.size());
      }
      std::fflush(stdout);
    }

   private:
    static std::string format(double seconds) {
      char buf[32];
      if (seconds >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
      else if (seconds >= 1e-6)
        std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
      else
        std::snprintf(buf, sizeof buf, "%.1f ns", seconds * 1e9);
      return buf;
    }

    // pair -> round -> {anchor, ours} seconds per iteration
    std::map<std::string, std::map<int, std::array<double, 2>>> times_;
  };

  std::vector<Pair> pairs_;
};

}  // namespace orvanta::bench
