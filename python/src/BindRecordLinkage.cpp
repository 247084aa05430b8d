// Record linkage: RecordLinkageConfig, RecordLinkageRuleType,
// RecordLinkageRule, RecordLinkagePackage and RecordLinkageManager. The
// configuration, rule and package are SaveableBasic objects, so the parties'
// processes exchange packages as bytes (save_to_buffer, load_from_buffer).

#include "PyTilecrypt.h"

#include <sstream>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"

namespace tilecrypt::pybindings {

namespace {

/// The object's text at the regular verbosity, titled with its class name.
std::string describe(const Printable& p, const std::string& title)
{
  // The text is produced at VERBOSITY_REGULAR, a level fixed here and passed to debugPrint with
  // the given title. It is collected in a string stream rather than printed, so __repr__ can
  // return it.
  std::ostringstream out;
  p.debugPrint(title, VERBOSITY_REGULAR, out);
  return out.str();
}

// Shared parameter text appended to the docstrings of the rule constructor and the manager
// constructor, both of which take a configuration.
const char* const CONFIG_PARAM_DOC = R"doc(
    :param config: The Record-Linkage configuration
        with record field definitions and various tunings
        of the Record-Linkage algorithm and heuristics.
    )doc";

} // namespace

// Registers the record-linkage types. RecordLinkageConfig, RecordLinkageRule and
// RecordLinkagePackage all name SaveableBasic as their base, so SaveableBasic must already be
// registered when this runs.
void bindRecordLinkage(py::module_& m)
{
  using namespace tilecrypt::er;

  // Held by std::shared_ptr, as the rule and the package are, so all three use the same holder
  // type over their common SaveableBasic base.
  py::class_<RecordLinkageConfig, SaveableBasic,
             std::shared_ptr<RecordLinkageConfig>>(
    m, "RecordLinkageConfig",
    R"doc(
    RecordLinkageConfig class with record field definitions
    and various tunings of the Record-Linkage algorithm and heuristics.
    )doc")
    .def(py::init<>(), "Construct a new RecordLinkageConfig object.")
    .def(py::init<const RecordLinkageConfig&>(),
         py::arg("src"),
         R"doc(
         Copy c'tor.

         :param src: A RecordLinkageConfig.
         )doc")
    .def("set_verbosity",
         &RecordLinkageConfig::setVerbosity,
         py::arg("verbosity"),
         R"doc(
         Set the verbosity level

         :param verbosity: The desired verbosity level
         :type verbosity: Verbosity
         )doc")
    .def("get_verbosity", &RecordLinkageConfig::getVerbosity,
         "Get the Verbosity level.")
    .def("set_num_bands_and_size_bands",
         &RecordLinkageConfig::setNumBandsAndSizeBands,
         py::arg("num_bands"),
         py::arg("size_bands"),
         R"doc(
         Set the number of bands and the number of hashes per band, used by
         the min-hash algorithm.

         :param num_bands: The number of bands to use.
         :param size_bands: The number of hashes per band.
         )doc")
    .def("get_num_bands", &RecordLinkageConfig::getNumBands,
         "Get the number of bands used by the min-hash algorithm")
    .def("get_size_bands", &RecordLinkageConfig::getSizeBands,
         "Get the number of hashes per band used by the min-hash algorithm")
    .def(
      "set_records_fields",
      [](RecordLinkageConfig& c, const py::list& names, const py::str& nameField) {
        // fields has one slot per list item and is filled in list order.
        std::vector<std::string> fields(names.size());
        for (size_t i = 0; i < fields.size(); ++i) {
          py::object item = names[i];
          // An item that is not a str is stored as its str(), so 3 becomes "3" rather than raising
          // TypeError.
          fields[i] = py::isinstance<py::str>(item)
                        ? item.cast<std::string>()
                        : py::str(item).cast<std::string>();
        }
        // All conversion is finished before setRecordsFields is called, so an error while reading
        // the list leaves the configuration unchanged.
        c.setRecordsFields(fields, nameField.cast<std::string>());
      },
      py::arg("fields_names"),
      py::arg("name_field_name"),
      R"doc(
      Set the field names. A name field that is not among the field names is
      refused and the configuration is left as it was.

      :param fields_names: Both players CSV files contain these fields by the order given here.
      :param name_field_name: The name of the name field used by some name related heuristics.
      )doc")
    .def(
      "get_fields_names",
      [](const RecordLinkageConfig& c) { return c.getFieldsNames(); },
      "Get the fields names in order")
    .def(
      "get_name_field_name",
      [](const RecordLinkageConfig& c) { return c.getTitleOfNameField(); },
      "Get the name of the name field (used by some name related "
      "heuristics).")
    .def("is_fully_initialized", &RecordLinkageConfig::isFullyInitialized,
         "Returns true if all required fields are set")
    .def(
      "__repr__",
      [](const RecordLinkageConfig& c) {
        // Uses describe's fixed title and level, so the output does not depend on how the object
        // is later printed elsewhere.
        return describe(c, "RecordLinkageConfig");
      },
      "Prints the RecordLinkageConfig's content.");

  // export_values makes RL_RULE_EQUAL, RL_RULE_SIMILAR and RL_RULE_NONE available at module scope
  // as well as under RecordLinkageRuleType.
  py::enum_<RecordLinkageRuleType>(
    m, "RecordLinkageRuleType",
    "Rule types for the Privacy-Preserving Record-Linkage (PPRL) protocol.")
    .value("RL_RULE_EQUAL", RL_RULE_EQUAL)
    .value("RL_RULE_SIMILAR", RL_RULE_SIMILAR)
    .value("RL_RULE_NONE", RL_RULE_NONE)
    .export_values();

  // A rule is built from a configuration and is later given to a package or to the manager through
  // set_current_rule. set_field's defaults of 1 and 5 apply whenever the caller omits
  // shingles_weight or shingles_size.
  py::class_<RecordLinkageRule, SaveableBasic, std::shared_ptr<RecordLinkageRule>>(
    m, "RecordLinkageRule",
    R"doc(
    RecordLinkageRule class. Describes a rule in the record linkage
    process.
    )doc")
    .def(py::init<const RecordLinkageConfig&>(),
         py::arg("config"),
         (std::string("Construct a new RecordLinkageRule object.\n") +
          CONFIG_PARAM_DOC)
           .c_str())
    .def(py::init<const RecordLinkageRule&>(),
         py::arg("src"),
         R"doc(
         Copy c'tor.

         :param src: A RecordLinkageRule.
         )doc")
    .def("set_field",
         &RecordLinkageRule::setField,
         py::arg("field_name"),
         py::arg("type"),
         py::arg("shingles_weight") = 1,
         py::arg("shingles_size") = 5,
         R"doc(
         Set a rule for a given field

         :param field_name: The field; it must appear in the
             RecordLinkageConfig given to the constructor.
         :param type: The rule type to apply to that field.
         :param shingles_weight: If the rule is RL_RULE_SIMILAR, the weight of
             the shingles generated by that rule (1 to 9). Defaults to 1.
         :param shingles_size: If the rule is RL_RULE_SIMILAR, the size of the
             shingles generated by that rule. Defaults to 5.
         )doc")
    .def("get_field_rule_type",
         &RecordLinkageRule::getFieldRuleType,
         py::arg("field_name"),
         R"doc(
         Get the rule type of a given field

         :param field_name: name of the field
         )doc")
    .def("get_field_shingles_weight",
         &RecordLinkageRule::getFieldShinglesWeight,
         py::arg("field_name"),
         R"doc(
         Get the shingles weight generated for a given field

         :param field_name: name of the field
         )doc")
    .def("get_field_shingles_size",
         &RecordLinkageRule::getFieldShinglesSize,
         py::arg("field_name"),
         R"doc(
         Get the shingles size generated for a given field

         :param field_name: name of the field
         )doc")
    .def(
      "__repr__",
      [](const RecordLinkageRule& r) { return describe(r, "RecordLinkageRule"); },
      "Prints the RecordLinkageRule's content.");

  // Packages are what the two managers exchange. The two encrypt_fields_* methods return them,
  // apply_secret_key_to_records changes one in place, and each match method takes one package of
  // each side.
  py::class_<RecordLinkagePackage, SaveableBasic,
             std::shared_ptr<RecordLinkagePackage>>(
    m, "RecordLinkagePackage",
    R"doc(
    RecordLinkagePackage class. Container for data to be passed between
    the participants in the record linkage protocol. A package travels as
    the bytes of save_to_buffer(); the receiving party loads them into an
    empty package with load_from_buffer(), which validates them.
    )doc")
    .def(py::init([] {
           // A package cannot be built without a rule, so the no-argument constructor makes one
           // over a default-constructed RecordLinkageConfig. load_from_buffer is then meant to
           // fill that placeholder.
           return std::make_shared<RecordLinkagePackage>(
             RecordLinkageRule(RecordLinkageConfig()));
         }),
         "An empty package, to be filled by load_from_buffer().")
    .def(py::init<const RecordLinkageRule&>(),
         py::arg("rule"),
         R"doc(
         An empty package carrying the rule.

         :param rule: A RecordLinkageRule.
         )doc")
    .def(py::init<const RecordLinkagePackage&>(),
         py::arg("src"),
         R"doc(
         Copy c'tor.

         :param src: A RecordLinkagePackage.
         )doc")
    .def(
      "__repr__",
      [](const RecordLinkagePackage& p) {
        // Uses the same describe helper and fixed level as the config and the rule.
        return describe(p, "RecordLinkagePackage");
      },
      "Prints the RecordLinkagePackage's content.");

  // No holder is given, so the manager is held by std::unique_ptr. Within each iteration the
  // methods follow an order. First comes set_current_rule. For RL_RULE_EQUAL fields, each side
  // then runs encrypt_fields_for_equal_rule, applies its key to the other side's package with
  // apply_secret_key_to_records, and calls match_records_by_equal_rule. The similar-rule steps
  // follow in the same pattern. The report methods come after all rules.
  // get_next_expected_function_name names the step the manager expects next.
  py::class_<RecordLinkageManager>(
    m, "RecordLinkageManager",
    R"doc(
    RecordLinkageManager class for managing the
    Privacy-Preserving Record-Linkage (PPRL) protocol.
    See example for how to use this class in
    examples/analytics.py
    )doc")
    .def(py::init<const RecordLinkageConfig&>(),
         py::arg("config"),
         (std::string("Constructs a manager on its own copy of the "
                      "configuration: later changes to config do not reach "
                      "it.\n") +
          CONFIG_PARAM_DOC)
           .c_str())
    .def("init_records_from_file",
         &RecordLinkageManager::initRecordsFromFile,
         py::arg("csv_path"),
         py::arg("num_of_samples_to_take") = -1,
         R"doc(
         Reads record from file and performs pre-processing and
         encryption

         :param csv_path: The path of the CSV file that holds the table records.
         :param num_of_samples_to_take: The number of records to read. The
             default is -1, which reads all records.
         )doc")
    .def("get_num_of_records", &RecordLinkageManager::getNumOfRecords,
         "Get the number of processed records.")
    .def("set_current_rule",
         &RecordLinkageManager::setCurrentRule,
         py::arg("rule"),
         R"doc(
         Sets the rule for the following iteration of the protocol. If the
         rule has RL_RULE_EQUAL fields, the equal-rule steps
         (encryptFieldsForEqualRule, applySecretKeyToRecords,
         matchRecordsByEqualRule) come first. In each iteration the rule is
         tried only on records that are not yet matched, as the Similarity
         Graph tells.

         :param rule: The rule; it is also added to the output packages.
         )doc")
    .def("encrypt_fields_for_equal_rule",
         &RecordLinkageManager::encryptFieldsForEqualRule,
         R"doc(
         Concatenates the contents of the fields under RL_RULE_EQUAL, hashes
         them, maps the hash to an EC point and multiplies it by this
         manager's secret key.

         :return: The package of encrypted data to transfer to the other
             participant.
         )doc")
    .def("match_records_by_equal_rule",
         &RecordLinkageManager::matchRecordsByEqualRule,
         py::arg("package_own"),
         py::arg("package_other"),
         R"doc(
         Finds the matching records from two doubly encrypted packages. If the
         current rule also has RL_RULE_SIMILAR fields, the matches are held
         until the end of the iteration; otherwise they update the Similarity
         Graph.

         :param package_own: The package that came from this manager after the
             other participant applied its secret key.
         :param package_other: The package that came from the other
             participant's manager after this manager applied its secret key.
         )doc")
    .def("encrypt_fields_for_similar_rule",
         &RecordLinkageManager::encryptFieldsForSimilarRule,
         R"doc(
         Works on the records that matched in the previous steps if the
         current rule has RL_RULE_EQUAL fields, else on all records not yet
         matched. Builds the shingle set of each record, computes its
         min-hashes, maps the hashes to EC points and multiplies them by this
         manager's secret key.

         :return: The package to transfer to the other participant.
         )doc")
    .def("match_records_by_similar_rule",
         &RecordLinkageManager::matchRecordsBySimilarRule,
         py::arg("package_own"),
         py::arg("package_other"),
         R"doc(
         Finds the matching records from two doubly encrypted packages. If the
         current rule has RL_RULE_EQUAL fields, the matches are intersected
         with those of the equal-rule part. The matches update the Similarity
         Graph.

         :param package_own: As for match_records_by_equal_rule.
         :param package_other: As for match_records_by_equal_rule.
         )doc")
    .def("apply_secret_key_to_records",
         &RecordLinkageManager::applySecretKeyToRecords,
         py::arg("package_other"),
         R"doc(
         Given a package from the other participant, multiplies each EC point
         by the secret key of this manager, in place.

         :param package_other: The package from the other participant.
         )doc")
    .def("report_matched_records",
         &RecordLinkageManager::reportMatchedRecords,
         py::arg("report_blocked") = false,
         R"doc(
         Find and print matching pairs of records of both parties' tables,
         after all the steps of the protocol.

         :param report_blocked: Whether to include "blocked" records (records
             matched with more than one record) in the report.
         :return: (number of matching records, number of blocked records).
         )doc")
    .def("get_num_matched_records",
         &RecordLinkageManager::getNumMatchedRecords,
         py::arg("report_blocked") = false,
         R"doc(
         Find matching pairs of records of both parties' tables, after all
         the steps of the protocol. Prints nothing.

         :param report_blocked: Whether to include "blocked" records (records
             matched with more than one record).
         :return: (number of matched records, number of blocked records).
         )doc")
    .def("report_matched_records_along_with_other_side_records",
         &RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords,
         py::arg("rlm"),
         py::arg("report_blocked") = false,
         R"doc(
         Like report_matched_records, but the printout also shows, through the
         other side's manager, the other side's information on each matched
         record. Meant for debugging only, since no side is expected to hold
         both managers.

         :param rlm: The "other" party's manager.
         :param report_blocked: Whether to include "blocked" records.
         :return: (number of matching records, number of blocked records).
         )doc")
    .def("get_next_expected_function_name",
         &RecordLinkageManager::getNextExpectedFunctionName,
         R"doc(
         Get the next expected function to be called according to the
         current state of this RecordLinkageManager and by the protocol.
         )doc");
}

} // namespace tilecrypt::pybindings
