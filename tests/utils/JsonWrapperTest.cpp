/*
 * Exercises JsonWrapper, a wrapper over a Boost property tree, and its JsonSubtree views through
 * their public calls only. Each test gets a tree by init() or load(), writes or reads values by
 * dotted path, and compares the results or the text of thrown exceptions, which errorOf turns into
 * strings. The tests fix the text rendering, where every leaf is stored and printed as a string,
 * array reading that skips elements of the wrong type, the size-prefixed binary form with its
 * length bound, and flattening into an int map.
 */
#include <functional>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

using namespace tilecrypt;
using ::testing::HasSubstr;
namespace pt = boost::property_tree;

namespace {

// Runs f and returns the message of any std::exception it throws, or "<no error>" when it returns
// normally, so an expected message can be compared with EXPECT_EQ and a call that wrongly succeeds
// shows up as a readable mismatch.
template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

} // namespace

TEST(JsonWrapperTest, UninitialisedWrapper)
{
  JsonWrapper js;
  EXPECT_FALSE(js.isInitialized());
  const std::string msg = "This JsonWrapper object is not initialized";
  // Reading, writing, rendering and saving all fail with the same message until init() or load()
  // gives the wrapper a tree.
  EXPECT_EQ(errorOf([&] { js.getInt("a"); }), msg);
  EXPECT_EQ(errorOf([&] { js.setInt("a", 1); }), msg);
  EXPECT_EQ(errorOf([&] { js.toString(); }), msg);
  std::ostringstream out;
  EXPECT_EQ(errorOf([&] { js.writeToBinary(out); }), msg);
  // The initialisation check runs before any byte reaches the stream.
  EXPECT_TRUE(out.str().empty());

  js.init();
  EXPECT_TRUE(js.isInitialized());
  EXPECT_FALSE(js.doesKeyExist("a"));
  // clear() drops the tree, so the wrapper is back in the state it had after construction.
  js.clear();
  EXPECT_FALSE(js.isInitialized());
}

TEST(JsonWrapperTest, DottedPathsAndTypedValues)
{
  JsonWrapper js;
  js.init();
  // A dotted path creates the intermediate object "a", so both "a" and "a.b" exist afterwards.
  js.setInt("a.b", 3);
  EXPECT_TRUE(js.doesKeyExist("a"));
  EXPECT_TRUE(js.doesKeyExist("a.b"));
  EXPECT_EQ(js.getInt("a.b"), 3);
  // The integer is stored as text, which is why the compact rendering shows "3" in quotes; the
  // rendering ends with a newline.
  EXPECT_EQ(js.toString(), "{\"a\":{\"b\":\"3\"}}\n");

  js.setString("s", "text");
  js.setDimImt("d", 7);
  js.setInt64("big", INT64_C(1) << 40);
  js.setDouble("x", 0.1);
  js.setBool("flag", true);
  EXPECT_EQ(js.getString("s"), "text");
  EXPECT_EQ(js.getDimInt("d"), 7);
  EXPECT_EQ(js.getInt64("big"), INT64_C(1) << 40);
  EXPECT_EQ(js.getDouble("x"), 0.1);
  EXPECT_TRUE(js.getBool("flag"));
  // Keys come back in the order they were first set, not sorted.
  EXPECT_EQ(js.getAllKeys(),
            std::vector<std::string>({"a", "s", "d", "big", "x", "flag"}));

  // Replacing a value keeps the node's place; missing paths and bad texts
  // raise the property tree's own errors.
  js.setInt("s", 5);
  EXPECT_EQ(js.getInt("s"), 5);
  EXPECT_THROW(js.getInt("nope"), pt::ptree_bad_path);
  js.setString("bad", "12abc");
  // "12abc" is refused as a whole rather than read as 12.
  EXPECT_THROW(js.getInt("bad"), pt::ptree_bad_data);
}

