/*
 * Opens an HDF5 file read-only, either from a path or by copying a stream to a temporary file, and
 * reads one dataset at a time into a DoubleTensor. readData first checks that the path exists.
 * readDataset then checks type class, rank and size before allocating, and reads every value as a
 * native double. The parse helpers only append a dataset name to a layer path. HDF5 errors become
 * standard exceptions that carry the path in the message.
 */
#include "ai/H5Parser.h"

#include <H5Cpp.h>

#include <climits>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "hebase/FileUtils.h"

namespace tilecrypt {

namespace {

const std::ios_base::iostate FAIL_BITS =
  std::ios_base::failbit | std::ios_base::badbit;

} // namespace

H5Parser::H5Parser(const std::string& fileName)
  : file(std::make_unique<H5::H5File>())
{
  // Stops the HDF5 library from printing its error stack; failures arrive as exceptions, which are
  // handled below.
  H5::Exception::dontPrint();
  // The path is opened as a plain binary stream before HDF5 opens it, and that stream stays open
  // until HDF5 holds the file.
  std::ifstream probe =
    FileUtils::openIfstream(fileName, std::ios_base::binary, FAIL_BITS);
  try {
    file->openFile(fileName, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
  } catch (const std::exception& e) {
    // The HDF5 error stays attached as a nested exception.
    std::throw_with_nested(std::runtime_error(
      std::string("Reading HDF5 from input file failed") + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error("Reading HDF5 from input file failed: unknown "
                             "exception");
  }
  probe.close();
}

H5Parser::H5Parser(std::istream& in) : file(std::make_unique<H5::H5File>())
{
  H5::Exception::dontPrint();
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string tmpName = dir + "/tmp.h5";
  try {
    {
      std::ofstream out =
        FileUtils::openOfstream(tmpName, std::ios_base::binary, FAIL_BITS);
      out << in.rdbuf();
      // Closed explicitly so the whole copy is written before HDF5 opens the file.
      out.close();
    }
    try {
      file->openFile(tmpName, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(
        std::string("Reading HDF5 from input stream failed: ") + e.what() +
        " (loaded from temporary file " + tmpName + ")"));
    } catch (...) {
      throw std::runtime_error(
        "Reading HDF5 from input stream failed (loaded from temporary file " +
        tmpName + ")");
    }
  } catch (...) {
    // The temporary directory is removed on the failure path here and on the success path below.
    FileUtils::removeDir(dir);
    throw;
  }
  FileUtils::removeDir(dir);
}

H5Parser::~H5Parser()
{
  try {
    // An exception leaving a destructor would end the program, so any close failure is dropped.
    file->close();
  } catch (...) {
    // Closing never fails the owner.
  }
}

bool H5Parser::objectExists(const std::string& path) const
{
  H5::Exception::dontPrint();
  try {
    H5O_info_t info;
    H5::H5Location& loc = *file;
    // getObjinfo throws an H5::Exception for a path it can't resolve, and that becomes false;
    // exceptions of other types pass through.
    loc.getObjinfo(path.c_str(), info);
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

void H5Parser::readData(const std::string& path, DoubleTensor& out) const
{
  // Checking first lets a missing path be reported as std::invalid_argument, kept apart from read
  // failures.
  if (!objectExists(path))
    throw std::invalid_argument(
      "Reading HDF5 data failed, missing object under path: " + path);
  try {
    readDataset(path, out);
  } catch (const H5::Exception& e) {
    throw std::runtime_error("Reading HDF5 data failed under path " + path +
                             ": " + e.getFuncName() + ": " + e.getDetailMsg());
  }
}

void H5Parser::readDataset(const std::string& path, DoubleTensor& out) const
{
  H5::DataSet ds = file->openDataSet(path, H5::DSetAccPropList::DEFAULT);
  const H5T_class_t cls = ds.getDataType().getClass();
  // The unsigned cast turns a negative class value into a huge one, so it is refused along with
  // every class above 1.
  if (static_cast<unsigned>(cls) > 1)
    throw std::runtime_error(
      "Reading HDF5 data failed, unsupported data type: " +
      std::to_string(static_cast<int>(cls)) + ". Expecting H5T_INTEGER (" +
      std::to_string(static_cast<int>(H5T_INTEGER)) + ") or H5T_FLOAT (" +
      std::to_string(static_cast<int>(H5T_FLOAT)) + ")");
  H5::DataSpace space = ds.getSpace();
  const int rank = space.getSimpleExtentNdims();
  // A negative rank means the extent is not simple. A rank of 0 is a scalar and reads no
  // dimensions.
  if (rank < 0)
    throw std::runtime_error("Reading HDF5 data failed, " + path +
                             " has no simple data space");
  std::vector<hsize_t> dims(rank);
  if (rank > 0)
    space.getSimpleExtentDims(dims.data(), nullptr);
  std::vector<int> shape;
  uint64_t count = 1;
  for (hsize_t d : dims) {
    if (d > static_cast<hsize_t>(INT32_MAX))
      throw std::runtime_error("Reading HDF5 data failed, " + path +
                               " has an extent of " + std::to_string(d) +
                               ", above the largest supported (" +
                               std::to_string(INT32_MAX) + ")");
    shape.push_back(static_cast<int>(d));
    // The product is checked before multiplying so it can't wrap. With extents 65536 and 65536,
    // MAX_ELEMENTS / 65536 is 32768, which is below the running count of 65536, so count saturates
    // at MAX_ELEMENTS + 1 and throws. A zero extent skips the division and makes the count 0.
    if (d != 0 && count > MAX_ELEMENTS / d)
      count = MAX_ELEMENTS + 1;
    else
      count *= d;
    if (count > MAX_ELEMENTS)
      throw std::runtime_error("Reading HDF5 data failed, " + path +
                               " holds more than " +
                               std::to_string(MAX_ELEMENTS) + " elements");
  }
  if (rank == 1)
    shape.push_back(1);
  // The library's own point count must equal the product computed above.
  if (static_cast<uint64_t>(space.getSimpleExtentNpoints()) != count)
    throw std::runtime_error("Reading HDF5 data failed, " + path +
                             " has an inconsistent data space");
  out.reshape(shape, true, true);
  // A scalar has a count of 1. An empty dataset skips the read and passes an empty vector.
  std::vector<double> values(count, 0.0);
  if (count > 0)
    ds.read(values.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL,
            H5::DataSpace::ALL, H5::DSetMemXferPropList::DEFAULT);
  out.init(values, false);
}

void H5Parser::parseFC(const std::string& path, DoubleTensor& out) const
{
  // parseFC and parseFilters read the same dataset name.
  readData(path + "/kernel:0", out);
}

void H5Parser::parseBias(const std::string& path, DoubleTensor& out) const
{
  readData(path + "/bias:0", out);
}

void H5Parser::parseFilters(const std::string& path, DoubleTensor& out) const
{
  readData(path + "/kernel:0", out);
}

} // namespace tilecrypt
