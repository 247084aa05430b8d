// The plain model base: model-type selection through the registry (with
// types of this test), initialisation and its failures, modes, input checks,
// the batch-dimension rules, and model modes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/ModelMode.h"
#include "ai/PlainModel.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

using namespace tilecrypt;

namespace {

/// A model type for the registry tests. It accepts when modelSubclass holds
/// its letter and, when a stream is given, the stream holds "model-data"
/// from its start; it records the names and contents it was given.
class LetterModel : public PlainModel
{
public:
  // The letter sets both the class-name suffix returned by getClassName and the character that
  // doInit looks for in modelSubclass.
  explicit LetterModel(char letter) : letter(letter) {}

  // These hold the file names and stream contents from the last accepted doInit, in the order
  // doInit received them. InitOrdersFilesByExtension uses them to see how init reorders its
  // inputs.
  std::vector<std::string> files;
  std::vector<std::string> contents;

  // Declares one input of shape [-1,3], with channels last and batch dimension 0. Predict checks
  // inputs against this shape.
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override
  {
    return {PlainTensorMetadata({-1, 3}, true, 0)};
  }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext&) const override
  {
    return nullptr;
  }
  std::string getClassName() const override
  {
    return std::string("TestModel") + letter;
  }

protected:
  // Each stream is read to its end into a string. The stream check runs before the subclass check,
  // so when both fail the stream reason is reported. The fields are assigned only after both
  // checks pass, so a refusing call leaves them as they were.
  void doInit(const PlainModelHyperParams& hp,
              const Streams& streams,
              const std::vector<std::string>& fileNames) override
  {
    std::vector<std::string> read;
    for (const auto& s : streams)
      read.emplace_back(std::istreambuf_iterator<char>(*s),
                        std::istreambuf_iterator<char>());
    // Only the first stream is compared. With no streams the check is skipped, so init with empty
    // lists can succeed, as ModesPredictAndFit does.
    if (!read.empty() && read[0] != "model-data")
      throw std::runtime_error(getClassName() + " read \"" + read[0] + "\"");
    // A single character is searched for, so a subclass such as "AB" is accepted by both
    // registered test types. CreateKeepsTheSingleAcceptingType relies on this to cause a conflict.
    if (hp.modelSubclass.find(letter) == std::string::npos)
      throw std::runtime_error(getClassName() + " wants " + letter);
    files = fileNames;
    contents = std::move(read);
  }
  // Predict returns its inputs unchanged, so the tests exercise only the base class's input
  // checks.
  Tensors predictImpl(const Tensors& inputs) const override { return inputs; }

private:
  char letter;
};

// Registration happens during static initialisation of this file. Each call to the factory gives a
// new, uninitialised model. RegistryOrder asserts both flags before relying on the registered
// types.
const bool registeredA = PlainModel::registerModelType(
  "TestModelA", [] { return std::make_shared<LetterModel>('A'); });
const bool registeredB = PlainModel::registerModelType(
  "TestModelB", [] { return std::make_shared<LetterModel>('B'); });

/// A model whose inputs and training are set by the test.
class ShapedModel : public PlainModel
{
public:
  // Starts as one [-1,3] input with batch dimension 0. Tests replace it before init to try other
  // input layouts.
  std::vector<PlainTensorMetadata> metadata = {
    PlainTensorMetadata({-1, 3}, true, 0)};
  // When set, doInit throws, which imitates a model whose reading fails.
  bool failInit = false;
  // Counts calls to fitImpl. ModesPredictAndFit expects one call per epoch, so three epochs give
  // 3.
  int rounds = 0;

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override
  {
    return metadata;
  }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext&) const override
  {
    return nullptr;
  }
  std::string getClassName() const override { return "ShapedModel"; }

protected:
  // Hyper-parameters and streams are ignored, so init's outcome depends only on the base-class
  // checks and failInit.
  void doInit(const PlainModelHyperParams&,
              const Streams&,
              const std::vector<std::string>&) override
  {
    if (failInit)
      throw std::runtime_error("cannot read the model");
  }
  Tensors predictImpl(const Tensors& inputs) const override { return inputs; }
  void fitImpl(const Tensors&) override { ++rounds; }
};

