// Record linkage: RecordLinkageRuleType, RecordLinkageConfig,
// RecordLinkageRule, RecordLinkagePackage (opaque, carried as bytes) and
// RecordLinkageManager.

#include "PyTilecrypt.h"

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"

namespace tilecrypt::pybindings {

void bindRecordLinkage(py::module_& m)
{
  using namespace tilecrypt::er;
  using Release = py::call_guard<py::gil_scoped_release>;

  py::enum_<RecordLinkageRuleType>(
    m, "RecordLinkageRuleType", "How a column takes part in a matching rule.")
    .value("RL_RULE_EQUAL", RL_RULE_EQUAL)
    .value("RL_RULE_SIMILAR", RL_RULE_SIMILAR)
    .value("RL_RULE_NONE", RL_RULE_NONE)
    .export_values();

  py::class_<RecordLinkageConfig,
             SaveableBasic,
             std::shared_ptr<RecordLinkageConfig>>(
    m, "RecordLinkageConfig",
    "What both parties of a record linkage agree on: columns, name column "
    "and MinHash banding.")
    .def(py::init<>())
    .def("set_verbosity", &RecordLinkageConfig::setVerbosity,
         py::arg("verbosity"), "Sets how much the record-linkage objects print.")
    .def("set_num_bands_and_size_bands",
         &RecordLinkageConfig::setNumBandsAndSizeBands, py::arg("num_bands"),
         py::arg("size_bands"),
         "Sets the MinHash banding: num_bands bands of size_bands hashes.")
    .def("set_records_fields", &RecordLinkageConfig::setRecordsFields,
         py::arg("fields_names"), py::arg("title_of_name_field"),
         "Sets the columns of both tables, in order, and the name column.");

  py::class_<RecordLinkageRule,
             SaveableBasic,
             std::shared_ptr<RecordLinkageRule>>(
    m, "RecordLinkageRule",
    "A matching rule: per column, equal, similar or ignored.")
    .def(py::init<const RecordLinkageConfig&>(), py::arg("config"))
    .def("set_field", &RecordLinkageRule::setField, py::arg("field"),
         py::arg("rule_type"), py::arg("shingles_weight"),
         py::arg("shingles_size"),
         R"doc(
         Sets how a column takes part in the rule. Similar columns with the
         same shingle weight (1 to 9) and size (at least 2) form one group.
         )doc")
    .def("get_field_shingles_weight",
         &RecordLinkageRule::getFieldShinglesWeight, py::arg("field"),
         "The shingle weight of a similar column; -1 for other columns.")
    .def("get_field_shingles_size", &RecordLinkageRule::getFieldShinglesSize,
         py::arg("field"),
         "The shingle size of a similar column; -1 for other columns.");

  py::class_<RecordLinkagePackage,
             SaveableBasic,
             std::shared_ptr<RecordLinkagePackage>>(
    m, "RecordLinkagePackage",
    "A message of the record-linkage protocol; send it as the bytes of "
    "save_to_buffer and receive it with load_from_buffer.")
    .def(py::init<const RecordLinkageRule&>(), py::arg("rule"));

  py::class_<RecordLinkageManager>(
    m, "RecordLinkageManager",
    R"doc(
    One party of a record linkage. For every rule both parties call
    set_current_rule, encrypt_fields_for_equal_rule, apply_secret_key_to_records,
    match_records_by_equal_rule, encrypt_fields_for_similar_rule,
    apply_secret_key_to_records and match_records_by_similar_rule, exchanging
    the packages in between.
    )doc")
    .def(py::init<const RecordLinkageConfig&>(), py::arg("config"),
         py::keep_alive<1, 2>())
    .def("init_records_from_file", &RecordLinkageManager::initRecordsFromFile,
         py::arg("csv_path"), py::arg("num_of_samples_to_take") = -1, Release(),
         "Loads this party's records (-1: all).")
    .def("get_num_of_records", &RecordLinkageManager::getNumOfRecords)
    .def("set_current_rule", &RecordLinkageManager::setCurrentRule,
         py::arg("rule"), "Starts an iteration with the rule.")
    .def("get_next_expected_function_name",
         &RecordLinkageManager::getNextExpectedFunctionName,
         "The name of the step the protocol expects next.")
    .def("encrypt_fields_for_equal_rule",
         &RecordLinkageManager::encryptFieldsForEqualRule, Release())
    .def("apply_secret_key_to_records",
         &RecordLinkageManager::applySecretKeyToRecords,
         py::arg("package_other"), Release(),
         "Blinds the peer's package with this party's key, in place.")
    .def("match_records_by_equal_rule",
         &RecordLinkageManager::matchRecordsByEqualRule,
         py::arg("package_own"), py::arg("package_other"), Release())
    .def("encrypt_fields_for_similar_rule",
         &RecordLinkageManager::encryptFieldsForSimilarRule, Release())
    .def("match_records_by_similar_rule",
         &RecordLinkageManager::matchRecordsBySimilarRule,
         py::arg("package_own"), py::arg("package_other"), Release())
    .def("get_num_matched_records",
         &RecordLinkageManager::getNumMatchedRecords,
         py::arg("report_blocked") = false,
         "(records listed, records blocked).")
    .def("report_matched_records", &RecordLinkageManager::reportMatchedRecords,
         py::arg("report_blocked") = false,
         "Prints the matched records to standard output; returns (records "
         "listed, records blocked).");
}

} // namespace tilecrypt::pybindings
