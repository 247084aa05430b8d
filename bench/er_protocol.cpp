// One iteration of the record-linkage protocol between two managers in one
// process: a rule with two exact columns and one similar group (20 MinHash
// bands of 5), on synthetic tables of N records each (half of them shared,
// some with a changed letter). Every step of party A is timed on one thread
// and on all threads; each blinding step is compared with its number of
// P-256 scalar multiplications times OpenSSL's median time per
// multiplication, measured in the same run. The comparison uses CPU time on
// one thread, which other work on the machine does not inflate; the speedup
// of all threads is wall time and needs an otherwise idle machine.
//
//   bench_er_protocol [--records=N]   (default 100000)
//
// The nickname table is read from $TILECRYPT_RESOURCES_DIR (default
// ../resources, right when run from build/).

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "er/RecordLinkageManager.h"

using namespace tilecrypt::er;

namespace {

double now()
{
  return std::chrono::duration<double>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

/// CPU time of the whole process, seconds.
double cpuNow()
{
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

/// OpenSSL's median CPU time of one variable-base P-256 multiplication, in
/// seconds, on the calling thread.
double medianOpenSslMul()
{
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* k = BN_new();
  BN_rand_range(k, EC_GROUP_get0_order(group));
  EC_POINT* p = EC_POINT_new(group);
  EC_POINT_mul(group, p, k, nullptr, nullptr, ctx);
  std::vector<double> t;
  for (int rep = 0; rep < 9; ++rep) {
    const double start = cpuNow();
    for (int i = 0; i < 200; ++i)
      EC_POINT_mul(group, p, nullptr, p, k, ctx);
    t.push_back((cpuNow() - start) / 200);
  }
  EC_POINT_free(p);
  BN_free(k);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string table(int n, int side)
{
  static const char* const first[] = {"james", "mary",  "john",  "patricia",
                                      "robert", "jennifer", "michael",
                                      "linda", "william", "elizabeth"};
  static const char* const last[] = {"smith", "johnson", "williams", "brown",
                                     "jones", "garcia",  "miller",   "davis",
                                     "rodriguez", "martinez"};
  std::mt19937 rng(1000 + side);
  std::ostringstream out;
  for (int i = 0; i < n; ++i) {
    // Records below n / 2 are shared; the others differ per side.
    const int person = i < n / 2 ? i : i + side * n;
    std::string f = first[person % 10], l = last[(person / 10) % 10];
    if (side == 1 && i % 7 == 0)
      f[rng() % f.size()] = 'x';
    out << f << ',' << l << person << ',' << 1930 + person % 80 << ','
        << 10000 + person % 90000 << ",city" << person % 1000 << '\n';
  }
  return out.str();
}

struct StepTime
{
  std::string name;
  size_t multiplications = 0;
  double seconds[2] = {0, 0};
  double cpuSeconds = 0;
};

/// One iteration; records A's step times into steps[threadsIndex].
void iteration(const RecordLinkageConfig& config,
               const RecordLinkageRule& rule,
               const std::string& tableA,
               const std::string& tableB,
               std::vector<StepTime>& steps,
               int which)
{
  RecordLinkageManager a(config), b(config);
  std::istringstream inA(tableA), inB(tableB);
  a.initRecordsFromStream(inA, -1);
  b.initRecordsFromStream(inB, -1);
  a.setCurrentRule(rule);
  b.setCurrentRule(rule);
  size_t k = 0;
  auto timed = [&](const std::string& name, size_t mults,
                   const std::function<void()>& f) {
    const double start = now();
    const double cpuStart = cpuNow();
    f();
    if (steps.size() <= k)
      steps.push_back({name, mults, {0, 0}, 0});
    steps[k].seconds[which] = now() - start;
    if (which == 0)
      steps[k].cpuSeconds = cpuNow() - cpuStart;
    ++k;
  };
  auto points = [](const RecordLinkagePackage& p) {
    return p.getPointToRecords().size();
  };
  for (int part = 0; part < 2; ++part) {
    const bool eq = part == 0;
    RecordLinkagePackage pa(rule), pb(rule);
    timed(eq ? "encryptFieldsForEqualRule" : "encryptFieldsForSimilarRule", 0,
          [&] {
            pa = eq ? a.encryptFieldsForEqualRule()
                    : a.encryptFieldsForSimilarRule();
          });
    // One multiplication per blinded value: a record's value, or each of
    // its bands.
    std::set<int32_t> records;
    for (const auto& e : pa.getPointToRecords())
      records.insert(e.second.begin(), e.second.end());
    steps[k - 1].multiplications =
      records.size() * (eq ? 1 : config.getNumBands());
    pb = eq ? b.encryptFieldsForEqualRule() : b.encryptFieldsForSimilarRule();
    timed("applySecretKeyToRecords", points(pb),
          [&] { a.applySecretKeyToRecords(pb); });
    b.applySecretKeyToRecords(pa);
    timed(eq ? "matchRecordsByEqualRule" : "matchRecordsBySimilarRule", 0,
          [&] {
            if (eq)
              a.matchRecordsByEqualRule(pa, pb);
            else
              a.matchRecordsBySimilarRule(pa, pb);
          });
    if (eq)
      b.matchRecordsByEqualRule(pb, pa);
    else
      b.matchRecordsBySimilarRule(pb, pa);
  }
  const auto counts = a.getNumMatchedRecords(false);
  if (which == 1)
    std::printf("Party A: %d records linked, %d blocked\n", counts.first,
                counts.second);
}

} // namespace

int run(int argc, char** argv);

int main(int argc, char** argv)
{
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_er_protocol: %s\n", e.what());
    return 1;
  }
}

int run(int argc, char** argv)
{
  int n = 100000;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--records=", 10) == 0)
      n = std::atoi(argv[i] + 10);

  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "year", "zip", "city"}, "first");
  config.setNumBandsAndSizeBands(20, 5);
  RecordLinkageRule rule(config);
  rule.setField("year", RL_RULE_EQUAL, 0, 0);
  rule.setField("zip", RL_RULE_EQUAL, 0, 0);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  const std::string tableA = table(n, 0), tableB = table(n, 1);