TEST(JsonWrapperTest, Arrays)
{
  JsonWrapper js;
  js.init();
  js.setIntArray("dims", {4, 5});
  // An array is stored as children named by index, so "dims.0" and "dims.1" are reachable as
  // paths.
  EXPECT_TRUE(js.doesKeyExist("dims.0"));
  EXPECT_TRUE(js.doesKeyExist("dims.1"));
  EXPECT_EQ(js.getIntArray("dims"), std::vector<int>({4, 5}));
  js.setIntArray("dims2", {});
  // An empty vector leaves no node behind, so a later getIntArray on that key fails.
  EXPECT_FALSE(js.doesKeyExist("dims2"));
  EXPECT_EQ(errorOf([&] { js.getIntArray("dims2"); }),
            "No subtree exists under the specified key: dims2");

  JsonWrapper arr;
  arr.load(std::string("{\"v\": [1, \"x\", 3], \"w\": [0.5, \"y\", 2]}"));
  // Elements of the wrong type are skipped rather than raising an error, so [1, "x", 3] yields {1,
  // 3} and [0.5, "y", 2] yields {0.5, 2}.
  EXPECT_EQ(arr.getIntArray("v"), std::vector<int>({1, 3}));
  EXPECT_EQ(arr.getDoubleArray("w"), std::vector<double>({0.5, 2}));
}

