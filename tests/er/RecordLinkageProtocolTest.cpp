// The two-party record-linkage protocol: packages, the similarity graph, the
// state machine, refused packages, and two real and two plaintext managers
// linking the committed fixture tables (tools/make_rl_fixture.py).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "er/ErTestUtils.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageMockManager.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Directories.h"

using namespace tilecrypt;
using namespace tilecrypt::er;

namespace {

// Five columns with "first" as the title column, 10 bands of size 2. The order of the columns in
// the fixture files follows these names.
RecordLinkageConfig peopleConfig()
{
  RecordLinkageConfig c;
  c.setRecordsFields({"id", "first", "last", "year", "city"}, "first");
  c.setNumBandsAndSizeBands(10, 2);
  return c;
}

// Equal fields take 0 for both numbers; similar fields all take 2 and 3, the same pair the shingle
// tests pass as leading number and window size.
RecordLinkageRule rule(const RecordLinkageConfig& c,
                       const std::vector<std::string>& equal,
                       const std::vector<std::string>& similar)
{
  RecordLinkageRule r(c);
  for (const std::string& f : equal)
    r.setField(f, RL_RULE_EQUAL, 0, 0);
  for (const std::string& f : similar)
    r.setField(f, RL_RULE_SIMILAR, 2, 3);
  return r;
}

using ertest::errorOf;

/// Standard output of f, swallowed.
std::string outputOf(const std::function<void()>& f)
{
  // Standard output is restored on both paths, so a throwing f does not leave std::cout writing
  // into a destroyed stream.
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  try {
    f();
  } catch (...) {
    std::cout.rdbuf(saved);
    throw;
  }
  std::cout.rdbuf(saved);
  return sink.str();
}

/// A package as the peer receives it: saved and loaded.
RecordLinkagePackage sent(const RecordLinkagePackage& p)
{
  // The round trip through save and load checks that each step works on a package exactly as it
  // would arrive over a wire, not on the sender's object.
  std::stringstream bytes;
  p.save(bytes);
  // The package is built with the sender's rule and its map is emptied, so after load everything
  // it holds comes from the bytes.
  RecordLinkagePackage q(p.getRule());
  q.getPointToRecords().clear();
  q.load(bytes);
  return q;
}

// Runs one full iteration in the order the state machine requires: the equal part, then the
// similar part, each as encrypt, apply the key to the peer's package, then match.
void runRule(RecordLinkageManager& a,
             RecordLinkageManager& b,
             const RecordLinkageRule& r)
{
  a.setCurrentRule(r);
  b.setCurrentRule(r);
  using Encrypt = RecordLinkagePackage (RecordLinkageManager::*)();
  using Match = void (RecordLinkageManager::*)(const RecordLinkagePackage&,
                                               const RecordLinkagePackage&);
  const std::pair<Encrypt, Match> parts[] = {
    {&RecordLinkageManager::encryptFieldsForEqualRule,
     &RecordLinkageManager::matchRecordsByEqualRule},
    {&RecordLinkageManager::encryptFieldsForSimilarRule,
     &RecordLinkageManager::matchRecordsBySimilarRule}};
  for (const auto& [encrypt, match] : parts) {
    // pbAtA is b's package as a holds it. After a applies its own key, it carries both parties'
    // keys.
    RecordLinkagePackage pbAtA = sent((b.*encrypt)());
    RecordLinkagePackage paAtB = sent((a.*encrypt)());
    a.applySecretKeyToRecords(pbAtA);
    b.applySecretKeyToRecords(paAtB);
    (a.*match)(sent(paAtB), pbAtA);
    (b.*match)(sent(pbAtA), paAtB);
  }
}

// The plaintext managers exchange packages directly; there is no key step and no save/load round
// trip.
void runMockRule(RecordLinkageMockManager& a,
                 RecordLinkageMockManager& b,
                 const RecordLinkageRule& r)
{
  a.setCurrentRule(r);
  b.setCurrentRule(r);
  RecordLinkageMockPackage pa = a.mockEncryptFieldsForEqualRule();
  RecordLinkageMockPackage pb = b.mockEncryptFieldsForEqualRule();
  a.mockMatchRecordsByEqualRule(pa, pb);
  b.mockMatchRecordsByEqualRule(pb, pa);
  RecordLinkageMockPackage qa = a.mockEncryptFieldsForSimilarRule();
  RecordLinkageMockPackage qb = b.mockEncryptFieldsForSimilarRule();
  a.mockMatchRecordsBySimilarRule(qa, qb);
  b.mockMatchRecordsBySimilarRule(qb, qa);
}

/// The linked pairs of a party by the first column (the id).
std::set<std::pair<std::string, std::string>> linkedIds(
  const RecordLinkageManager& own,
  const RecordLinkageManager& other)
{
  // Record numbers index the shuffled raw records, so each is mapped back to its id column. Only
  // the first partner is read, since each linked record in the results has exactly one.
  std::set<std::pair<std::string, std::string>> res;
  for (const auto& [a, partners] : own.getSimilarityGraph().getResults())
    res.insert({own.getPreprocessor().getRawRecords().at(a)[0],
                other.getPreprocessor().getRawRecords().at(
                  partners.begin()->first)[0]});
  return res;
}

struct Expected
{
  std::set<std::pair<std::string, std::string>> pairs;
  std::pair<int32_t, int32_t> countsA, countsB;
};

Expected readExpected()
{
  std::ifstream in(getTestDataDir() + "/er/rl_expected.txt");
  EXPECT_TRUE(in.good());
  Expected e;
  std::string word, x, y;
  // A "pair" line gives two linked ids. Any other line gives a side ("A" or "B"), its matched
  // count and then its blocked count.
  while (in >> word >> x >> y) {
    if (word == "pair") {
      e.pairs.insert({x, y});
    } else {
      int32_t blocked;
      in >> blocked;
      (x == "A" ? e.countsA : e.countsB) = {std::stoi(y), blocked};
    }
  }
  return e;
}

template <typename Manager>
void loadPeople(Manager& a, Manager& b)
{
  a.initRecordsFromFile(getTestDataDir() + "/er/people_a.csv", -1);
  b.initRecordsFromFile(getTestDataDir() + "/er/people_b.csv", -1);
}

TEST(RecordLinkageProtocolTest, RealAndPlainManagersLinkTheFixturePairs)
{
  const RecordLinkageConfig config = peopleConfig();
  const RecordLinkageRule r = rule(config, {"year"}, {"first", "last"});
  const Expected expected = readExpected();
  ASSERT_FALSE(expected.pairs.empty());

  RecordLinkageManager a(config), b(config);
  loadPeople(a, b);
  runRule(a, b, r);
  EXPECT_EQ(linkedIds(a, b), expected.pairs);
  std::set<std::pair<std::string, std::string>> fromB;
  // b reports pairs as (b id, a id), so they are flipped before comparing with a's list.
  for (const auto& [y, x] : linkedIds(b, a))
    fromB.insert({x, y});
  EXPECT_EQ(fromB, expected.pairs);
  EXPECT_EQ(a.getNumMatchedRecords(false), expected.countsA);
  EXPECT_EQ(b.getNumMatchedRecords(false), expected.countsB);
  std::pair<int32_t, int32_t> reported;
  const std::string report =
    outputOf([&] { reported = a.reportMatchedRecords(false); });
  EXPECT_EQ(reported, expected.countsA);
  // Only the text before the first '=' is compared, because the report ends with a line of '='
  // characters.
  EXPECT_EQ(report.substr(0, report.find('=')),
            std::to_string(expected.countsA.first) + " matching records.\n" +
              std::to_string(expected.countsA.second) + " blocked records.\n");
  // With true, blocked records are added to the first count.
  const auto withBlocked = a.getNumMatchedRecords(true);
  EXPECT_EQ(withBlocked.first,
            expected.countsA.first + expected.countsA.second);

  RecordLinkageMockManager ma(config), mb(config);
  loadPeople(ma, mb);
  runMockRule(ma, mb, r);
  EXPECT_EQ(linkedIds(ma, mb), expected.pairs);
  EXPECT_EQ(ma.getNumMatchedRecords(false), expected.countsA);
  EXPECT_EQ(mb.getNumMatchedRecords(false), expected.countsB);

  // A second rule leaves records matched by the first out of its packages.
  const RecordLinkageRule byCity = rule(config, {"city"}, {});
  // After the first iteration, a new rule restarts the cycle for records not yet matched.
  a.setCurrentRule(byCity);
  const RecordLinkagePackage p = a.encryptFieldsForEqualRule();
  size_t listed = 0;
  for (const auto& entry : p.getPointToRecords())
    for (int32_t rec : entry.second) {
      EXPECT_FALSE(a.getSimilarityGraph().isMatched(rec));
      ++listed;
    }
  // Every unmatched record appears in the package, and no matched one does.
  EXPECT_EQ(listed, a.getNumOfRecords() -
                      a.getSimilarityGraph().getRecsA().size());

  // The debugging report of a process holding both managers.
  std::pair<int32_t, int32_t> both;
  // The report needs both managers in one process, so it prints record pairs side by side.
  const std::string text = outputOf(
    [&] { both = a.reportMatchedRecordsAlongWithOtherSideRecords(b, true); });
  EXPECT_EQ(both.second, expected.countsA.second);
  EXPECT_NE(text.find("*BLOCKED* RecordA ["), std::string::npos);
  EXPECT_NE(text.find("Jaccard: "), std::string::npos);
}

TEST(RecordLinkageProtocolTest, ManagersOutliveAndIgnoreTheCallersConfiguration)
{
  auto config = std::make_unique<RecordLinkageConfig>(peopleConfig());
  const RecordLinkageRule r = rule(*config, {"year"}, {"first", "last"});
  RecordLinkageManager a(*config), b(*config);
  // Changed, then gone: the managers work on their own copies.
  config->setNumBandsAndSizeBands(1, 1);
  config.reset();
  loadPeople(a, b);
  runRule(a, b, r);
  const Expected expected = readExpected();
  EXPECT_EQ(linkedIds(a, b), expected.pairs);
  EXPECT_EQ(a.getNumMatchedRecords(false), expected.countsA);
}

/// Two managers with a few records each, for the state machine.
struct Pair
{
  RecordLinkageConfig config = peopleConfig();
  RecordLinkageManager a{config}, b{config};
  // Each side has two records; only "ann lee 1990 oslo" appears on both sides.
  Pair(const std::string& linesA = "1,ann,lee,1990,oslo\n2,bo,li,1980,rome\n",
       const std::string& linesB = "7,ann,lee,1990,oslo\n8,cy,wu,1970,nice\n")
  {
    std::istringstream inA(linesA), inB(linesB);
    a.initRecordsFromStream(inA, -1);
    b.initRecordsFromStream(inB, -1);
  }
};

TEST(RecordLinkageProtocolTest, StateMachineNamesTheNextStep)
{
  struct Case
  {
    std::vector<std::string> equal, similar;
    std::vector<std::string> names;
  };
  // After every step, the name of the next expected call is recorded. An empty part of a rule
  // still accepts its calls: with no similar fields, each similar step is accepted while
  // setCurrentRule stays expected; with no equal fields, encryptFieldsForSimilarRule stays
  // expected through the equal steps.
  const std::vector<Case> cases = {
    {{"year"},
     {"first"},
     {"encryptFieldsForEqualRule", "applySecretKeyToRecords",
      "matchRecordsByEqualRule", "encryptFieldsForSimilarRule",
      "applySecretKeyToRecords", "matchRecordsBySimilarRule",
      "setCurrentRule"}},
    {{"year"},
     {},
     {"encryptFieldsForEqualRule", "applySecretKeyToRecords",
      "matchRecordsByEqualRule", "setCurrentRule", "setCurrentRule",
      "setCurrentRule", "setCurrentRule"}},
    {{},
     {"first"},
     {"encryptFieldsForSimilarRule", "encryptFieldsForSimilarRule",
      "encryptFieldsForSimilarRule", "encryptFieldsForSimilarRule",
      "applySecretKeyToRecords", "matchRecordsBySimilarRule",
      "setCurrentRule"}},
  };
  for (const Case& c : cases) {
    Pair p;
    EXPECT_EQ(p.a.getNextExpectedFunctionName(), "setCurrentRule");
    const RecordLinkageRule r = rule(p.config, c.equal, c.similar);
    std::vector<std::string> names;
    p.a.setCurrentRule(r);
    p.b.setCurrentRule(r);
    names.push_back(p.a.getNextExpectedFunctionName());
    for (int part = 0; part < 2; ++part) {
      const bool eq = part == 0;
      RecordLinkagePackage pa = eq ? p.a.encryptFieldsForEqualRule()
                                   : p.a.encryptFieldsForSimilarRule();
      RecordLinkagePackage pb = eq ? p.b.encryptFieldsForEqualRule()
                                   : p.b.encryptFieldsForSimilarRule();
      names.push_back(p.a.getNextExpectedFunctionName());
      // The package of an empty part holds no points but still carries the rule, so the peer's
      // checks against its current rule pass.
      if ((eq && c.equal.empty()) || (!eq && c.similar.empty())) {
        EXPECT_TRUE(pa.getPointToRecords().empty());
        EXPECT_TRUE(pa.getRule() == r);
      }
      p.a.applySecretKeyToRecords(pb);
      p.b.applySecretKeyToRecords(pa);
      names.push_back(p.a.getNextExpectedFunctionName());
      if (eq) {
        p.a.matchRecordsByEqualRule(pa, pb);
        p.b.matchRecordsByEqualRule(pb, pa);
      } else {
        p.a.matchRecordsBySimilarRule(pa, pb);
        p.b.matchRecordsBySimilarRule(pb, pa);
      }
      names.push_back(p.a.getNextExpectedFunctionName());
    }
    EXPECT_EQ(names, c.names);
    // The one shared record links in every kind of rule.
    EXPECT_EQ(p.a.getNumMatchedRecords(false), std::make_pair(1, 0));
    // A completed iteration returns the manager to a state that accepts a new rule.
    EXPECT_NO_THROW(p.a.setCurrentRule(r));
  }
}

TEST(RecordLinkageProtocolTest, OutOfOrderCallsAndForeignRulesChangeNothing)
{
  Pair p;
  const std::string prefix = "RecordLinkageManager::";
  const std::string notExpected =
    " - function called when not expected by the protocol. Expecting ";
  // Even the first call is checked: before any rule, only setCurrentRule is allowed.
  RecordLinkagePackage empty(p.a.getCurrentRule());
  EXPECT_EQ(errorOf([&] { p.a.matchRecordsBySimilarRule(empty, empty); }),
            prefix + "matchRecordsBySimilarRule" + notExpected +
              "setCurrentRule");
  const RecordLinkageRule r = rule(p.config, {"year"}, {"first"});
  p.a.setCurrentRule(r);
  p.b.setCurrentRule(r);
  EXPECT_EQ(errorOf([&] { p.a.encryptFieldsForSimilarRule(); }),
            prefix + "encryptFieldsForSimilarRule" + notExpected +
              "encryptFieldsForEqualRule");
  RecordLinkagePackage pa = p.a.encryptFieldsForEqualRule();
  RecordLinkagePackage pb = p.b.encryptFieldsForEqualRule();
  // The message is also printed to standard output, which printed swallows.
  std::string printed = outputOf([&] {
    EXPECT_EQ(errorOf([&] { p.a.setCurrentRule(r); }),
              "RecordLinkageManager::setCurrentRule - called at the middle of "
              "an iteration run.");
  });

  // A package of another rule is refused before anything moves.
  const RecordLinkageRule other = rule(p.config, {"city"}, {"first"});
  // The package carries the peer's real entries but a different rule, so only the rule check can
  // refuse it.
  RecordLinkagePackage foreign(other);
  foreign.getPointToRecords() = pb.getPointToRecords();
  const RecordLinkagePackage before = foreign;
  EXPECT_EQ(errorOf([&] { p.a.applySecretKeyToRecords(foreign); }),
            "The rule attached to the given RecordLinkagePackage doesn't match "
            "the current rule in this RecordLinkageManager object.");
  // The refusal leaves both the package and the expected next step unchanged.
  EXPECT_TRUE(foreign == before);
  EXPECT_EQ(p.a.getNextExpectedFunctionName(), "applySecretKeyToRecords");
  p.a.applySecretKeyToRecords(pb);
  p.b.applySecretKeyToRecords(pa);
  RecordLinkagePackage foreignOwn(other);
  // The check also covers a party's own returned package passed as the first argument of the
  // match.
  EXPECT_FALSE(errorOf([&] { p.a.matchRecordsByEqualRule(foreignOwn, pb); })
                 .empty());
  EXPECT_EQ(p.a.getNextExpectedFunctionName(), "matchRecordsByEqualRule");
  p.a.matchRecordsByEqualRule(pa, pb);
  EXPECT_EQ(p.a.getNextExpectedFunctionName(), "encryptFieldsForSimilarRule");

  // With a verbosity, the refused rule is printed first.
  RecordLinkageConfig loud = peopleConfig();
  loud.setVerbosity(VERBOSITY_LOW);
  RecordLinkageManager m(loud);
  std::istringstream in("1,a,b,1,c\n");
  m.initRecordsFromStream(in, -1);
  const RecordLinkageRule lr = rule(loud, {"year"}, {});
  printed = outputOf([&] {
    m.setCurrentRule(lr);
    m.encryptFieldsForEqualRule();
    EXPECT_ANY_THROW(m.setCurrentRule(lr));
  });
  // "Setting rule:" appears at least twice: once for the accepted call and again for the refused
  // one, which prints before it throws.
  EXPECT_NE(printed.rfind("Setting rule:"), printed.find("Setting rule:"));
  EXPECT_NE(printed.find("Running encryptFieldsForEqualRule..."),
            std::string::npos);
}

TEST(RecordLinkageProtocolTest, RefusedPackagesLeaveTheManagerAsItWas)
{
  Pair p;
  const RecordLinkageRule r = rule(p.config, {"year"}, {});
  p.a.setCurrentRule(r);
  p.b.setCurrentRule(r);
  RecordLinkagePackage pa = p.a.encryptFieldsForEqualRule();
  RecordLinkagePackage pb = p.b.encryptFieldsForEqualRule();

  // A point that is not on the curve fails the whole step.
  RecordLinkagePackage bad = pb;
  // Changing the character at position 129 of a serialized point's text gives a point that is not
  // on the curve.
  SerializedPoint offCurve = bad.getPointToRecords().begin()->first;
  offCurve.data[129] = offCurve.data[129] == '0' ? '1' : '0';
  bad.getPointToRecords()[offCurve] = {0};
  const RecordLinkagePackage badBefore = bad;
  EXPECT_THROW(p.a.applySecretKeyToRecords(bad), std::runtime_error);
  // The step fails as a whole: the package keeps its entries and the manager still expects
  // applySecretKeyToRecords.
  EXPECT_TRUE(bad == badBefore);
  RecordLinkagePackage negative = pb;
  negative.getPointToRecords().begin()->second.insert(-1);
  EXPECT_THROW(p.a.applySecretKeyToRecords(negative), std::out_of_range);
  EXPECT_EQ(p.a.getNextExpectedFunctionName(), "applySecretKeyToRecords");

  p.a.applySecretKeyToRecords(pb);
  p.b.applySecretKeyToRecords(pa);
  // The peer returns this party's package with record numbers of its own.
  for (int32_t wrong : {2, -1, 1 << 20}) {
    RecordLinkagePackage own = pa;
    own.getPointToRecords().begin()->second.insert(wrong);
    EXPECT_THROW(p.a.matchRecordsByEqualRule(own, pb), std::out_of_range)
      << wrong;
    EXPECT_EQ(p.a.getNextExpectedFunctionName(), "matchRecordsByEqualRule");
    EXPECT_TRUE(p.a.getSimilarityGraph().getRecsA().empty());
  }
  RecordLinkagePackage hugePeer = pb;
  // The peer's record numbers are checked against the package bound, not against a's record count.
  hugePeer.getPointToRecords().begin()->second.insert(
    RecordLinkagePackage::MAX_RECORDS);
  EXPECT_THROW(p.a.matchRecordsByEqualRule(pa, hugePeer), std::out_of_range);
  p.a.matchRecordsByEqualRule(pa, pb);
  EXPECT_EQ(p.a.getNumMatchedRecords(false), std::make_pair(1, 0));
}

TEST(RecordLinkageProtocolTest, EqualValuesAreJoinedWithTheirLengths)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"x", "y"}, "x");
  c.setNumBandsAndSizeBands(2, 2);
  RecordLinkageMockManager a(c), b(c);
  // Joining "ab"+"c" and "a"+"bc" gives the same plain text. With each value's length in front
  // they differ, so only the "q,r" records link.
  std::istringstream inA("ab,c\nq,r\n"), inB("a,bc\nq,r\n");
  a.initRecordsFromStream(inA, -1);
  b.initRecordsFromStream(inB, -1);
  runMockRule(a, b, rule(c, {"x", "y"}, {}));
  EXPECT_EQ(a.getNumMatchedRecords(false), std::make_pair(1, 0));
  // The joined text takes the columns in name order, each value after its
  // length.
  RecordLinkageConfig d;
  d.setRecordsFields({"b", "a"}, "a");
  d.setNumBandsAndSizeBands(2, 2);
  RecordLinkageManager m(d);
  std::istringstream in("x,yz\n");
  m.initRecordsFromStream(in, -1);
  m.setCurrentRule(rule(d, {"a", "b"}, {}));
  // Columns join by name, a before b. Each value follows its length as eight little-endian bytes:
  // 2 then "yz", 1 then "x".
  EXPECT_EQ(m.equalRuleText(0), std::string("\x02\0\0\0\0\0\0\0yz", 10) +
                                  std::string("\x01\0\0\0\0\0\0\0x", 9));
}

