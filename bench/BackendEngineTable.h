// Benchmarks of a backend's operations against the engine operations
// underneath them, in one run: functions named "Backend<Op>" and
// "Engine<Op>", a table of their medians and ratios at the end.

#ifndef BENCH_BACKENDENGINETABLE_H
#define BENCH_BACKENDENGINETABLE_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ThreadsArg.h"

namespace tilecrypt {
namespace bench {

using BenchFunction = void (*)(benchmark::State&);

class BackendEngineReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const auto& r : runs) {
      if (r.error_occurred)
        continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
        continue;
      results[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printTable(const std::string& title, int threads, const std::vector<std::string>& ops) const
  {
    std::printf("\n%s, %d thread%s; median ms\n| operation | backend | engine | ratio |\n|---|---|---|---|\n",
                title.c_str(), threads, threads == 1 ? "" : "s");
    for (const std::string& op : ops) {
      auto b = results.find("Backend" + op), e = results.find("Engine" + op);
      if (b == results.end() || e == results.end())
        continue;
      std::printf("| %s | %.2f | %.2f | %.3f |\n", op.c_str(), b->second, e->second, b->second / e->second);
    }
  }

private:
  std::map<std::string, double> results;
};

/// Registers Backend<op> and Engine<op> for each pair (backend, engine) of
/// ops, runs them (--threads=T and Google Benchmark flags from argv) and
/// prints the table under title.
inline int runBackendEngineTable(int argc,
                                 char** argv,
                                 const std::string& title,
                                 const std::vector<std::pair<std::string, std::pair<BenchFunction, BenchFunction>>>& ops)
{
  std::vector<char*> args;
  const int threads = applyThreadsArg(argc, argv, args);
  std::vector<std::string> names;
  for (const auto& op : ops) {
    names.push_back(op.first);
    for (const auto& [prefix, fn] :
         {std::make_pair("Backend", op.second.first), std::make_pair("Engine", op.second.second)}) {
      benchmark::RegisterBenchmark((prefix + op.first).c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.3)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  BackendEngineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable(title, threads, names);
  return 0;
}

} // namespace bench
} // namespace tilecrypt

#endif