// Each call makes a new string stream positioned at the start of the text.
std::shared_ptr<std::istream> stream(const std::string& text)
{
  return std::make_shared<std::istringstream>(text);
}

// Only the shape of the tensor matters, because predictImpl echoes its inputs.
std::shared_ptr<const DoubleTensor> tensor(const std::vector<int>& shape)
{
  return std::make_shared<DoubleTensor>(shape);
}

// Every other hyper-parameter keeps its default, which includes non-trainable and not verbose.
PlainModelHyperParams withSubclass(const std::string& s)
{
  PlainModelHyperParams hp;
  hp.modelSubclass = s;
  return hp;
}

} // namespace

// The test checks where the registered types sit in getAllModelTypes and that every listed
// instance starts uninitialised.
TEST(PlainModelTest, RegistryOrder)
{
  ASSERT_TRUE(registeredA && registeredB);
  std::vector<std::string> names;
  for (const auto& m : PlainModel::getAllModelTypes()) {
    // Listing the types must not initialise them.
    EXPECT_FALSE(m->isInitialized());
    names.push_back(m->getClassName());
  }
  // Fixed types that are not built are simply absent from the list, so only those found are
  // expected.
  const std::vector<std::string> fixed = {
    "ArimaPlain",     "DTreePlain",
    "KMeansPlain",    "XGBoostPlain",
    "NeuralNetPlain", "LogisticRegressionPlain",
    "AmlPlain"};
  // The known types that are built come first, in their fixed order, then
  // the others by name.
  std::vector<std::string> expected;
  // The expected list is the fixed types found, in fixed order, followed by every other name in
  // the order the list gave it. Equality therefore checks that the fixed types come first, not how
  // the others are sorted.
  for (const std::string& n : fixed)
    if (std::find(names.begin(), names.end(), n) != names.end())
      expected.push_back(n);
  for (const std::string& n : names)
    if (std::find(fixed.begin(), fixed.end(), n) == fixed.end())
      expected.push_back(n);
  EXPECT_EQ(names, expected);
  // Neither test type is in the fixed list, so this compares their positions among the others.
  auto a = std::find(names.begin(), names.end(), "TestModelA");
  auto b = std::find(names.begin(), names.end(), "TestModelB");
  ASSERT_NE(a, names.end());
  EXPECT_LT(a, b);
}

TEST(PlainModelTest, CreateKeepsTheSingleAcceptingType)
{
  // One type accepts; the stream is rewound before each attempt, so the
  // type after a refusing reader still sees the whole stream.
  auto s = stream("model-data");
  // TestModelA is tried first: it reads the whole stream, then refuses for the letter. If the
  // stream were not rewound, TestModelB would read "" and refuse on the content check instead, so
  // the expected contents prove the rewind. The same stream is reused by the later calls.
  auto model = PlainModel::create(withSubclass("B"), {s}, {"m.csv"});
  ASSERT_EQ(model->getClassName(), "TestModelB");
  EXPECT_TRUE(model->isInitialized());
  // The cast is safe because the previous assertion confirmed the class name.
  EXPECT_EQ(dynamic_cast<LetterModel&>(*model).contents,
            (std::vector<std::string>{"model-data"}));

  // None accepts: every reason, in registry order.
  const std::string none =
    errorOf([&] { PlainModel::create(withSubclass("C"), {s}, {"m.csv"}); });
  EXPECT_EQ(none.find("The provided parameters are not a valid "
                      "representation of any supported model type. Printing "
                      "each supported model type and the reason for which "
                      "the provided parameters are not valid for it."),
            0u);
  // Each reason follows its own "*** name ***" header line.
  const size_t atA = none.find("\n*** TestModelA ***\nTestModelA wants A");
  const size_t atB = none.find("\n*** TestModelB ***\nTestModelB wants B");
  ASSERT_NE(atA, std::string::npos);
  ASSERT_NE(atB, std::string::npos);
  // The reasons appear in registry order, with A registered before B.
  EXPECT_LT(atA, atB);

  // Two accept.
  EXPECT_EQ(
    errorOf([&] { PlainModel::create(withSubclass("AB"), {s}, {"m.csv"}); }),
    "Conflict: the provided parameters are a valid representation of more "
    "than one supported model type. Printing each model type found to be "
    "valid.\n*** TestModelA ***\n*** TestModelB ***");
}