  const int all = omp_get_num_procs();
  std::vector<StepTime> steps;
  omp_set_num_threads(1);
  const double mul = medianOpenSslMul();
  iteration(config, rule, tableA, tableB, steps, 0);
  omp_set_num_threads(all);
  iteration(config, rule, tableA, tableB, steps, 1);

  std::printf("\n%d records a side; OpenSSL P-256 multiplication, median "
              "CPU time: %.1f us\n\n",
              n, mul * 1e6);
  std::printf("%-30s %9s %10s %10s %10s %8s %9s\n", "step of party A",
              "mults", "1 thr s", "1 thr cpu", "all s", "speedup",
              "vs mults");
  double total[2] = {0, 0};
  for (const StepTime& s : steps) {
    total[0] += s.seconds[0];
    total[1] += s.seconds[1];
    char ratio[32] = "";
    if (s.multiplications > 0)
      std::snprintf(ratio, sizeof(ratio), "%.2f",
                    s.cpuSeconds / (s.multiplications * mul));
    std::printf("%-30s %9zu %10.3f %10.3f %10.3f %8.2f %9s\n",
                s.name.c_str(), s.multiplications, s.seconds[0],
                s.cpuSeconds, s.seconds[1], s.seconds[0] / s.seconds[1],
                ratio);
  }
  std::printf("%-30s %9s %10.3f %10s %10.3f %8.2f\n", "total", "", total[0],
              "", total[1], total[0] / total[1]);
  std::printf("(all = %d threads; target: blinding steps <= 1.5 x their "
              "multiplications, all threads >= 5 x faster)\n",
              all);
  return 0;
}
