// The HDF5 weight reader and the circuit preparation steps: validation and
// naming, weights from HDF5, random weights, clearing, and the flatten
// realignment over convolution, polynomial and dense nodes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "ai/H5Parser.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "tc/TcTestUtils.h"

using namespace tilecrypt;

namespace {

// Runs f and returns the message of any std::exception it throws, or "no error"; other exception
// types propagate, so exact message checks stay one-liners.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

bool startsWith(const std::string& s, const std::string& prefix)
{
  // compare with the prefix's length from position 0 returns 0 only when s begins with prefix; a
  // shorter s never matches.
  return s.compare(0, prefix.size(), prefix) == 0;
}

/// A temporary directory of the test's own for the library's temporary
/// files (other tests running at the same time use the shared one), set
/// through TILECRYPT_TEMP_DIR while the object lives.
class PrivateTempDir
{
public:
  // Remembers whether TILECRYPT_TEMP_DIR was set and its value, creates a unique directory from
  // the pattern, and points the variable at it, overwriting any earlier value.
  PrivateTempDir()
  {
    const char* old = std::getenv("TILECRYPT_TEMP_DIR");
    if (old != nullptr)
      saved = old;
    hadOld = old != nullptr;
    std::string pattern =
      (std::filesystem::temp_directory_path() / "tc_h5_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so the string's own mutable data is
    // passed; on failure the test stops instead of using a shared directory.
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a temporary directory");
    dir = pattern;
    setenv("TILECRYPT_TEMP_DIR", dir.c_str(), 1);
  }
  // Restores the saved value, or unsets the variable if there was none, then removes the
  // directory; the error_code overload keeps a failed removal from throwing out of the destructor.
  ~PrivateTempDir()
  {
    if (hadOld)
      setenv("TILECRYPT_TEMP_DIR", saved.c_str(), 1);
    else
      unsetenv("TILECRYPT_TEMP_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

private:
  std::string dir;
  std::string saved;
  bool hadOld = false;
};

// Counts the entries in the directory the variable names, or in ./tilecrypt_tmp when it is unset;
// a missing directory counts as 0, so before and after counts show whether files were left behind.
size_t tempEntries()
{
  const char* base = std::getenv("TILECRYPT_TEMP_DIR");
  const std::filesystem::path dir = base != nullptr ? base : "./tilecrypt_tmp";
  if (!std::filesystem::exists(dir))
    return 0;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

} // namespace

TEST(H5ParserTest, DatasetsShapesAndTypes)
{
  H5Parser p(tcDataPath("h5_cases.h5"));
  DoubleTensor t;
  // A rank-1 dataset of 5 values comes back as a [5, 1] column.
  p.readData("rank1", t);
  EXPECT_EQ(t.getShape(), (std::vector<int>{5, 1}));
  EXPECT_EQ(t.at(3, 0), 4.0);
  p.readData("matrix", t);
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.at(0, 2), 3.0);
  EXPECT_EQ(t.at(1, 0), 4.0);
  p.readData("scalar", t);
  // A scalar dataset gives an empty shape holding one value.
  EXPECT_TRUE(t.getShape().empty());
  EXPECT_EQ(t.size(), 1);
  EXPECT_EQ(t.data()[0], 2.5);
  p.readData("int", t);
  EXPECT_EQ(t.at(0, 1), -3.0);
  // An integer dataset is converted to doubles; a value beyond the 32-bit range still arrives
  // exactly.
  EXPECT_EQ(t.at(1, 0), 1099511627776.0);

  // String and compound datasets are refused, and the message carries their HDF5 class codes, 3
  // and 6.
  for (const auto& [path, cls] :
       std::vector<std::pair<std::string, int>>{{"str", 3}, {"compound", 6}})
    EXPECT_EQ(errorOf([&] { p.readData(path, t); }),
              "Reading HDF5 data failed, unsupported data type: " +
                std::to_string(cls) +
                ". Expecting H5T_INTEGER (0) or H5T_FLOAT (1)");
  EXPECT_TRUE(p.objectExists("grp"));
  // A group exists as an object but is not a dataset, so reading it fails with a message naming
  // the path.
  EXPECT_TRUE(startsWith(errorOf([&] { p.readData("grp", t); }),
                         "Reading HDF5 data failed under path grp"));
  // objectExists reports false for a missing nested path rather than throwing.
  EXPECT_FALSE(p.objectExists("nothing/here"));
  EXPECT_EQ(errorOf([&] { p.readData("nothing", t); }),
            "Reading HDF5 data failed, missing object under path: nothing");

  H5Parser w(tcDataPath("tc_weights.h5"));
  DoubleTensor a, b;
  w.parseFC("conv1/conv1", a);
  w.parseFilters("conv1/conv1", b);
  // parseFC and parseFilters give the same [3,3,1,4] shape for the convolution kernel; parseBias
  // gives a [4, 1] column for its 4 filters.
  EXPECT_EQ(a.getShape(), (std::vector<int>{3, 3, 1, 4}));
  EXPECT_EQ(a.getShape(), b.getShape());
  w.parseBias("conv1/conv1", b);
  EXPECT_EQ(b.getShape(), (std::vector<int>{4, 1}));
}

TEST(H5ParserTest, OpeningFromNamesAndStreams)
{
  EXPECT_EQ(errorOf([] { H5Parser p("no/such/file.h5"); }),
            "Failed to open file no/such/file.h5");
  // The private directory is set before counting, so parallel tests writing to the shared one
  // cannot change the counts.
  const PrivateTempDir temp;
  const size_t before = tempEntries();
  std::istringstream notHdf5("this is not an HDF5 file");
  const std::string err = errorOf([&] { H5Parser p(notHdf5); });
  EXPECT_TRUE(startsWith(err, "Reading HDF5 from input stream failed"))
    << err;
  // The failure message names a file ending in tmp.h5, the copy of the stream that the parser
  // tried to open.
  EXPECT_NE(err.find("/tmp.h5)"), std::string::npos) << err;
  std::istringstream empty("");
  // An empty stream must also be refused.
  EXPECT_NE(errorOf([&] { H5Parser p(empty); }), "no error");
  // A failed stream parse leaves no file behind in the temporary directory, and neither does the
  // successful one below.
  EXPECT_EQ(tempEntries(), before);

  std::ifstream file(tcDataPath("h5_cases.h5"), std::ios::binary);
  H5Parser p(file);
  EXPECT_EQ(tempEntries(), before);
  DoubleTensor t;
  p.readData("matrix", t);
  EXPECT_EQ(t.at(1, 2), 6.0);
}

TEST(TcStepsTest, FlagsNamesAndWeightChecks)
{
  TensorCircuit c{TensorCircuitConfig()};
  buildFixtureNetwork(c, false);
  // Random weights are refused before the circuit has been validated.
  EXPECT_TRUE(startsWith(
    errorOf([&] { StepInitRandomWeights(-1, 1, 0).apply(c); }),
    "Initializing random weights"));
  // Binding to a const ComputationStep reference checks that this step is one; the cast to void
  // silences the unused variable.
  const ComputationStep& asBase = StepClearConfidentialInfo();
  (void)asBase;
  // Applying the validation step to a const circuit reaches the base class's const apply, which
  // throws.
  EXPECT_EQ(errorOf([&] {
              const TensorCircuit& cc = c;
              StepValidatePlainCircuitAndInitPlainInfo().apply(cc);
            }),
            "ComputationStep::apply (const) not implemented");

  // Validation sets FLAG_INIT_ARCH and names the unnamed node 3 from its type and index; a second
  // run keeps that name.
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
  EXPECT_TRUE(c.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  EXPECT_EQ(c.getNode(3).name, "Polynomial_3_tilecrypt_autonamed");
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
  EXPECT_EQ(c.getNode(3).name, "Polynomial_3_tilecrypt_autonamed");

  StepInitRandomWeights(-1, 1, 0).apply(c);
  EXPECT_TRUE(c.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
  // A second random initialization is refused once weights exist, even after revalidation.
  EXPECT_TRUE(startsWith(
    errorOf([&] { StepInitRandomWeights(-1, 1, 0).apply(c); }),
    "Initializing random weights"));

  DoubleTensor wrong;
  wrong.init({3, 3}, 0.0);
  // A [3,3] tensor in place of fc1's weights makes validation report both the expected and the
  // actual shape.
  c.getNode(7).setPlainWeight(0, wrong);
  EXPECT_EQ(errorOf([&] { StepValidatePlainCircuitAndInitPlainInfo().apply(c); }),
            "Node Fully_Connected (fc1), weight weights: shape meta data is "
            "[64,10] while actual shape is [3,3]");

  // Clearing drops FLAG_PLAIN_WEIGHTS, sets FLAG_CONFIDENTIAL_INFO_CLEARED and empties the weights
  // of every node.
  StepClearConfidentialInfo().apply(c);
  EXPECT_FALSE(c.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  EXPECT_TRUE(c.hasFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
  for (int i = 0; i < c.getNumNodes(); ++i)
    EXPECT_TRUE(c.getNode(i).getPlainWeights().empty());

  TensorCircuit d{TensorCircuitConfig()};
  buildFixtureNetwork(d, false);
  // Giving node 5 conv1's name makes validation refuse the circuit.
  d.getNode(5).name = "conv1";
  EXPECT_EQ(errorOf([&] { StepValidatePlainCircuitAndInitPlainInfo().apply(d); }),
            "Node with name conv1 already exists in the circuit, nodes names "
            "must be unique");
}

TEST(TcStepsTest, WeightLoadingRefusals)
{
  H5Parser weights(tcDataPath("tc_weights.h5"));
  struct Case
  {
    std::function<void(TensorCircuit&)> spoil;
    std::string message;
  };
  // Each case renames nodes after validation so the loader looks under name/name/kernel:0 for a
  // missing dataset or one of the wrong kind; a message must give both shapes.
  const std::vector<Case> cases = {
    {[](TensorCircuit& c) { c.getNode(1).name = "missing"; },
     "Reading HDF5 data failed, missing object under path: "
     "missing/missing/kernel:0"},
    {[](TensorCircuit& c) { c.getNode(7).name = "conv1"; c.getNode(1).name = "dw1"; },
     "Loading weights from H5 for node Fully_Connected (conv1) failed: dataset "
     "conv1/conv1/kernel:0 has shape [3,3,1,4] where [64,10] is expected"},
    {[](TensorCircuit& c) { c.getNode(7).name = "conv1"; c.getNode(1).name = "fc1"; },
     "Loading weights from H5 for node Convolution (fc1) failed: dataset "
     "fc1/fc1/kernel:0 has shape [64,10] where [3,3,1,4] is expected"},
  };
  for (const Case& k : cases) {
    TensorCircuit c{TensorCircuitConfig()};
    buildFixtureNetwork(c, false);
    StepValidatePlainCircuitAndInitPlainInfo().apply(c);
    k.spoil(c);
    const std::string err = errorOf([&] { StepLoadWeightsFromH5(weights).apply(c); });
    EXPECT_TRUE(startsWith(err, k.message)) << err;
    // A failed load leaves FLAG_PLAIN_WEIGHTS unset.
    EXPECT_FALSE(c.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  }
  // The depthwise filters arrive with their last two dimensions swapped.
  TensorCircuit c{TensorCircuitConfig()};
  buildFixtureNetwork(c, false);
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
  StepLoadWeightsFromH5(weights).apply(c);
  // The loaded depthwise kernel is [3,3,4,1], fc1's bias [10] and conv1's bias [1,4], not the [4,
  // 1] column parseBias returns.
  EXPECT_EQ(c.getNode(5).getPlainWeights().at(0).getShape(),
            (std::vector<int>{3, 3, 4, 1}));
  EXPECT_EQ(c.getNode(7).getPlainWeights().at(1).getShape(),
            (std::vector<int>{10}));
  EXPECT_EQ(c.getNode(1).getPlainWeights().at(1).getShape(),
            (std::vector<int>{1, 4}));

  // copyPlainWeights now has kinds with weights to copy.
  TensorCircuit copy(c);
  EXPECT_FALSE(copy.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  copy.copyPlainWeights(c);
  EXPECT_EQ(copy.getNode(7).getPlainWeights().at(0).getShape(),
            (std::vector<int>{64, 10}));
  EXPECT_TRUE(copy.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}

TEST(TcStepsTest, AlignFlattenNodes)
{
  // conv, poly, poly, flatten, fc: after the convolution.
  {
    TensorCircuit c{TensorCircuitConfig()};
    auto in = c.addNode(INPUT_NODE, {});
    auto conv = c.addNode(CONV_2D_NODE, {in});
    auto p1 = c.addNode(POLY_NODE, {conv});
    auto p2 = c.addNode(POLY_NODE, {p1});
    auto flat = c.addNode(FLATTEN_NODE, {p2});
    auto fc = c.addNode(FULLY_CONNECTED_NODE, {flat});
    // With true the flatten (node 4) moves to right after the convolution: flatten reads node 1,
    // poly 2 reads the flatten, and fc 5 reads poly 3.
    c.alignFlattenNodes(true);
    EXPECT_EQ(c.getGraph().getInboundNodes(4), (std::vector<int>{1}));
    EXPECT_EQ(c.getGraph().getInboundNodes(2), (std::vector<int>{4}));
    EXPECT_EQ(c.getGraph().getInboundNodes(5), (std::vector<int>{3}));
  }
  // conv, flatten, poly, fc: before the dense node.
  {
    TensorCircuit c{TensorCircuitConfig()};
    auto in = c.addNode(INPUT_NODE, {});
    auto conv = c.addNode(CONV_2D_NODE, {in});
    auto flat = c.addNode(FLATTEN_NODE, {conv});
    auto p1 = c.addNode(POLY_NODE, {flat});
    auto fc = c.addNode(FULLY_CONNECTED_NODE, {p1});
    // With false the flatten (node 2) moves to just before the dense node: poly 3 reads the
    // convolution, the flatten reads poly 3, and fc 4 reads the flatten.
    c.alignFlattenNodes(false);
    EXPECT_EQ(c.getGraph().getInboundNodes(2), (std::vector<int>{3}));
    EXPECT_EQ(c.getGraph().getInboundNodes(4), (std::vector<int>{2}));
    EXPECT_EQ(c.getGraph().getInboundNodes(3), (std::vector<int>{1}));
  }
  // Another kind between: left as it is.
  {
    TensorCircuit c{TensorCircuitConfig()};
    auto in = c.addNode(INPUT_NODE, {});
    auto conv = c.addNode(CONV_2D_NODE, {in});
    auto bn = c.addNode(BATCH_NORM_NODE, {conv});
    auto flat = c.addNode(FLATTEN_NODE, {bn});
    auto fc = c.addNode(FULLY_CONNECTED_NODE, {flat});
    // A batch norm between convolution and flatten leaves the graph as it was.
    c.alignFlattenNodes(true);
    EXPECT_EQ(c.getGraph().getInboundNodes(3), (std::vector<int>{2}));
    EXPECT_EQ(c.getLeadingFirstNodeIndex(), 1);
  }
}
