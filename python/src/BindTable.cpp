// The encrypted table: FieldType, Field, ComparisonType, FieldVector and
// Table with its aggregate queries.
//
// Fields, vectors of fields and tables refer to the context they were made
// on; each Python object keeps the Python object of that context alive.

#include "PyTilecrypt.h"

#include "BoundVector.h"

#include <fstream>
#include <sstream>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/HeContext.h"
#include "hebase/FileUtils.h"

namespace tilecrypt::pybindings {

namespace {

/// A new Python Field owning f, keeping its context alive.
py::object fieldObject(Field f)
{
  // py::cast of an rvalue Field moves it into a new Python-owned instance. keepOwnContextAlive
  // then ties that instance to the Python object of the Field's context.
  py::object obj = py::cast(std::move(f));
  keepOwnContextAlive(obj);
  return obj;
}

/// A new Python FieldVector owning v, keeping its items' contexts alive.
py::object fieldVectorObject(std::vector<Field> v)
{
  // After the cast, v is moved from. The items are therefore read back through obj, which reaches
  // the vector Python now owns, and each item's context is kept alive.
  py::object obj = py::cast(std::move(v));
  boundvector::keepItemContextsAlive(obj, obj.cast<const std::vector<Field>&>());
  return obj;
}

/// The indicators of a column as a Python list of Field objects that share
/// the library's fields.
py::list indicatorList(const std::vector<std::shared_ptr<Field>>& fields)
{
  // Each shared_ptr is cast as it is, so the Python Field and the library's vector point to one
  // Field rather than to copies. That shared holder is what indicatorsFrom later detects.
  py::list res;
  for (const std::shared_ptr<Field>& f : fields) {
    py::object obj = py::cast(f);
    keepOwnContextAlive(obj);
    res.append(obj);
  }
  return res;
}

// Converts a Python list back into the shared_ptr vector that multIndicators takes. The first item
// that is not a Field stops the conversion with TypeError, and an empty list gives an empty
// vector.
std::vector<std::shared_ptr<Field>> indicatorsFrom(const py::list& items)
{
  std::vector<std::shared_ptr<Field>> res;
  // One slot per list item, so the loop pushes without reallocating.
  res.reserve(items.size());
  for (py::handle h : items) {
    if (!py::isinstance<Field>(h))
      throw py::type_error("indicators must be a list of Field objects");
    refreshView(h);
    // The reinterpret_cast is valid only because isinstance<Field> has just passed, which makes h
    // a pybind11 instance of Field.
    auto* inst = reinterpret_cast<py::detail::instance*>(h.ptr());
    // Fields of create_indicators_for_col are shared; any other Field (an
    // item of a FieldVector, say) is taken as a copy.
    if (py::detail::values_and_holders(inst).begin()->holder_constructed())
      res.push_back(h.cast<std::shared_ptr<Field>>());
    else
      res.push_back(std::make_shared<Field>(h.cast<const Field&>()));
  }
  // The result holds the same Fields for shared items and fresh copies for the others, in list
  // order.
  return res;
}

} // namespace

// Registers FieldType and Field. Field uses a shared_ptr holder so that indicator lists can share
// Fields with the library. Its constructor's keep_alive<1, 2> keeps the context alive, and the
// empty Field it makes is meant to be filled by one of the load methods.
void bindField(py::module_& m)
{
  // No export_values call is made, so the values are reached only through the enum, as in
  // FieldType.NUM.
  py::enum_<FieldType>(m, "FieldType",
                       "Type of field in an encrypted database (Table).")
    .value("HYBRID_BITWISE", HYBRID_BITWISE)
    .value("NUM", NUM)
    .value("INDICATORS", INDICATORS)
    .value("MASK", MASK);

  // The save and load pairs use the same serialised form: bytes from save_to_buffer can be given
  // to load_from_buffer on an empty Field made on the same context.
  py::class_<Field, std::shared_ptr<Field>>(
    m, "Field",
    R"doc(
    An encrypted value or column chunk of an encrypted database. A Field may
    be used as an input to the encrypted SQL queries of the Table class: one
    is created by Table.create_compare_value() and then passed to queries
    such as Table.count_query().
    )doc")
    .def(
      "save_to_buffer",
      [](const Field& f) {
        // Binary mode keeps the saved bytes unchanged. The result is a Python bytes object holding
        // the whole stream.
        std::ostringstream out(std::ios::out | std::ios::binary);
        f.save(out);
        return py::bytes(out.str());
      },
      R"doc(
      Saves this Field into a buffer.

      :return: A memory buffer containing the saved object.
      )doc")
    .def(
      "load_from_buffer",
      [](Field& f, const py::bytes& buf) {
        // The bytes are turned into a std::string to back the stream; f is changed in place and
        // nothing is returned.
        std::istringstream in(bytesToString(buf),
                              std::ios::in | std::ios::binary);
        f.load(in);
      },
      py::arg("buf"),
      R"doc(
      Loads this Field from a buffer. The loaded content replaces what the
      Field held; a buffer that is refused leaves the Field unchanged.

      :param buf: The memory buffer to load from.
      )doc")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         Constructs an empty Field, to be filled by a load.

         :param he: The HeContext to initialise the Field with.
         )doc")
    .def("save_to_file",
         &Field::saveToFile,
         py::arg("file_name"),
         R"doc(
         Saves this Field to a file.

         :param file_name: The name of the file to write.
         :return: The number of bytes written.
         )doc")
    .def("load_from_file",
         &Field::loadFromFile,
         py::arg("file_name"),
         R"doc(
         Loads this Field from a file written by save_to_file(); the loaded
         content replaces what the Field held.

         :param file_name: The name of the file to read.
         :return: The number of bytes read.
         )doc");
}

