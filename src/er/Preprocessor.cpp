/*
 * Loads CSV records, keeps each row both as read and in a normalised form, and breaks chosen
 * columns of the normalised rows into weighted shingles. The constructor reads the nickname table
 * and maps column names to positions; initFromStream or initFromFile then fills both record lists
 * once and shuffles them with one shared permutation from the operating system's secure random
 * source, so an index means the same row in both. breakToShinglesByRule reads the normalised list
 * by that shuffled index, and Jaccard compares two shingle lists as sets.
 */
#include "er/Preprocessor.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include <openssl/rand.h>

#include "hebase/FileUtils.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Directories.h"

namespace tilecrypt {
namespace er {

namespace {

// The same characters as isspace in the C locale, but independent of the locale and of the sign of
// char.
bool isSpace(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Bytes above 127 (negative as char) never count, so cleanElements drops non-ASCII letters.
bool isAsciiAlnum(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

/// Uniform integers from the operating system's secure random source
/// (through OpenSSL's private generator), drawn in blocks.
class SecureRandom
{
public:
  /// A uniform value in [0, bound), bound > 0.
  uint64_t below(uint64_t bound)
  {
    // Values under 2^64 mod bound are redrawn; the rest splits evenly.
    const uint64_t reject = (0 - bound) % bound;
    uint64_t x;
    // For bound = 3, 2^64 mod 3 is 1, so only x = 0 is redrawn and the remaining 2^64 - 1 values
    // split into three equal parts.
    do {
      x = next();
    } while (x < reject);
    return x % bound;
  }

private:
  static constexpr size_t BLOCK = 512;
  uint64_t buf[BLOCK];
  // pos starts at BLOCK so that the first next() fills buf before any value is read.
  size_t pos = BLOCK;

  uint64_t next()
  {
    if (pos == BLOCK) {
      // A failing draw throws with pos still at BLOCK, so a later call tries the refill again.
      if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(buf),
                          sizeof(buf)) != 1)
        throw std::runtime_error("The secure random source failed");
      pos = 0;
    }
    return buf[pos++];
  }
};

} // namespace

Preprocessor::Preprocessor(const RecordLinkageConfig& c)
  : verbosity(c.getVerbosity()),
    resourcesDir(getResourcesDir()),
    nickToNameCsvPath(resourcesDir + "/er/nick_to_name.csv"),
    config(c)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  // A repeated column name keeps its last position.
  readNamesCsv(nickToNameCsvPath);
  const std::vector<std::string>& names = config.getFieldsNames();
  for (size_t i = 0; i < names.size(); ++i)
    fieldIndex[names[i]] = static_cast<int32_t>(i);
}

void Preprocessor::safeGetLine(std::istream& in,
                               std::string& line,
                               char delimiter)
{
  std::getline(in, line, delimiter);
  // getline sets failbit only when it extracts nothing, not even a delimiter, so an empty stream
  // or a missing last field throws.
  if (in.fail() || in.bad())
    throw std::runtime_error("getLine failed");
}

void Preprocessor::readNamesCsv(const std::string& path)
{
  std::ifstream file =
    FileUtils::openIfstream(path, std::ios_base::in, std::ios_base::badbit);
  std::map<std::string, std::string> table;
  std::string line;
  // The first line is a header and is skipped; an empty file throws.
  safeGetLine(file, line, '\n');
  // Each row needs a comma and a non-empty name after it, or safeGetLine throws; a repeated
  // nickname keeps the last row's name. Lookups use cleaned values, so only nicknames in that
  // lower-case form can match.
  while (std::getline(file, line)) {
    std::istringstream ls(line);
    std::string nickname, name;
    safeGetLine(ls, nickname, ',');
    safeGetLine(ls, name, '\n');
    table[nickname] = name;
  }
  nickToName = std::move(table);
}

Preprocessor::Record Preprocessor::splitLine(const std::string& line) const
{
  Record fields;
  const size_t len = line.size();
  size_t pos = 0;
  // Leading whitespace of each field is skipped. A quoted field ends at its closing quote, a
  // backslash takes the next character literally, and text after the closing quote up to the comma
  // is dropped; an unquoted field runs to the comma and keeps trailing spaces. A comma ending the
  // line adds no empty field, while an empty field between commas is kept: x, "a\"b" ,y, gives x,
  // a"b and y.
  while (true) {
    while (pos < len && isSpace(line[pos]))
      ++pos;
    if (pos == len)
      break;
    std::string field;
    if (line[pos] == '"') {
      ++pos;
      while (pos < len) {
        const char c = line[pos];
        if (c == '\\') {
          if (pos + 1 < len)
            field += line[pos + 1];
          pos += 2;
        } else if (c == '"') {
          ++pos;
          break;
        } else {
          field += c;
          ++pos;
        }
      }
      const size_t comma = pos < len ? line.find(',', pos) : std::string::npos;
      pos = comma == std::string::npos ? len : comma + 1;
    } else {
      const size_t comma = line.find(',', pos);
      if (comma == std::string::npos) {
        field = line.substr(pos);
        pos = len;
      } else {
        field = line.substr(pos, comma - pos);
        pos = comma + 1;
      }
    }
    fields.push_back(std::move(field));
  }
  if (fields.size() != config.getFieldsNames().size())
    throw std::runtime_error(
      "Number of columns in the row doesn't match number of fields.");
  return fields;
}

void Preprocessor::parseRecord(const std::string& line,
                               std::vector<Record>& raw,
                               std::vector<Record>& clean) const
{
  Record fields = splitLine(line);
  // The raw copy keeps the text as read; the nickname lookup runs after cleaning because the table
  // is matched against cleaned values.
  Record normalised = fields;
  cleanElements(normalised);
  changeNickToName(normalised);
  raw.push_back(std::move(fields));
  clean.push_back(std::move(normalised));
}

void Preprocessor::addRecordFromLine(const std::string& line)
{
  parseRecord(line, rawRecords, records);
}

void Preprocessor::cleanElements(std::vector<std::string>& values) const
{
  for (std::string& value : values) {
    size_t begin = 0, end = value.size();
    while (begin < end && isSpace(value[begin]))
      ++begin;
    while (end > begin && isSpace(value[end - 1]))
      --end;
    std::string res;
    res.reserve(end - begin);
    // Trimmed text is lower-cased, letters and digits are kept, and each run of other characters
    // becomes one space, never at the start; a trailing one can stay: "  O'Neil, Jr. " becomes "o
    // neil jr ".
    for (size_t i = begin; i < end; ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if (isAsciiAlnum(c))
        res += c;
      else if (!res.empty() && res.back() != ' ')
        res += ' ';
    }
    value = std::move(res);
  }
}

void Preprocessor::changeNickToName(Record& record) const
{
  const auto idx = fieldIndex.find(config.getTitleOfNameField());
  if (idx == fieldIndex.end() ||
      static_cast<size_t>(idx->second) >= record.size())
    return;
  std::string& value = record[idx->second];
  const auto it = nickToName.find(value);
  if (it != nickToName.end())
    value = it->second;
}

void Preprocessor::initFromStream(std::istream& in, int numOfSamplesToTake)
{
  TimerSectionGuard timer("Preprocessor::initFromStream");
  // A preprocessor that holds records refuses a second load; one loaded with zero records can be
  // loaded again.
  if (!records.empty())
    throw std::runtime_error("Preprocessor was already initialized");
  const Verbosity v = config.getVerbosity();
  if (v > VERBOSITY_NONE) {
    std::cout << "Initializing preprocessor... [Number of samples to take= ";
    if (numOfSamplesToTake == -1)
      std::cout << "take all";
    else
      std::cout << numOfSamplesToTake;
    std::cout << "]" << std::endl;
  }

  // Everything is read into fresh lists first: a failing line leaves the
  // preprocessor as it was.
  std::vector<Record> newRaw, newClean;
  // -1 takes all records up to MAX_RECORDS; any other negative count takes none, and larger counts
  // are capped at MAX_RECORDS.
  const int64_t limit =
    numOfSamplesToTake == -1
      ? int64_t(MAX_RECORDS)
      : std::min<int64_t>(MAX_RECORDS, std::max(0, numOfSamplesToTake));
  std::string line;
  while (int64_t(newRaw.size()) < limit && std::getline(in, line)) {
    // Empty lines (also a lone carriage return of a CRLF file) are skipped.
    if (line.empty() || line == "\r")
      continue;
    parseRecord(line, newRaw, newClean);
  }
  // Reaching MAX_RECORDS with input left throws only when the caller asked for all records or for
  // more than the cap; a smaller request just stops reading.
  if (int64_t(newRaw.size()) == MAX_RECORDS &&
      (numOfSamplesToTake == -1 || numOfSamplesToTake > MAX_RECORDS) && in &&
      in.peek() != EOF)
    throw std::runtime_error("Preprocessor: more than " +
                             std::to_string(limit) + " records");

  // The new lists are swapped in before shuffling because randomShuffle works on the members; on
  // failure the swap back restores the previous lists before rethrowing.
  std::swap(rawRecords, newRaw);
  std::swap(records, newClean);
  try {
    randomShuffle();
  } catch (...) {
    std::swap(rawRecords, newRaw);
    std::swap(records, newClean);
    throw;
  }
  if (v > VERBOSITY_NONE)
    std::cout << "Preprocessor initialized successfully with "
              << records.size() << " records." << std::endl
              << std::endl;
}

void Preprocessor::initFromFile(const std::string& csvPath,
                                int numOfSamplesToTake)
{
  if (config.getVerbosity() > VERBOSITY_NONE)
    std::cout << "csvPath=" << csvPath << std::endl;
  std::ifstream file =
    FileUtils::openIfstream(csvPath, std::ios_base::in, std::ios_base::badbit);
  initFromStream(file, numOfSamplesToTake);
}

void Preprocessor::randomShuffle()
{
  SecureRandom rng;
  // Fisher-Yates from the back: position i takes a uniform pick from 0 to i. One j swaps both
  // lists, so records[i] and rawRecords[i] stay the same row; zero or one record needs no swap.
  for (size_t i = records.size(); i-- > 1;) {
    const size_t j = static_cast<size_t>(rng.below(i + 1));
    std::swap(records[i], records[j]);
    std::swap(rawRecords[i], rawRecords[j]);
  }
}

// ---------------------------------------------------------------------------
// Shingles

namespace {

std::string joinQuoted(const std::vector<std::string>& items)
{
  // Gives the form {'a', 'b'}; an empty list gives {''}.
  std::string res = "{'";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      res += "', '";
    res += items[i];
  }
  return res + "'}";
}

} // namespace