TEST(RecordLinkageProtocolTest, PlainManagerStateAndReports)
{
  RecordLinkageConfig c = peopleConfig();
  RecordLinkageMockManager m(c);
  std::istringstream in("1,ann,lee,1990,oslo\n");
  m.initRecordsFromStream(in, -1);
  m.setCurrentRule(rule(c, {"year"}, {"first"}));
  RecordLinkageMockPackage empty(m.getCurrentRule());
  // The message names the call in the mock manager's own terms but gives the expected step by the
  // real protocol's name.
  EXPECT_EQ(errorOf([&] { m.mockMatchRecordsByEqualRule(empty, empty); }),
            "RecordLinkageMockManager::mockMatchRecordsByEqualRule - function "
            "called when not expected by the protocol. Expecting "
            "encryptFieldsForEqualRule");
  m.mockEncryptFieldsForEqualRule();
  EXPECT_EQ(m.getNextExpectedFunctionName(), "matchRecordsByEqualRule");

  std::pair<int32_t, int32_t> res;
  const std::string text =
    outputOf([&] { res = m.reportMatchedRecords(false); });
  // With no matches, the report prints two fixed lines and a 70-character rule line, and returns
  // (0, 0).
  EXPECT_EQ(text, "No matching records.\nNo blocked records.\n" +
                    std::string(70, '=') + "\n\n");
  EXPECT_EQ(res, std::make_pair(0, 0));
}

