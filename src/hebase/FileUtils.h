#ifndef SRC_HEBASE_FILEUTILS_H
#define SRC_HEBASE_FILEUTILS_H

#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tilecrypt {

/// File-name extensions of model input files (ONNX models, HDF5 weights, CSV
/// data and JSON descriptions).
extern const std::string ONNX_EXTENSION;
extern const std::string H5_EXTENSION;
extern const std::string CSV_EXTENSION;
extern const std::string JSON_EXTENSION;

/// Shared file-system and file-stream operations.
class FileUtils
{
public:
  /// Creates one directory; an existing directory is accepted, a missing
  /// parent is an error.
  static void createDir(const std::string& dirName);

  /// Removes a directory tree if the path exists. Refuses names shorter than
  /// 3 characters, paths that are not directories, the file-system root, the
  /// home directory and the current working directory and its ancestors.
  static void removeDir(const std::string& dirName);

  /// Removes the directory if it exists and creates it empty (one level; the
  /// parent must exist). The same guards as removeDir apply.
  static void createCleanDir(const std::string& dirName);

  /// Creates a fresh directory under the base temporary directory, with any
  /// missing parents, and returns its path. The directory is new (never one
  /// that already existed) and accessible to its owner only.
  static std::string createUniqueTempDir();

  /// True when the path exists (a directory counts as existing).
  static bool fileExists(const std::string& path);

  /// The last dot of the file name and what follows it; empty when none.
  static std::string extractExtension(const std::string& fileName);

  /// Whether s contains "/" or a backslash.
  static bool pathHasSeparators(const std::string& s);

  /// Moves every stream's read position to absolute offset 0, in order.
  static void rewindStreams(
    const std::vector<std::shared_ptr<std::istream>>& streams);

  /// Opens a file for reading (mode | in); throws "Failed to open file <name>"
  /// when it cannot be opened; afterwards the stream throws for the states in
  /// exceptionMask.
  static std::ifstream openIfstream(const std::string& fileName,
                                    std::ios_base::openmode mode,
                                    std::ios_base::iostate exceptionMask);

  /// Opens a file for writing (mode | out), as openIfstream.
  static std::ofstream openOfstream(const std::string& fileName,
                                    std::ios_base::openmode mode,
                                    std::ios_base::iostate exceptionMask);

  /// Prints "Size of <label or fileName>: <value> <unit>" to standard output
  /// and returns the size in bytes.
  static int64_t reportFileSize(const std::string& fileName,
                                const std::string& label);

  /// One extension per name, in order; when validExtensions is not empty,
  /// every extension must be in it.
  static std::vector<std::string> extractFileExtensions(
    const std::vector<std::string>& fileNames,
    const std::set<std::string>& validExtensions);

  /// Reorders fileNames (and streams, when not empty) in step, by ascending
  /// extension, keeping the given order among equal extensions.
  static void sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams,
                              std::vector<std::string>& fileNames,
                              const std::set<std::string>& validExtensions);

  /// Writes a file through a temporary file in the same directory that
  /// replaces fileName only once everything was written and closed. The
  /// temporary file is created with the given permission bits (further
  /// restricted by the process umask) and removed on failure. Returns what
  /// writer returns.
  static std::streamoff writeFileAtomically(
    const std::string& fileName,
    unsigned int permissions,
    const std::function<std::streamoff(std::ostream&)>& writer);
};

} // namespace tilecrypt

#endif