void Preprocessor::breakToShingles(std::string text,
                                   int group,
                                   int weight,
                                   int shingleSize,
                                   std::vector<std::string>& out) const
{
  if (shingleSize < FieldsConfig::MIN_SHINGLES_SIZE)
    throw std::invalid_argument(
      "breakToShingles: a shingle size below " +
      std::to_string(FieldsConfig::MIN_SHINGLES_SIZE));
  const bool extra = verbosity == VERBOSITY_EXTRA_DETAILED;
  if (extra)
    std::cout << "Preprocessor::breakToShingles" << std::endl
              << "str= " << text << std::endl
              << "group= " << group << std::endl
              << "weight= " << weight << std::endl
              << "shignleSize= " << shingleSize << std::endl
              << "shingles without weights extension: " << std::endl
              << "{";
  const size_t n = text.size();
  const size_t size = static_cast<size_t>(shingleSize);
  // Appending the first shingleSize characters wraps the text around, so every one of the n start
  // positions yields a shingle and the last ones join the end to the start.
  text += text.substr(0, size);
  const std::string groupTag = "_" + std::to_string(group);
  const std::string weightTag = std::to_string(weight) + "_";
  int fieldCounter = 0;
  // Text "ab-cd", size 3, group 0, weight 2 gives 2_ab-_0_0, 2_b-c_0_0_1, 2_-cd_0_1, 2_cda_0_1 and
  // 2_dab_0_1: a '-' strictly inside a shingle widens its span by one field, a leading '-' moves
  // the field counter on, and each spanned field adds its "_k" tag.
  for (size_t i = 0; i < n; ++i) {
    std::string s = text.substr(i, size);
    int span = 1;
    for (size_t k = 1; k + 1 < s.size(); ++k)
      if (s[k] == '-')
        ++span;
    if (s[0] == '-')
      ++fieldCounter;
    s += groupTag;
    for (int k = fieldCounter; k < fieldCounter + span; ++k)
      s += "_" + std::to_string(k);
    if (extra)
      std::cout << "'" << s << "'" << (i + 1 < n ? "," : "");
    out.push_back(weightTag + s);
  }
  if (extra)
    std::cout << "}" << std::endl << std::endl;
}

