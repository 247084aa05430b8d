// Statistics over encrypted tables: the plain and encrypted data sets, their
// metadata, and the heatmap and histogram statistics with their outputs.
// The statistic base classes, the calculator and the simple statistics are
// created by bindAiClasses itself (BindAi.cpp).
//
// Every object made on a context keeps the Python object of that context
// alive; results keep alive the object they came from.

#include "PyTilecrypt.h"

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"

namespace tilecrypt::pybindings {

namespace {

// Shared docstring for the constructors of Heatmap, HeatmapOutput, Histogram and HistogramOutput.
// Each of them takes only an HeContext and builds an object with nothing computed yet.
const char* const EMPTY_CTOR_DOC = R"doc(
    A constructor. Constructs an empty object.

    :param he: An HeContext.
    )doc";

} // namespace

// Registers the plain data set. It takes no HeContext, so no keep_alive is needed. The unique_ptr
// holder gives the Python object sole ownership of its C++ instance.
void bindAnalysisDataPlain(py::module_& m)
{
  // with_header defaults to True, so a CSV without a header line must pass False. Otherwise its
  // first record is read as column names.
  py::class_<AnalysisDataPlain, std::unique_ptr<AnalysisDataPlain>>(
    m, "AnalysisDataPlain",
    R"doc(
    Holds plain data that can be encrypted and used as an input to statistic
    computation over encrypted data.
    )doc")
    .def(py::init<const std::string&, bool>(),
         py::arg("csv_path"),
         py::arg("with_header") = true,
         R"doc(
         Reads and stores the data from the given CSV file; rows are the data
         records, columns the data features. If "withHeader" is true, the
         first line of the file holds the column names; otherwise default
         column names are used.

         :param csv_path: The path to the CSV file.
         :param with_header: Whether the first line holds the column names.
             Defaults to True.
         )doc")
    .def("get_column_names",
         &AnalysisDataPlain::getColumnNames,
         "Returns the column names of the data set used to initialise this "
         "object.");
}

// Registers the encrypted data set with Saveable as its Python base, so the methods bound on
// Saveable apply to it. keep_alive<1, 2> on the constructor ties the new object (argument 1) to
// the HeContext (argument 2). get_data returns a new CTileTensor by value that keeps its own
// context alive. get_metadata returns a new AnalysisMetadata, and its keep_alive<0, 1> makes that
// result keep d alive. chain_index -1 asks for the highest chain index.
void bindAnalysisData(py::module_& m)
{
  py::class_<AnalysisData, Saveable, std::shared_ptr<AnalysisData>>(
    m, "AnalysisData",
    R"doc(
    Holds encrypted data and metadata on which statistics can be computed
    (e.g. histogram, correlation heatmap).
    )doc")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         A constructor.

         :param he: An HeContext.
         )doc")
    .def("encode_encrypt",
         &AnalysisData::encodeEncrypt,
         py::arg("plain_data"),
         py::arg("chain_index") = -1,
         R"doc(
         Encodes and encrypts the plain data. Before encryption some
         preprocessing computes additional metadata that supports statistics
         on the encrypted data; data and metadata are both encrypted and
         stored in this object.

         :param plain_data: An AnalysisDataPlain.
         :param chain_index: The chain index to encrypt with; if -1, the
             highest available chain index is used. Defaults to -1.
         )doc")
    .def("get_column_names",
         &AnalysisData::getColumnNames,
         "Returns the column names of the data set which this object "
         "encrypts.")
    .def(
      "get_data",
      [](const AnalysisData& d) { return CTileTensor(d.getData()); },
      KeepOwnContextAlive(),
      "Returns the encrypted data stored by this object.")
    .def(
      "get_metadata",
      [](const AnalysisData& d) { return AnalysisMetadata(d.getMetadata()); },
      py::keep_alive<0, 1>(),
      "Returns the encrypted metadata stored by this object.");
}

// AnalysisMetadata is also a Saveable built on a context, with the same keep_alive<1, 2> on its
// constructor. init fills it from one plain data set. add folds in the metadata of another chunk,
// so a combined data set can be described chunk by chunk. The column lists must match exactly and
// in order, or add raises ValueError.
void bindAnalysisMetadata(py::module_& m)
{
  py::class_<AnalysisMetadata, Saveable, std::shared_ptr<AnalysisMetadata>>(
    m, "AnalysisMetadata",
    R"doc(
    Holds the encrypted metadata of one or more data chunks, usable as an
    input to statistics on encrypted data (e.g. heatmap, histogram).
    )doc")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         A constructor. Creates an empty object.

         :param he: An HeContext.
         )doc")
    .def("init",
         &AnalysisMetadata::init,
         py::arg("data"),
         R"doc(
         Initialises this object to contain the metadata of the given
         plaintext data.

         :param data: An AnalysisDataPlain.
         )doc")
    .def("add",
         &AnalysisMetadata::add,
         py::arg("other"),
         R"doc(
         Aggregates other into this one: if this holds the metadata of data
         set A and other that of data set B, this is updated to hold the
         metadata of the combined data set. The column names of A must be
         exactly those of B, in the same order; raises ValueError if they
         differ (order counts).

         :param other: An AnalysisMetadata.
         )doc")
    .def(
      "get_column_names",
      [](const AnalysisMetadata& md) { return md.getColumnNames(); },
      "Returns the column names of the data set corresponding to this "
      "metadata.");
}

// Statistic must already be registered when this runs, because pybind11 refuses a base class it
// does not know. The constructor's keep_alive<1, 2> keeps the context alive as long as the
// Heatmap.
void bindHeatmap(py::module_& m)
{
  py::class_<Heatmap, Statistic, std::shared_ptr<Heatmap>>(
    m, "Heatmap",
    "A class supporting correlation Heatmap computation on encrypted data.")
    .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
         EMPTY_CTOR_DOC);
}

// Same pattern over StatisticOutput: the output type is an empty object on a context until filled.
void bindHeatmapOutput(py::module_& m)
{
  py::class_<HeatmapOutput, StatisticOutput, std::shared_ptr<HeatmapOutput>>(
    m, "HeatmapOutput",
    R"doc(
    A class representing the result of correlation heatmap computation over
    encrypted data.
    )doc")
    .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
         EMPTY_CTOR_DOC);
}

// Histogram mirrors Heatmap: a Statistic base, a context-only constructor and keep_alive<1, 2>.
void bindHistogram(py::module_& m)
{
  py::class_<Histogram, Statistic, std::shared_ptr<Histogram>>(
    m, "Histogram", "A class supporting Histogram computation on encrypted data.")
    .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
         EMPTY_CTOR_DOC);
}

// HistogramOutput mirrors HeatmapOutput; StatisticOutput must be registered first.
void bindHistogramOutput(py::module_& m)
{
  py::class_<HistogramOutput, StatisticOutput, std::shared_ptr<HistogramOutput>>(
    m, "HistogramOutput",
    R"doc(
    A class representing the result of histogram computation over encrypted
    data.
    )doc")
    .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
         EMPTY_CTOR_DOC);
}

} // namespace tilecrypt::pybindings
