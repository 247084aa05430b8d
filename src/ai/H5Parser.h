#ifndef SRC_AI_H5PARSER_H
#define SRC_AI_H5PARSER_H

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "math/DoubleTensor.h"

namespace H5 {
class H5File;
}

namespace tilecrypt {

/// Reads named datasets of an HDF5 weight file (Keras layout: a layer path,
/// then "/kernel:0" or "/bias:0") as DoubleTensors, exactly as stored. Opened
/// read-only for the whole life of the object.
class H5Parser
{
public:
  /// Largest element count of a dataset read; larger ones are refused
  /// before anything is allocated.
  static constexpr uint64_t MAX_ELEMENTS = uint64_t(1) << 31;

  explicit H5Parser(const std::string& fileName);
  /// Copies the rest of the stream into "tmp.h5" of a fresh owner-only
  /// temporary directory, opens it and removes the directory at once.
  explicit H5Parser(std::istream& in);
  virtual ~H5Parser();
  H5Parser(const H5Parser&) = delete;
  H5Parser& operator=(const H5Parser&) = delete;

  bool objectExists(const std::string& path) const;
  /// A rank-1 dataset of n values reads as n x 1, a scalar as an order-0
  /// tensor; integer and floating-point data only. Extents above INT32_MAX
  /// and element counts above MAX_ELEMENTS are refused. A failure of the
  /// HDF5 library while reading (a group in place of a dataset, a damaged
  /// file) is reported as std::runtime_error.
  void readData(const std::string& path, DoubleTensor& out) const;
  void parseFC(const std::string& path, DoubleTensor& out) const;
  void parseBias(const std::string& path, DoubleTensor& out) const;
  void parseFilters(const std::string& path, DoubleTensor& out) const;

private:
  void readDataset(const std::string& path, DoubleTensor& out) const;

  std::unique_ptr<H5::H5File> file;
};

} // namespace tilecrypt

#endif