std::vector<std::string> Preprocessor::breakToShinglesByRule(
  int recordIndex,
  const RecordLinkageRule& rule) const
{
  if (recordIndex < 0)
    throw std::out_of_range("breakToShinglesByRule: record index " +
                            std::to_string(recordIndex));
  // The index points into the shuffled, normalised list; at() throws for an index past its end.
  const Record& record = records.at(static_cast<size_t>(recordIndex));
  std::vector<std::string> out;
  const std::vector<FieldsConfig>& groups = rule.getSimilarFields();
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string joined;
    for (const std::string& name : groups[g].fields) {
      const auto it = fieldIndex.find(name);
      if (it == fieldIndex.end())
        throw std::runtime_error("The rule names the column '" + name +
                                 "', which the records do not have");
      // Fields of a group are joined with '-' (john and smith give "john-smith"); substr(1) below
      // cuts off the leading '-'.
      joined += "-";
      joined += record[it->second];
    }
    breakToShingles(joined.substr(1), static_cast<int>(g),
                    groups[g].shinglesWeight, groups[g].shinglesSize, out);
  }
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Preprocessor::breakToShinglesByRule [record= " << recordIndex
              << "]" << std::endl
              << "output shingles:" << joinQuoted(out) << std::endl
              << std::endl;
  return out;
}