TEST(PlainModelTest, CreateFromAHyperParameterFileAndAModelFile)
{
  {
    // The inner block closes both streams, which flushes the files before hp.load and create read
    // them.
    std::ofstream hpFile("plain_model_test_hp.json");
    hpFile << R"({"modelSubclass": "A", "verbose": true})";
    std::ofstream modelFile("plain_model_test_model.json");
    modelFile << "model-data";
  }
  PlainModelHyperParams hp;
  hp.load(std::string("plain_model_test_hp.json"));
  testing::internal::CaptureStdout();
  // Only file names are passed, so create opens the files itself for each type it tries.
  auto model = PlainModel::create(hp, {"plain_model_test_model.json"});
  // With verbose set, an accepted create prints the chosen type and the reason each other type
  // refused.
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(model->getClassName(), "TestModelA");
  EXPECT_TRUE(model->isVerbose());
  EXPECT_EQ(printed.find("The provided parameters are a valid representation "
                         "of TestModelA model. Printing each other supported "
                         "model type and the reason for which the provided "
                         "parameters are not valid for it."),
            0u);
  EXPECT_NE(printed.find("\n*** TestModelB ***\nTestModelB wants B"),
            std::string::npos);

  // Quiet without the verbose flag; a missing file or an unknown extension
  // is a reason of every type that opens files.
  testing::internal::CaptureStdout();
  // Without verbose, a successful create prints nothing.
  PlainModel::create(withSubclass("A"), {"plain_model_test_model.json"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Failing to open the file becomes TestModelA's reason inside the combined error, not a separate
  // exception.
  EXPECT_NE(errorOf([] {
              PlainModel::create(withSubclass("A"), {"missing_model.json"});
            }).find("*** TestModelA ***\nFailed to open file missing_model.json"),
            std::string::npos);
  // Only .onnx, .json, .csv and .h5 are allowed as extensions; the check matches a part of the
  // whole message.
  EXPECT_NE(errorOf([] {
              PlainModel::create(withSubclass("A"), {"model.txt"});
            }).find("The provided file named model.txt has a name with invalid "
                    "file extension. Extension must either be .onnx or .json "
                    "or .csv or .h5"),
            std::string::npos);
}

TEST(PlainModelTest, InitOrdersFilesByExtension)
{
  LetterModel model('A');
  // Given arch.json then w.h5, doInit receives w.h5 first and its stream is moved along with it.
  // This is why the first-stream content check passes even though "arch" was passed first.
  model.init(withSubclass("A"), {stream("arch"), stream("model-data")},
             {"arch.json", "w.h5"});
  EXPECT_EQ(model.files, (std::vector<std::string>{"w.h5", "arch.json"}));
  EXPECT_EQ(model.contents, (std::vector<std::string>{"model-data", "arch"}));

  LetterModel single('A');
  // A single file is passed through as it is, even with an extension outside the known list.
  single.init(withSubclass("A"), {stream("model-data")}, {"arch.xyz"});
  EXPECT_EQ(single.files, (std::vector<std::string>{"arch.xyz"}));

  LetterModel mismatch('A');
  EXPECT_EQ(errorOf([&] {
              // The counts of streams and files must match; here there is 1 stream and 0 files.
              mismatch.init(withSubclass("A"), {stream("model-data")}, {});
            }),
            "Plain model initialization: the same number of streams and "
            "files is expected, 1 streams and 0 files were given");
  // The .txt name among two files is refused with invalid_argument.
  EXPECT_THROW(mismatch.init(withSubclass("A"),
                             {stream("model-data"), stream("x")},
                             {"a.json", "b.txt"}),
               std::invalid_argument);
  // Neither refused call initialised the model.
  EXPECT_FALSE(mismatch.isInitialized());
}

TEST(PlainModelTest, TrainingSettingsOutsideFitMode)
{
  // Each case sets the fit settings and the trainable flag, then expects either acceptance or the
  // class name followed by tail.
  struct Case
  {
    std::optional<int> fitBatchSize;
    int epochs, iterations;
    bool trainable;
    std::string tail; // empty: accepted
  };
  const std::string notTrainable =
    ", while the \"trainable\" flag is set to \"false\" in the "
    "PlainModelHyperParams object)";
  // When not trainable, a fit batch size, an epoch count other than 1, or an iteration count other
  // than 1 is refused. When trainable, iterations other than 1 also need a fit batch size. The
  // last two cases are accepted.
  const std::vector<Case> cases = {
    {8, 1, 1, false,
     " cannot be set with a fit batch size in non-fit mode (the "
     "\"fitBatchSize\" field it set to 8" +
       notTrainable},
    {std::nullopt, 3, 1, false,
     " cannot be set with a number of epochs (other than 1) in non-fit mode "
     "(the \"numberOfEpochs\" field it set to 3" +
       notTrainable},
    {std::nullopt, 1, 4, false,
     " cannot be set with a number of iterations (other than 1) in non-fit "
     "mode (the \"numberOfIterations\" field it set to 4" +
       notTrainable},
    {std::nullopt, 1, 4, true,
     " cannot be set with a number of iterations (other than 1) if fit batch "
     "size is not set (the \"numberOfIterations\" field it set to 4, while "
     "the \"fitBatchSize\" is not set in the PlainModelHyperParams object)"},
    {8, 3, 4, true, ""},
    {std::nullopt, 3, 1, true, ""},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams hp;
    hp.fitHyperParams.fitBatchSize = c.fitBatchSize;
    hp.fitHyperParams.numberOfEpochs = c.epochs;
    hp.fitHyperParams.numberOfIterations = c.iterations;
    hp.trainable = c.trainable;
    // A new model for each case, because a failed or successful init changes its state.
    ShapedModel model;
    const std::string error = errorOf([&] { model.init(hp, {}, {}); });
    EXPECT_EQ(error, c.tail.empty() ? "" : "ShapedModel" + c.tail);
    // A refused setting leaves the model uninitialised.
    EXPECT_EQ(model.isInitialized(), c.tail.empty());
  }
}

TEST(PlainModelTest, FailedInitLeavesTheModelAsItWas)
{
  // A type whose reading fails is not left initialised, and can be
  // initialised afterwards.
  ShapedModel model;
  model.failInit = true;
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  // The exception from doInit reaches the caller with its own message unchanged.
  EXPECT_EQ(errorOf([&] { model.init(trainable, {}, {}); }),
            "cannot read the model");
  EXPECT_FALSE(model.isInitialized());
  // Querying the mode before initialisation throws instead of returning a default.
  EXPECT_EQ(errorOf([&] { model.isFitMode(); }),
            "ShapedModel has not been initialized yet");
  std::ostringstream out;
  // An empty title gives "Plain Model" with no name and no colon. A titled call, as below, adds "
  // mine:".
  model.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(),
            "Plain Model\tinitialized=false\n\tfitMode=false\n\tverbose=false\n");
  model.failInit = false;
  // Retrying after a failed init succeeds, so the failure left no partial state.
  model.initFromFiles(PlainModelHyperParams(), {});
  EXPECT_TRUE(model.isInitialized());

  // A second init fails and keeps the hyper-parameters of the first.
  EXPECT_EQ(errorOf([&] { model.init(trainable, {}, {}); }),
            "ShapedModel has already been initialized");
  // False here shows the first init's default, non-trainable hyper-parameters were kept, not the
  // trainable ones passed to the refused call.
  EXPECT_FALSE(model.isFitMode());
  std::ostringstream titled;
  model.debugPrint("mine", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "Plain Model mine:\tinitialized=true\n\tfitMode="
                          "false\n\tverbose=false\n");
  std::ostringstream none;
  // VERBOSITY_NONE prints nothing at all, not even the header.
  model.debugPrint("mine", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(PlainModelTest, ModesPredictAndFit)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.fitHyperParams.numberOfEpochs = 3;
  ShapedModel model;
  // A trainable model starts in fit mode.
  model.init(hp, {}, {});
  EXPECT_TRUE(model.isFitMode());
  EXPECT_THROW(model.validatePredictMode(), std::runtime_error);
  const PlainModel::Tensors inputs = {tensor({5, 3})};
  // fitImpl runs once per epoch: three epochs give rounds equal to 3. Iterations and fit batch
  // size keep their defaults.
  model.fit(inputs);
  EXPECT_EQ(model.rounds, 3);
  // A fit-mode model still predicts; trailing sizes of 1 and any batch size
  // are accepted.
  EXPECT_EQ(model.predict({tensor({7, 3, 1})}).size(), 1u);
  // The error prints the found batch size as "any", because it is never compared.
  EXPECT_EQ(errorOf([&] { model.predict({tensor({5, 4})}); }),
            "Expecting shape [-1,3] but found [any,4]");
  EXPECT_EQ(errorOf([&] { model.predict({}); }),
            "The model requires 1 input(s), 0 input(s) given");

  // The mode switches from fit to predict, and after that fit is refused.
  model.setPredictMode();
  EXPECT_EQ(errorOf([&] { model.fit(inputs); }),
            "ShapedModel cannot perform fit-related operations at it is in "
            "predict mode. To create a model in fit mode, set the "
            "\"trainable\" flag to \"true\" in the PlainModelHyperParams "
            "object.");
  EXPECT_NO_THROW(model.validatePredictMode());

  // A trainable init accepts -2 epochs, but fit throws before any call to fitImpl, so rounds stays
  // 0.
  PlainModelHyperParams negative = hp;
  negative.fitHyperParams.numberOfEpochs = -2;
  ShapedModel other;
  other.init(negative, {}, {});
  EXPECT_THROW(other.fit(inputs), std::invalid_argument);
  EXPECT_EQ(other.rounds, 0);

  // The base class has no weight comparison.
  EXPECT_EQ(errorOf([&] { other.compareWeights(model, false, 0); }),
            "PlainModel::compareWeights - not implemented");
  LetterModel letter('A');
  // Default hyper-parameters are not trainable, so this model is in predict mode from the start.
  letter.init(withSubclass("A"), {}, {});
  EXPECT_EQ(errorOf([&] { letter.fit(inputs); }),
            std::string("TestModelA cannot perform fit-related operations at "
                        "it is in predict mode. To create a model in fit "
                        "mode, set the \"trainable\" flag to \"true\" in the "
                        "PlainModelHyperParams object."));
}

TEST(PlainModelTest, BatchDimensionRules)
{
  struct Case
  {
    std::vector<PlainTensorMetadata> metadata;
    bool fixed;
    std::optional<int> fitBatchSize;
    std::string error;             // empty: accepted
    std::optional<int> requirement; // when accepted
  };
  // The three layouts are no batch dimension, a dynamic batch of -1 at dimension 0, and a fixed
  // size of 32 at dimension 0.
  const PlainTensorMetadata noBatch({4}, true, std::nullopt);
  const PlainTensorMetadata dynamic({-1, 784}, true, 0);
  const PlainTensorMetadata sized({32, 784}, true, 0);
  // A fixed batch size needs a sized batch dimension. A fit batch size needs a batch dimension. A
  // size other than -1 at the batch dimension needs the fixed flag. Only the fixed, sized case
  // yields a requirement, taken from the shape (32).
  const std::vector<Case> cases = {
    {{noBatch}, false, std::nullopt, "", std::nullopt},
    {{noBatch}, true, std::nullopt,
     "ShapedModel cannot be set with a fixed batch size, no batch dimension "
     "exists for the model",
     std::nullopt},
    {{noBatch}, false, 8,
     "ShapedModel cannot be set with a fit batch size, no batch dimension "
     "exists for the model",
     std::nullopt},
    {{dynamic}, false, std::nullopt, "", std::nullopt},
    {{dynamic}, true, std::nullopt,
     "ShapedModel defines input shape of [-1,784] with dimension of size -1 "
     "marking a dynamic batch dimension, cannot set model-specified fixed "
     "batch size",
     std::nullopt},
    {{sized}, false, std::nullopt,
     "ShapedModel defines a dynamic batch dimension 0 but the input shape "
     "[32,784] specifies a specific size for this dimension. Should be -1",
     std::nullopt},
    {{sized}, true, std::nullopt, "", 32},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    PlainModelHyperParams hp;
    // Trainable, so that init accepts a fit batch size and leaves the batch rules to
    // validateBatchDim.
    hp.trainable = true;
    hp.modelSpecifiedFixedBatchSize = c.fixed;
    hp.fitHyperParams.fitBatchSize = c.fitBatchSize;
    ShapedModel model;
    model.metadata = c.metadata;
    // Init itself never applies these rules; every case initialises.
    model.init(hp, {}, {});
    EXPECT_EQ(errorOf([&] { model.validateBatchDim(); }), c.error)
      << "case " << i;
    if (c.error.empty()) {
      EXPECT_EQ(model.getRequirementForFixedBatchSize(), c.requirement)
        << "case " << i;
    }
  }

  // Inputs that disagree on their batch dimension.
  ShapedModel mixed;
  mixed.metadata = {dynamic, noBatch};
  mixed.init(PlainModelHyperParams(), {}, {});
  // One input has batch dimension 0 and the other has none, so there is no single batch dimension
  // and an assertion fails.
  EXPECT_THROW(mixed.getInputsBatchDim(), assert_error);
}

TEST(ModelModeTest, QueriesAndSavedForm)
{
  EXPECT_EQ(ModelMode::TRANSFORMER_MODE, "transformer_3d");
  EXPECT_EQ(ModelMode::TRANSFORMER_ORDER, 3);

  ModelMode mode;
  mode.name = "FITMODE";
  mode.tileDims = 3;
  mode.inputsBatchDim = 1;
  mode.outputsBatchDim = 2;
  mode.minNumSlots = 512;
  // Lookups use the stored values as they are: -4 matches its entry and -1 matches none. 3 fails
  // an assertion because it is not below tileDims (3).
  mode.degenerateDims = {0, -4};
  EXPECT_TRUE(mode.isInputsBatchDim(1));
  // The inputs batch dimension 1 is not in {0,-4}, so it is non-degenerate. Setting {1} below
  // makes it degenerate.
  EXPECT_TRUE(mode.hasNonDegenerateInputsBatchDim());
  EXPECT_TRUE(mode.isDimDegenerate(-4));
  EXPECT_FALSE(mode.isDimDegenerate(-1));
  EXPECT_THROW(mode.isDimDegenerate(3), assert_error);
  mode.degenerateDims = {1};
  EXPECT_FALSE(mode.hasNonDegenerateInputsBatchDim());

  std::ostringstream out;
  // save returns the number of bytes written, and load returns the number read, so the two must
  // match for a full round trip.
  const std::streamoff written = mode.save(out);
  EXPECT_EQ(written, static_cast<std::streamoff>(out.str().size()));
  ModelMode loaded;
  std::istringstream in(out.str());
  EXPECT_EQ(loaded.load(in), written);
  EXPECT_EQ(loaded, mode);

  // A mode without batch dimensions loaded over one that had them clears
  // them.
  ModelMode plain;
  plain.name = "DEFAULT";
  plain.tileDims = 2;
  std::ostringstream plainOut;
  plain.save(plainOut);
  std::istringstream plainIn(plainOut.str());
  // Loading replaces every field, so the batch dimensions set from mode are cleared, not kept.
  loaded.load(plainIn);
  EXPECT_EQ(loaded, plain);
  EXPECT_FALSE(loaded.hasInputsBatchDim());

  ModelMode broken;
  // Only the outputs batch dimension is set. Both queries then fail an assertion, which requires
  // the two to be set or unset together.
  broken.outputsBatchDim = 0;
  EXPECT_THROW(broken.hasInputsBatchDim(), assert_error);
  EXPECT_THROW(broken.hasOutputsBatchDim(), assert_error);
  std::ostringstream brokenOut;
  broken.save(brokenOut);
  // The two refused forms are the broken mode and a correct form cut 2 bytes short.
  for (const std::string& bad :
       {brokenOut.str(), out.str().substr(0, out.str().size() - 2)}) {
    ModelMode target = mode;
    std::istringstream badIn(bad);
    EXPECT_THROW(target.load(badIn), std::runtime_error);
    // A failed load leaves the target exactly as it was.
    EXPECT_EQ(target, mode);
  }
}