TEST(JsonWrapperTest, SubtreeCheckedGetters)
{
  JsonWrapper js;
  js.load(std::string(
    "{\"c\": {\"i\": 4, \"d\": 2.5, \"b\": true, \"s\": \"t\"}, \"list\": "
    "[{\"k\": 1}, {\"k\": 2}]}"));
  // getRoot and getChild give views whose getters take paths relative to the view, as the error
  // messages below show by naming only the relative key.
  JsonSubtree root = js.getRoot();
  JsonSubtree c = root.getChild("c");
  EXPECT_EQ(c.getAllKeys(), std::vector<std::string>({"i", "d", "b", "s"}));
  EXPECT_EQ(c.getInt("i"), 4);
  EXPECT_EQ(c.getDouble("d"), 2.5);
  EXPECT_TRUE(c.getBool("b"));
  EXPECT_EQ(root.getString("c.s"), "t");
  EXPECT_TRUE(root.doesIntExist("c.i"));
  // 2.5 does not count as an integer, while doesStringExist accepts even the object "c".
  EXPECT_FALSE(root.doesIntExist("c.d"));
  EXPECT_TRUE(root.doesDoubleExist("c.d"));
  EXPECT_FALSE(root.doesBoolExist("c.s"));
  EXPECT_TRUE(root.doesStringExist("c"));
  EXPECT_FALSE(root.doesChildExist("c.zz"));

  std::vector<JsonSubtree> list = root.getArrayChild("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].getInt("k"), 2);

  struct Case
  {
    std::function<void()> call;
    std::string msg;
  };
  // Each checked getter raises an error naming the kind of value expected and the key exactly as
  // passed.
  std::vector<Case> cases = {
    {[&] { c.getInt("d"); }, "No integer exists under the specified key: d"},
    {[&] { c.getDouble("s"); }, "No double exists under the specified key: s"},
    {[&] { c.getBool("i2"); }, "No Boolean exists under the specified key: i2"},
    {[&] { c.getString("q"); }, "No string exists under the specified key: q"},
    {[&] { root.getChild("c.q"); }, "No subtree exists under the specified key: c.q"},
    {[&] { root.getArrayChild("none"); },
     "No subtree exists under the specified key: none"},
  };
  for (const Case& cs : cases)
    EXPECT_EQ(errorOf(cs.call), cs.msg);
}

TEST(JsonWrapperTest, LoadingText)
{
  JsonWrapper js;
  js.load(std::string("{\"a\": 1}"));
  EXPECT_THROW(js.load(std::string("{\"a\": 1} trailing")),
               pt::json_parser_error);
  // A failed load keeps the tree the wrapper held.
  EXPECT_TRUE(js.isInitialized());
  EXPECT_EQ(js.getInt("a"), 1);

  const char text[] = "{\"k\": \"v\"}garbage";
  // Only the first 10 characters, exactly the object {"k": "v"}, are parsed, so the trailing text
  // is never seen.
  js.load(text, 10);
  EXPECT_EQ(js.getString("k"), "v");
  std::istringstream in("{\"n\": 2}");
  js.load(in);
  EXPECT_EQ(js.getInt("n"), 2);

  std::ostringstream pretty;
  // The stream operator writes an indented form with a space after each colon, unlike the compact
  // toString.
  pretty << js;
  EXPECT_THAT(pretty.str(), HasSubstr("\"n\": \"2\""));
}

TEST(JsonWrapperTest, BinaryFormAndItsLimit)
{
  JsonWrapper js;
  js.init();
  js.setInt("a.b", 3);
  js.setString("name", "x");
  std::stringstream s;
  js.writeToBinary(s);
  std::string text = js.toString();
  // The binary form is a 4-byte size, the text, and one extra byte, as the expected total of 4 +
  // text + 1 shows.
  EXPECT_EQ(s.str().size(), 4 + text.size() + 1);

  JsonWrapper back;
  back.loadFromBinary(s);
  EXPECT_EQ(back.getInt("a.b"), 3);
  EXPECT_EQ(back.getString("name"), "x");

  // The longest text that loads back is 10239 bytes; a longer one is refused
  // before anything is written.
  auto withText = [](size_t totalSize) {
    // Pads the value of "k" so the whole compact text has exactly totalSize bytes: the overhead is
    // measured with an empty value first, and an empty string comes back if the length is not
    // exact, which the ASSERT below then catches.
    JsonWrapper j;
    j.init();
    j.setString("k", "");
    size_t overhead = j.toString().size();
    j.setString("k", std::string(totalSize - overhead, 'z'));
    return j.toString().size() == totalSize ? j.toString() : std::string();
  };
  std::string maxText = withText(10239);
  ASSERT_EQ(maxText.size(), 10239u);
  JsonWrapper big;
  big.load(maxText);
  std::stringstream ok;
  big.writeToBinary(ok);
  JsonWrapper bigBack;
  bigBack.loadFromBinary(ok);
  EXPECT_EQ(bigBack.toString(), maxText);

  // One byte past the bound: the writer throws, naming the 10240-byte text, and leaves its stream
  // empty.
  std::string tooLong = withText(10240);
  ASSERT_EQ(tooLong.size(), 10240u);
  JsonWrapper tooBig;
  tooBig.load(tooLong);
  std::ostringstream refused;
  EXPECT_THAT(errorOf([&] { tooBig.writeToBinary(refused); }),
              HasSubstr("JSON text too long to save: 10240 bytes"));
  EXPECT_TRUE(refused.str().empty());

  // A stored text above the bound is refused by the reader as well.
  std::stringstream stored;
  // Writing the text directly with BinIoUtils skips the writer's check; the reader then reports
  // 10241 because the stored size counts the extra byte, against a maximum of 10240.
  BinIoUtils::writeString(stored, tooLong);
  JsonWrapper reader;
  EXPECT_THAT(errorOf([&] { reader.loadFromBinary(stored); }),
              HasSubstr("string of size 10241 where the expected maximum at "
                        "current position is 10240"));
}

TEST(JsonWrapperTest, IntMap)
{
  JsonWrapper js;
  js.load(std::string("{\"time\": {\"add\": 5, \"mul\": 9}, \"size\": 2}"));
  // Nested keys are flattened with dots, and std::map orders them, so "size" comes before
  // "time.add".
  std::map<std::string, int64_t> m = js.getAsIntMap();
  EXPECT_EQ(m, (std::map<std::string, int64_t>{
                 {"size", 2}, {"time.add", 5}, {"time.mul", 9}}));

  js.init();
  // After init() the tree is empty, so the map is too.
  EXPECT_TRUE(js.getAsIntMap().empty());
  js.setString("bad", "abc");
  // A value that is not an integer makes the whole conversion fail rather than being skipped,
  // unlike the array getters.
  EXPECT_THROW(js.getAsIntMap(), pt::ptree_bad_data);
}