double Preprocessor::Jaccard(const std::vector<std::string>& shingleSetA,
                             const std::vector<std::string>& shingleSetB,
                             Verbosity verbosity)
{
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Preprocessor::Jaccard" << std::endl
              << "shingleSetA:" << std::endl
              << joinQuoted(shingleSetA) << std::endl
              << std::endl
              << "shingleSetB:" << std::endl
              << joinQuoted(shingleSetB) << std::endl
              << std::endl;
  // Duplicates collapse in the sets: {a, b, c} against {b, c, d} gives 2 / 4 = 0.5, while two
  // empty lists give 0 / 0, a NaN.
  const std::set<std::string> a(shingleSetA.begin(), shingleSetA.end());
  const std::set<std::string> b(shingleSetB.begin(), shingleSetB.end());
  std::vector<std::string> inter, uni;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                        std::back_inserter(inter));
  std::set_union(a.begin(), a.end(), b.begin(), b.end(),
                 std::back_inserter(uni));
  if (verbosity > VERBOSITY_NONE)
    std::cout << "intersection (size= " << inter.size() << "):" << std::endl
              << joinQuoted(inter) << std::endl
              << std::endl
              << "union: (size= " << uni.size() << "):" << std::endl
              << joinQuoted(uni) << std::endl
              << std::endl;
  return static_cast<double>(inter.size()) / static_cast<double>(uni.size());
}

} // namespace er
} // namespace tilecrypt