// Registers ComparisonType, FieldVector and Table. Every constructor uses keep_alive<1, 2> on the
// HeContext. Every method that returns Fields or CTiles wraps them with fieldObject,
// fieldVectorObject, indicatorList or keepItemContextsAlive, so results keep their contexts alive.
void bindTable(py::module_& m)
{
  py::enum_<ComparisonType>(m, "ComparisonType",
                            "Comparison types for :class:`Table` queries.")
    .value("IS_EQUAL", IS_EQUAL)
    .value("IS_GREATER", IS_GREATER)
    .value("IS_SMALLER", IS_SMALLER)
    .value("IS_GREATER_EQUAL", IS_GREATER_EQUAL)
    .value("IS_SMALLER_EQUAL", IS_SMALLER_EQUAL);

  // FieldVector is the Python type that fieldVectorObject produces. Its items are views, which is
  // why indicatorsFrom copies them instead of sharing.
  bindVectorOfViews<Field>(
    m, "FieldVector",
    "Vector (list) of fields for encrypted database (:class:`Table`)");

  using Cmp = ComparisonType;
  // Kept as a variable because the many overloads below are added one def at a time.
  py::class_<Table, Saveable, std::shared_ptr<Table>> cls(
    m, "Table",
    R"doc(
    A class representing an encrypted database. This Table supports the
    calculation of some data analysis functions on tabular data.
    )doc");

  // When inverse_optimisation_on is False, only IS_EQUAL comparisons work in the filtered queries.
  cls.def(py::init<const HeContext&, bool, bool>(),
          py::arg("he"),
          py::arg("one_slot_res") = false,
          py::arg("inverse_optimisation_on") = true,
          py::keep_alive<1, 2>(),
          R"doc(
          Constructs an empty Table.

          :param he: The HeContext.
          :param one_slot_res: If True, query results (such as sum and count)
              are aggregated into a single slot of the returned CTile, else
              they are spread over all its slots; False makes queries
              faster. Defaults to False.
          :param inverse_optimisation_on: Whether the inverse optimisation is
              used; if False, comparisons other than IS_EQUAL are not
              supported. Defaults to True.
          )doc");

  // A second constructor overload that reads the database from a path. pybind11 tries the empty
  // constructor first and falls back to this one when that fails to convert the arguments.
  cls.def(py::init([](const HeContext& he,
                      const std::string& csvFile,
                      bool oneSlotRes,
                      bool inverseOptimisationOn) {
            // A file that cannot be opened is an error, not an empty table.
            std::ifstream in =
              FileUtils::openIfstream(csvFile, std::ios::in, std::ios::badbit);
            // in is a local stream that is destroyed when the factory returns. keep_alive<1, 2>
            // applies to this overload too, with he as argument 2.
            return std::make_shared<Table>(he, in, oneSlotRes,
                                           inverseOptimisationOn);
          }),
          py::arg("he"),
          py::arg("csv_file"),
          py::arg("one_slot_res") = false,
          py::arg("inverse_optimisation_on") = true,
          py::keep_alive<1, 2>(),
          R"doc(
          Constructs a Table from a CSV file holding the database. The header
          line names the columns with their types ("name:NUM" or
          "name:HYBRID_BITWISE;bits").

          :param he: The HeContext.
          :param csv_file: The path of the CSV file.
          :param one_slot_res: As for the empty Table. Defaults to False.
          :param inverse_optimisation_on: As for the empty Table. Defaults to
              True.
          )doc");

  // The returned Fields share the library's objects. Passing this list to mult_indicators
  // therefore hands back the same Fields without copying them.
  cls.def(
    "create_indicators_for_col",
    [](const Table& t, const std::string& col, const Field& val, Cmp ct,
       bool multByMask) {
      return indicatorList(t.createIndicatorsForCol(col, val, ct, multByMask));
    },
    py::arg("col_name"),
    py::arg("val_to_compare"),
    py::arg("ct"),
    py::arg("mult_by_mask") = false,
    R"doc(
    Applies the comparison to the entries of the column and returns a list
    of indicators: the i-th Field of the result holds the indicators of the
    i-th Field of the column.

    :param col_name: The column to compare.
    :param val_to_compare: The value to compare with (create_compare_value()).
    :param ct: The comparison.
    :param mult_by_mask: Whether the indicators are multiplied by the stored
        mask. Defaults to False.
    :return: A list of Field objects.
    )doc");

  // The list given is converted by indicatorsFrom, and the result is a new Python list built by
  // indicatorList.
  cls.def(
    "mult_indicators",
    [](const Table& t, const std::string& col, const py::list& indicators) {
      return indicatorList(t.multIndicators(col, indicatorsFrom(indicators)));
    },
    py::arg("col_name"),
    py::arg("indicators"),
    R"doc(
    Multiplies each Field of the column by its indicator.

    :param col_name: The column the indicators were created for.
    :param indicators: The list returned by create_indicators_for_col().
    :return: A list of Field objects, one per Field of the column.
    )doc");

  // Docstring for the filtered overload of sum_query just below.
  const char* sumDoc = R"doc(
    Sum of the field_to_sum entries whose field_to_compare entry satisfies
    the comparison; post_process_sum_query() extracts the value. Raises
    RuntimeError when the table's inverse optimisation is off and ct is not
    IS_EQUAL.

    :param field_to_sum: The column to sum.
    :param field_to_compare: The column compared.
    :param compare_value: The value compared with (create_compare_value()).
    :param ct: The comparison.
    )doc";
  // sum_query has two overloads, told apart by argument count. sum_query("a", "b", v,
  // ComparisonType.IS_GREATER) selects this filtered one; sum_query("a") selects the whole-column
  // one.
  cls.def(
    "sum_query",
    [](const Table& t, const std::string& f, const std::string& cmpField,
       const Field& v, Cmp ct) { return fieldObject(t.sumQuery(f, cmpField, v, ct)); },
    py::arg("field_to_sum"),
    py::arg("field_to_compare"),
    py::arg("compare_value"),
    py::arg("ct"),
    sumDoc);
  // Whole-column form; its Field result is wrapped the same way, and the same
  // post_process_sum_query reads both.
  cls.def(
    "sum_query",
    [](const Table& t, const std::string& f) { return fieldObject(t.sumQuery(f)); },
    py::arg("field_to_sum"),
    R"doc(
    Sum of the whole column; post_process_sum_query() extracts the value.

    :param field_to_sum: The column to sum.
    )doc");
  // The Field returned by either sum_query form is passed back here; decoding needs the secret key
  // in the Table's context.
  cls.def("post_process_sum_query",
          &Table::postProcessSumQuery,
          py::arg("query_res"),
          R"doc(
          Post-processes a sum_query result and returns the sum; the Table's
          HeContext must hold the secret key.

          :param query_res: The result of sum_query().
          )doc");

  // The same filtered and whole-column pair as sum_query, again chosen by argument count.
  cls.def(
    "sum_squares_query",
    [](const Table& t, const std::string& f, const std::string& cmpField,
       const Field& v, Cmp ct) {
      return fieldObject(t.sumSquaresQuery(f, cmpField, v, ct));
    },
    py::arg("sum_squares_field"),
    py::arg("field_to_compare"),
    py::arg("compare_value"),
    py::arg("ct"),
    R"doc(
    Sum of squares of the sum_squares_field entries whose field_to_compare
    entry satisfies the comparison; the same RuntimeError rule as
    sum_query().

    :param sum_squares_field: The column whose squares are summed.
    :param field_to_compare: The column compared.
    :param compare_value: The value compared with.
    :param ct: The comparison.
    )doc");
  // Whole-column form of the sum of squares, also wrapped with fieldObject.
  cls.def(
    "sum_squares_query",
    [](const Table& t, const std::string& f) {
      return fieldObject(t.sumSquaresQuery(f));
    },
    py::arg("sum_squares_field"),
    R"doc(
    Sum of squares of the whole column; post_process_sum_squares_query()
    extracts the value.

    :param sum_squares_field: The column whose squares are summed.
    )doc");
  // Reads the Field from either sum_squares_query form.
  cls.def("post_process_sum_squares_query",
          &Table::postProcessSumSquaresQuery,
          py::arg("query_res"),
          R"doc(
          Post-processes a sum_squares_query result; the HeContext must hold
          the secret key.

          :param query_res: The result of sum_squares_query().
          )doc");

  // count_query has only a filtered form, which needs a compare value made by
  // create_compare_value.
  cls.def(
    "count_query",
    [](const Table& t, const std::string& cmpField, const Field& v, Cmp ct) {
      return fieldObject(t.countQuery(cmpField, v, ct));
    },
    py::arg("field_to_compare"),
    py::arg("compare_value"),
    py::arg("ct"),
    R"doc(
    Number of field_to_compare entries that satisfy the comparison; the
    count is extracted with post_process_count_query(). The same
    RuntimeError rule as sum_query().

    :param field_to_compare: The column compared.
    :param compare_value: The value compared with.
    :param ct: The comparison.
    )doc");
  // Decodes the Field from count_query; the secret key must be in the context.
  cls.def("post_process_count_query",
          &Table::postProcessCountQuery,
          py::arg("query_res"),
          R"doc(
          Post-processes a count_query result and returns the count; the
          HeContext must hold the secret key.

          :param query_res: The result of count_query().
          )doc");

  // The filtered average returns a vector of Fields, wrapped as a FieldVector. The whole-column
  // form returns a (Field, int) tuple instead, and post_process_average_query has one overload for
  // each shape.
  cls.def(
    "average_query",
    [](const Table& t, const std::string& f, const std::string& cmpField,
       const Field& v, Cmp ct) {
      return fieldVectorObject(t.averageQuery(f, cmpField, v, ct));
    },
    py::arg("average_field"),
    py::arg("field_to_compare"),
    py::arg("compare_value"),
    py::arg("ct"),
    R"doc(
    Average of the average_field entries whose field_to_compare entry
    satisfies the comparison; post_process_average_query() extracts the
    average. The same RuntimeError rule as sum_query().

    :param average_field: The column averaged.
    :param field_to_compare: The column compared.
    :param compare_value: The value compared with.
    :param ct: The comparison.
    :return: A FieldVector.
    )doc");
  cls.def(
    "average_query",
    [](const Table& t, const std::string& f) {
      // The pair's int passes through as a Python int. Only the Field needs wrapping so that it
      // keeps its context alive.
      std::pair<Field, int> res = t.averageQuery(f);
      return py::make_tuple(fieldObject(std::move(res.first)), res.second);
    },
    py::arg("average_field"),
    R"doc(
    Average of the whole column; the result is a tuple of (Field, int) for
    post_process_average_query().

    :param average_field: The column averaged.
    )doc");
  // overload_cast with py::const_ selects the const member that takes a vector of Fields; the next
  // def selects the pair overload. pybind11 tries them in this order and uses the first whose
  // argument converts.
  cls.def("post_process_average_query",
          py::overload_cast<const std::vector<Field>&>(
            &Table::postProcessAverageQuery, py::const_),
          py::arg("query_res"),
          R"doc(
          Post-processes the result of the filtered average_query() and
          returns the average; the HeContext must hold the secret key.

          :param query_res: The FieldVector returned by average_query().
          )doc");
  // A two-item tuple such as the one from the column form converts to the std::pair parameter.
  cls.def("post_process_average_query",
          py::overload_cast<const std::pair<Field, int>&>(
            &Table::postProcessAverageQuery, py::const_),
          py::arg("query_res"),
          R"doc(
          Post-processes the result of the column form of average_query()
          and returns the average.

          :param query_res: The (Field, int) pair returned by average_query().
          )doc");

  // Mirrors the filtered average_query: the vector of Fields becomes a FieldVector.
  cls.def(
    "standard_deviation_query",
    [](const Table& t, const std::string& f, const std::string& cmpField,
       const Field& v, Cmp ct) {
      return fieldVectorObject(t.standardDeviationQuery(f, cmpField, v, ct));
    },
    py::arg("std_dev_field"),
    py::arg("field_to_compare"),
    py::arg("compare_value"),
    py::arg("ct"),
    R"doc(
    Standard deviation of the std_dev_field entries whose field_to_compare
    entry satisfies the comparison; post_process_std_dev_query() extracts
    it. The same RuntimeError rule as sum_query().

    :param std_dev_field: The column.
    :param field_to_compare: The column compared.
    :param compare_value: The value compared with.
    :param ct: The comparison.
    :return: A FieldVector.
    )doc");
  cls.def(
    "standard_deviation_query",
    [](const Table& t, const std::string& f) {
      // Here the pair holds a whole vector, so the tuple's first item is a FieldVector made by
      // fieldVectorObject, giving (FieldVector, int).
      std::pair<std::vector<Field>, int> res = t.standardDeviationQuery(f);
      return py::make_tuple(fieldVectorObject(std::move(res.first)),
                            res.second);
    },
    py::arg("std_dev_field"),
    R"doc(
    Standard deviation of the whole column; the result is a tuple of
    (FieldVector, int) for post_process_std_dev_query().

    :param std_dev_field: The column.
    )doc");
  // Takes the FieldVector from the filtered form.
  cls.def("post_process_std_dev_query",
          py::overload_cast<const std::vector<Field>&>(
            &Table::postProcessStdDevQuery, py::const_),
          py::arg("query_res"),
          R"doc(
          Post-processes a standard_deviation_query() result and returns the
          standard deviation; the HeContext must hold the secret key.

          :param query_res: The FieldVector returned by the filtered form.
          )doc");
  // Takes the (FieldVector, int) tuple: the FieldVector converts to the vector and the int to the
  // pair's second member.
  cls.def("post_process_std_dev_query",
          py::overload_cast<const std::pair<std::vector<Field>, int>&>(
            &Table::postProcessStdDevQuery, py::const_),
          py::arg("query_res"),
          R"doc(
          The same for the (FieldVector, int) pair returned by the column
          form.

          :param query_res: The pair returned by standard_deviation_query().
          )doc");

  // Two overloads told apart by the type of the second argument. create_compare_value(5, "age")
  // takes the bit length from that column; create_compare_value(5, 8) uses 8 bits.
  cls.def(
    "create_compare_value",
    [](const Table& t, int value, const std::string& col, bool isSigned) {
      return fieldObject(t.createCompareValue(value, col, isSigned));
    },
    py::arg("value_to_seek"),
    py::arg("column_name"),
    py::arg("is_signed") = false,
    R"doc(
    Creates a hybrid bitwise value for comparison queries, with the bit
    length of the named column.

    :param value_to_seek: The value.
    :param column_name: The bitwise column it will be compared with.
    :param is_signed: Whether the value is signed. Defaults to False.
    )doc");
  cls.def(
    "create_compare_value",
    [](const Table& t, int value, int bitLen, bool isSigned) {
      return fieldObject(t.createCompareValue(value, bitLen, isSigned));
    },
    py::arg("value_to_seek"),
    py::arg("bit_len"),
    py::arg("is_signed") = false,
    R"doc(
    Creates a hybrid bitwise value for comparison queries with an explicit
    number of bits.

    :param value_to_seek: The value.
    :param bit_len: The number of bits.
    :param is_signed: Whether the value is signed. Defaults to False.
    )doc");

  // Changes the flag after construction. The rule on comparisons other than IS_EQUAL then follows
  // the new value.
  cls.def("set_inverse_optimization",
          &Table::setInverseOptimization,
          py::arg("flag"),
          "Sets inverseOptimisation flag to the given value.");
  cls.def(
    "get_cell_content",
    [](Table& t, const std::string& col, int row) {
      // The CTiles are copied into a new vector that Python owns and exposes as a CTileVector.
      // keepItemContextsAlive then ties each CTile to its context.
      py::object obj = py::cast(std::vector<CTile>(t.getCellContent(col, row)));
      boundvector::keepItemContextsAlive(obj, obj.cast<const std::vector<CTile>&>());
      return obj;
    },
    py::arg("col_name"),
    py::arg("row_num"),
    R"doc(
    Returns a copy of the CTiles of the Field with index row_num of the
    named column.

    :param col_name: The column.
    :param row_num: The index of the Field in the column.
    :rtype: CTileVector
    )doc");
  // Bound directly; the count comes from the Table itself.
  cls.def("get_num_of_rows",
          &Table::getNumOfRows,
          "Returns the number of entries in this database.");
}

} // namespace tilecrypt::pybindings