TEST(RecordLinkageProtocolTest, SimilarityGraphCases)
{
  struct Case
  {
    std::vector<std::pair<int, int>> updates;
    SimilarityGraph::Recs results;
    std::pair<size_t, size_t> sides;
  };
  // A repeated pair raises the score to 2. A record with two partners on either side leaves the
  // results, though it stays in its side's record set: {1,2},{1,4},{5,6} keeps only 5 to 6, with
  // sides of 2 and 3 records.
  const std::vector<Case> cases = {
    {{{1, 2}, {1, 2}}, {{1, {{2, 2}}}}, {1, 1}},
    {{{1, 2}, {3, 2}}, {}, {2, 1}},
    {{{1, 2}, {1, 4}}, {}, {1, 2}},
    {{{1, 2}, {1, 4}, {5, 6}}, {{5, {{6, 1}}}}, {2, 3}},
    {{}, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    SimilarityGraph g(VERBOSITY_NONE);
    EXPECT_FALSE(g.isMatched(1));
    for (const auto& [a, b] : c.updates)
      g.updateGraph(a, b);
    EXPECT_EQ(g.getResults(), c.results);
    EXPECT_EQ(g.getRecsA().size(), c.sides.first);
    EXPECT_EQ(g.getRecsB().size(), c.sides.second);
    if (!c.updates.empty()) {
      // isMatched looks at the A side: the first update's A record counts as matched, while its B
      // partner's number does not.
      EXPECT_TRUE(g.isMatched(c.updates[0].first));
      EXPECT_FALSE(g.isMatched(c.updates[0].second));
    }
  }
  SimilarityGraph g(VERBOSITY_DETAILED);
  // At detailed verbosity each update prints one line.
  const std::string line = outputOf([&] { g.updateGraph(1, 2); });
  EXPECT_EQ(line, "Record #1 is matched to record #2\n");
  std::ostringstream out;
  g.debugPrint("t", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Similarity Graph t:\nrecsA: \n1 = {  similarTo: 2 "
                       "score: 1,  }\nrecsB: \n2 = {  similarTo: 1 score: 1, "
                       " }\n");
  std::ostringstream none;
  // At VERBOSITY_NONE, debugPrint writes nothing at all.
  g.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
}

/// The saved form of a package, written by hand.
std::string packageForm(const std::vector<std::pair<std::string,
                                                    std::vector<int32_t>>>& es,
                        int32_t numEntries,
                        const RecordLinkageRule& r)
{
  // The layout is an int32 entry count, then each point's text, an int32 record count and the
  // records, then the saved rule. The entry count is passed separately so a test can make it
  // disagree with the entries that follow.
  std::ostringstream out;
  BinIoUtils::writeInt32(out, numEntries);
  for (const auto& [point, records] : es) {
    out << point;
    BinIoUtils::writeInt32(out, static_cast<int32_t>(records.size()));
    for (int32_t rec : records)
      BinIoUtils::writeInt32(out, rec);
  }
  r.save(out);
  return out.str();
}

TEST(RecordLinkageProtocolTest, PackageSavedFormAndEquality)
{
  Pair p;
  const RecordLinkageRule r = rule(p.config, {"year"}, {"first", "last"});
  p.a.setCurrentRule(r);
  RecordLinkagePackage pkg = p.a.encryptFieldsForEqualRule();
  ASSERT_EQ(pkg.getPointToRecords().size(), 2u);
  const std::string x = pkg.getPointToRecords().begin()->first.toText();
  const std::string y = pkg.getPointToRecords().rbegin()->first.toText();

  std::stringstream s;
  // save returns the number of bytes written, and load must consume exactly that many.
  const std::streamoff written = pkg.save(s);
  // The target starts with a different rule; equality afterwards shows that load also replaces the
  // rule.
  RecordLinkagePackage loaded(rule(p.config, {}, {"city"}));
  EXPECT_EQ(loaded.load(s), written);
  EXPECT_TRUE(loaded == pkg);

  // Group order does not matter; one record number does.
  RecordLinkageRule swapped(p.config);
  swapped.setField("year", RL_RULE_EQUAL, 0, 0);
  swapped.setField("last", RL_RULE_SIMILAR, 1, 3);
  swapped.setField("first", RL_RULE_SIMILAR, 2, 3);
  RecordLinkageRule ordered(p.config);
  ordered.setField("year", RL_RULE_EQUAL, 0, 0);
  ordered.setField("first", RL_RULE_SIMILAR, 2, 3);
  ordered.setField("last", RL_RULE_SIMILAR, 1, 3);
  RecordLinkagePackage u(swapped), v(ordered);
  u.getPointToRecords() = v.getPointToRecords() = pkg.getPointToRecords();
  EXPECT_TRUE(u == v);
  v.getPointToRecords().begin()->second.insert(7);
  EXPECT_TRUE(u != v);

  struct Case
  {
    std::string label;
    std::string form;
    bool loads;
    size_t entries;
  };
  // A negative count loads as empty. A repeated point keeps one entry, and a negative or
  // out-of-bound record is refused. So are a count larger than the stream holds or above the
  // bound, a point off the curve, and text that is not hexadecimal.
  const std::vector<Case> cases = {
    {"empty", packageForm({}, 0, r), true, 0},
    {"negative count", packageForm({}, -3, r), true, 0},
    {"a point twice", packageForm({{x, {0}}, {x, {1, 1, 2}}}, 2, r), true, 1},
    {"a negative record", packageForm({{x, {-1}}}, 1, r), false, 0},
    {"a record beyond the bound",
     packageForm({{x, {RecordLinkagePackage::MAX_RECORDS}}}, 1, r), false, 0},
    {"more entries than the stream holds", packageForm({{x, {0}}}, 1000, r),
     false, 0},
    {"an entry count above the bound", packageForm({}, 1 << 30, r), false, 0},
    {"a point off the curve",
     packageForm({{x.substr(0, 129) + (x[129] == '0' ? "1" : "0"), {0}}}, 1, r),
     false, 0},
    {"not hexadecimal", packageForm({{std::string(130, 'z'), {0}}}, 1, r),
     false, 0},
    {"two points", packageForm({{x, {0}}, {y, {3, 1}}}, 2, r), true, 2},
  };
  for (const Case& c : cases) {
    RecordLinkagePackage target = pkg;
    std::istringstream in(c.form);
    if (c.loads) {
      EXPECT_NO_THROW(target.load(in)) << c.label;
      EXPECT_EQ(target.getPointToRecords().size(), c.entries) << c.label;
    } else {
      EXPECT_ANY_THROW(target.load(in)) << c.label;
      // A failed load leaves the target exactly as it was, so no partly read entries remain.
      EXPECT_TRUE(target == pkg) << c.label;
    }
  }
  {
    RecordLinkagePackage target = pkg;
    std::istringstream in(packageForm({{x, {0}}, {x, {1, 1, 2}}}, 2, r));
    target.load(in);
    // The later entry for a repeated point replaces the earlier one, and the repeated 1 collapses
    // within the set.
    EXPECT_EQ(target.getPointToRecords().begin()->second,
              (std::set<int32_t>{1, 2}));
  }

  std::ostringstream low;
  // At VERBOSITY_LOW, only headers and the map size are printed; VERBOSITY_REGULAR adds each point
  // and its records.
  pkg.debugPrint("P", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "P:\nCurrent Rule:\nPoint-to-Records map [size= 2]:\n");
  std::ostringstream regular;
  pkg.debugPrint("", VERBOSITY_REGULAR, regular);
  EXPECT_NE(regular.str().find("\t{Point: 3"), std::string::npos);
  EXPECT_NE(regular.str().find("\tRecords: "), std::string::npos);
}

} // namespace
