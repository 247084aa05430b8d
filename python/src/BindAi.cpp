// The model and analytics block of the extension module: bindAiClasses runs
// every registration step of the models, statistics, private set
// intersection, encrypted tables and record linkage once, in one fixed order
// (a class object exists before any class derived from it; the data classes
// before the members that take them). Steps whose classes are not in the
// library yet keep their place, marked below.
//
// Also here: the statistic base classes, the calculator and the simple
// statistics, created inline, and the statistic output loaders.

#include "PyTilecrypt.h"

#include <pybind11_json/pybind11_json.hpp>

#include <sstream>

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/Statistic.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"

namespace tilecrypt::pybindings {

namespace {

const char* const STATISTIC_API_DOC =
  "An API for computing statistics over encrypted data.";

const char* const EMPTY_CTOR_DOC = R"doc(
    A constructor. Constructs an empty object.

    :param he: An HeContext.
    )doc";

/// The loaders: model and encoder loaders join them with their classes.
void bindModelLoaders(py::module_& m)
{
  bindHeModelLoaders(m);
  m.def(
    "load_statistic_output",
    [](const HeContext& context, const py::bytes& buf) {
      std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
      return loadStatisticOutput(context, in);
    },
    py::arg("context"),
    py::arg("buf"),
    py::keep_alive<0, 1>(),
    R"doc(
    Loads a StatisticOutput object from the given buffer.

    :param context: The HeContext to initialise the object with.
    :param buf: The buffer to load from.
    :raises RuntimeError: If the buffer does not contain a StatisticOutput
        object or if the object was saved with a mismatching tilecrypt
        version.
    :return: The output, of its own class (e.g. SimpleStatsOutput).
    )doc");
  m.def("load_statistic_output_from_file",
        &loadStatisticOutputFromFile,
        py::arg("context"),
        py::arg("file_name"),
        py::keep_alive<0, 1>(),
        R"doc(
        Loads a StatisticOutput object from the given file.

        :param context: The HeContext to initialise the object with.
        :param file_name: The name of the file to load from.
        :raises RuntimeError: If the file does not contain a StatisticOutput
            or if loading fails because of an illegal header of the object
            in the file.
        :return: The output, of its own class (e.g. SimpleStatsOutput).
        )doc");
}

} // namespace

void bindAiClasses(py::module_& m)
{
  // Steps 1-2: HeProfile, OptimizationTarget and HeRunRequirements.
  bindHeProfile(m);
  bindHeRunRequirements(m);
  // Steps 3-4: the model encoder and the metadata of plain inputs.
  bindModelIoEncoder(m);
  bindPlainTensorMetadata(m);

  // Steps 5-6: the model bases PlainModel and HeModel, without members
  // (each names the other).
  bindModelBases(m);

  // Steps 7-8: hyper-parameters and the PlainModel members, then the
  // HeModel members.
  bindHyperParamsAndPlainModel(m);
  bindHeModel(m);

  // Steps 9-10: linear and logistic regression.
  bindLinearRegressionEstimator(m);
  bindLogisticRegression(m);

  // Step 11: neural networks.
  bindNeuralNet(m);

  // Step 12-13: private set intersection.
  bindRtsPsiManager(m);
  bindAggregatorPsiManager(m);

  // Steps 14-16: k-means, then the random forest (CrfPlain first: Crf
  // returns it).
  bindKMeans(m);
  bindCrfPlain(m);
  bindCrf(m);

  // Step 17: record linkage.
  bindRecordLinkage(m);

  // Steps 18-20: ARIMA, then XGBoostPlain and XGBoost.
  bindArima(m);
  bindXGBoost(m);

  // Steps 21-22: the encrypted table.
  bindField(m);
  bindTable(m);

  // Step 23: loaders.
  bindModelLoaders(m);

  // Step 24: the anti-money-laundering model.
  bindAml(m);

  // Steps 25-27: the data of statistics.
  bindAnalysisDataPlain(m);
  bindAnalysisData(m);
  bindAnalysisMetadata(m);

  // Step 28: StatisticApi, whose members act on every statistic.
  py::class_<StatisticApi, std::shared_ptr<StatisticApi>>(m, "StatisticApi",
                                                           STATISTIC_API_DOC)
    .def("compute",
         &StatisticApi::compute,
         py::keep_alive<0, 1>(),
         R"doc(
         Computes the statistics of this object on all data chunks added so
         far.

         :return: A StatisticOutput holding the encrypted results.
         )doc")
    .def("add_data",
         &StatisticApi::addData,
         py::arg("data"),
         R"doc(
         Adds encrypted data as an input. All metadata must be set with
         setMetadata() first. May be called several times to add several
         chunks; compute() then returns the result over all added chunks
         together.

         :param data: A CTileTensor, e.g. AnalysisData.get_data().
         )doc")
    .def("set_metadata",
         &StatisticApi::setMetadata,
         py::arg("metadata"),
         R"doc(
         Adds the metadata as an input. Must be called before addData(), and
         only once; with several data chunks, the metadata must be the
         aggregated metadata of all chunks planned to be added with
         add_data().

         :param metadata: An AnalysisMetadata.
         )doc");

  // Step 29: Statistic.
  py::class_<Statistic, StatisticApi, std::shared_ptr<Statistic>>(
    m, "Statistic",
    R"doc(
    An abstract class supporting statistic computation functions on
    encrypted data.
    )doc");

  // Step 30: StatisticOutput.
  py::class_<StatisticOutput, Saveable, std::shared_ptr<StatisticOutput>>(
    m, "StatisticOutput", "An abstract class holding an encrypted statistic output.")
    .def("decrypt_decode",
         &StatisticOutput::decryptDecode,
         R"doc(
         Decrypts this statistic output and returns a dictionary describing
         the statistic output in the plain.
         )doc");

  // Step 31: StatisticsCalculator.
  py::class_<StatisticsCalculator, StatisticApi,
             std::shared_ptr<StatisticsCalculator>>(m, "StatisticsCalculator",
                                                    STATISTIC_API_DOC)
    .def(py::init<const HeContext&, const nlohmann::json&>(),
         py::arg("he"),
         py::arg("params"),
         py::keep_alive<1, 2>(),
         R"doc(
         Constructs a calculator of the statistics named in params.

         :param he: An HeContext.
         :param params: A dictionary naming the statistics to be computed
             ("heatmap", "histogram", "simpleStats"), along with optional
             configurations of these statistics.
         )doc");

  // Step 32: heatmap and histogram.
  bindHeatmap(m);
  bindHeatmapOutput(m);
  bindHistogram(m);
  bindHistogramOutput(m);

  // Step 33: SimpleStats.
  py::class_<SimpleStats, Statistic, std::shared_ptr<SimpleStats>>(
    m, "SimpleStats",
    "A class supporting computation of simple statististics (such as mean) "
    "on encrypted data.")
    .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
         EMPTY_CTOR_DOC);

  // Step 34: SimpleStatsOutput.
  py::class_<SimpleStatsOutput, StatisticOutput,
             std::shared_ptr<SimpleStatsOutput>>(
    m, "SimpleStatsOutput",
    R"doc(
    A class representing the result of simple statistics (such as mean)
    computation over encrypted data.
    )doc")
    .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
         EMPTY_CTOR_DOC);
}

} // namespace tilecrypt::pybindings
