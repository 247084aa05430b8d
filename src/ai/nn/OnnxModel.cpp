/*
 * Decodes a serialized ONNX model from Protocol Buffers bytes into the plain structs of the
 * header. WireReader is a cursor bounded to one message. Each parse function walks a message's
 * fields through forEachField, dispatches on the field number, and hands nested messages to the
 * next parser as a sub-reader over the same buffer, so the input string must outlive every reader.
 * ModelProto::parse builds a local model and assigns it only after the whole decode succeeds, so a
 * malformation throws and leaves the target unchanged.
 */
#include "ai/nn/OnnxModel.h"

#include <cstring>
#include <istream>
#include <limits>
#include <stdexcept>

namespace tilecrypt {
namespace onnx {

namespace {

// Wire types of the Protocol Buffers encoding.
constexpr int WIRE_VARINT = 0;
constexpr int WIRE_FIXED64 = 1;
constexpr int WIRE_LENGTH = 2;
constexpr int WIRE_FIXED32 = 5;

[[noreturn]] void malformed(const std::string& what)
{
  throw std::runtime_error("Malformed ONNX model data: " + what);
}

/// A bounded cursor over one message's bytes. Every read checks the bytes
/// left, so no length or count in the data can reach past the message.
class WireReader
{
public:
  WireReader(const char* begin, const char* end) : p(begin), end(end) {}

  bool atEnd() const { return p == end; }

  uint64_t varint()
  {
    uint64_t v = 0;
    // Seven payload bits per byte, lowest group first: 0xAC 0x02 gives 0x2C | (0x02 << 7) = 300.
    // The tenth byte (shift 63) may carry only bit 0, and a tenth byte that still has its
    // continuation bit set ends the loop and is rejected.
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end)
        malformed("truncated varint");
      const uint8_t b = static_cast<uint8_t>(*p++);
      if (shift == 63 && (b & 0x7e) != 0)
        malformed("varint longer than 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80))
        return v;
    }
    malformed("varint longer than 10 bytes");
  }

  /// The next field's number and wire type.
  void tag(uint32_t& field, int& wire)
  {
    // The low three bits are the wire type and the rest is the field number, so byte 0x3A gives
    // field 7, wire type 2; field 0 and numbers above 2^29 - 1 are rejected.
    const uint64_t t = varint();
    field = static_cast<uint32_t>(t >> 3);
    wire = static_cast<int>(t & 7);
    if (field == 0 || (t >> 3) > 0x1fffffff)
      malformed("bad field number");
  }

  WireReader sub()
  {
    // The child covers exactly len bytes and the parent steps past them, so nested parsing cannot
    // run into sibling fields; a length beyond what is left throws before any pointer moves.
    const uint64_t len = varint();
    if (len > static_cast<uint64_t>(end - p))
      malformed("length " + std::to_string(len) + " beyond the data");
    WireReader r(p, p + len);
    p += len;
    return r;
  }

  std::string bytes()
  {
    WireReader r = sub();
    return std::string(r.p, r.end);
  }

  template <typename T>
  T fixed()
  {
    if (static_cast<size_t>(end - p) < sizeof(T))
      malformed("truncated fixed-width value");
    // Little-endian on the wire; the platform is little-endian as well.
    T v;
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
  }

  void skip(int wire)
  {
    // Wire types 3, 4, 6 and 7 reach the default and throw, so an unknown field of those types
    // fails the whole decode rather than being skipped.
    switch (wire) {
    case WIRE_VARINT:
      varint();
      break;
    case WIRE_FIXED64:
      fixed<uint64_t>();
      break;
    case WIRE_LENGTH:
      sub();
      break;
    case WIRE_FIXED32:
      fixed<uint32_t>();
      break;
    default:
      malformed("unsupported wire type " + std::to_string(wire));
    }
  }

private:
  const char* p;
  const char* end;
};

void expectWire(int wire, int expected)
{
  if (wire != expected)
    malformed("field of wire type " + std::to_string(wire) +
              " where wire type " + std::to_string(expected) +
              " is expected");
}

int32_t readInt32(WireReader& r, int wire)
{
  expectWire(wire, WIRE_VARINT);
  // int32 fields are sign-extended to 64 bits on the wire.
  return static_cast<int32_t>(static_cast<int64_t>(r.varint()));
}

int64_t readInt64(WireReader& r, int wire)
{
  expectWire(wire, WIRE_VARINT);
  return static_cast<int64_t>(r.varint());
}

std::string readBytes(WireReader& r, int wire)
{
  expectWire(wire, WIRE_LENGTH);
  return r.bytes();
}

WireReader readSub(WireReader& r, int wire)
{
  expectWire(wire, WIRE_LENGTH);
  return r.sub();
}

/// One element (unpacked) or a packed run of varint-encoded numbers.
template <typename T>
void readRepeatedVarint(WireReader& r, int wire, std::vector<T>& out)
{
  // A length-delimited field is a packed run read to its end; an element cut off inside the run
  // throws instead of reading past it.
  if (wire == WIRE_LENGTH) {
    WireReader packed = r.sub();
    while (!packed.atEnd())
      out.push_back(static_cast<T>(packed.varint()));
  } else {
    expectWire(wire, WIRE_VARINT);
    out.push_back(static_cast<T>(r.varint()));
  }
}

/// One element (unpacked) or a packed run of fixed-width numbers.
template <typename T>
void readRepeatedFixed(WireReader& r, int wire, std::vector<T>& out)
{
  if (wire == WIRE_LENGTH) {
    WireReader packed = r.sub();
    while (!packed.atEnd())
      out.push_back(packed.fixed<T>());
  } else {
    // Only float and double reach this template here, so 4 bytes maps to wire type 5 and 8 bytes
    // to wire type 1.
    expectWire(wire, sizeof(T) == 4 ? WIRE_FIXED32 : WIRE_FIXED64);
    out.push_back(r.fixed<T>());
  }
}

/// Calls f(field, wire, reader) for every field of a message, in order; f
/// reads or skips the field's value.
template <typename F>
void forEachField(WireReader r, F f)
{
  // The reader is taken by value, so the caller's reader does not advance; f gets this copy by
  // reference and must consume exactly one value, or the next tag is read from the middle of a
  // value.
  while (!r.atEnd()) {
    uint32_t field;
    int wire;
    r.tag(field, wire);
    f(field, wire, r);
  }
}

void parseTensor(WireReader msg, TensorProto& t)
{
  // Field numbers follow ONNX's TensorProto; repeated numeric fields append, so several
  // occurrences concatenate, and fields not listed, such as string data, are skipped.
  forEachField(msg, [&](uint32_t field, int wire, WireReader& r) {
    switch (field) {
    case 1:
      readRepeatedVarint(r, wire, t.dims);
      break;
    case 2:
      t.dataType = readInt32(r, wire);
      break;
    case 4:
      readRepeatedFixed(r, wire, t.floatData);
      break;
    case 5: {
      // int32 values are sign-extended varints.
      std::vector<int64_t> wide;
      readRepeatedVarint(r, wire, wide);
      for (int64_t v : wide)
        t.int32Data.push_back(static_cast<int32_t>(v));
      break;
    }
    case 7:
      readRepeatedVarint(r, wire, t.int64Data);
      break;
    case 8:
      t.name = readBytes(r, wire);
      break;
    case 9:
      t.rawData = readBytes(r, wire);
      break;
    case 10:
      readRepeatedFixed(r, wire, t.doubleData);
      break;
    case 11:
      readRepeatedVarint(r, wire, t.uint64Data);
      break;
    default:
      r.skip(wire);
    }
  });
}

void parseAttribute(WireReader msg, AttributeProto& a)
{
  forEachField(msg, [&](uint32_t field, int wire, WireReader& r) {
    switch (field) {
    case 1:
      a.name = readBytes(r, wire);
      break;
    case 2:
      // A float attribute must be one 4-byte value; any other encoding of field 2 throws.
      expectWire(wire, WIRE_FIXED32);
      a.f = r.fixed<float>();
      break;
    case 3:
      a.i = readInt64(r, wire);
      break;
    case 4:
      a.s = readBytes(r, wire);
      break;
    case 5:
      // A second tensor field parses into the same TensorProto, so its repeated data appends to
      // the first one's and its scalars overwrite them.
      a.hasT = true;
      parseTensor(readSub(r, wire), a.t);
      break;
    case 7:
      readRepeatedFixed(r, wire, a.floats);
      break;
    case 8:
      readRepeatedVarint(r, wire, a.ints);
      break;
    case 9:
      a.strings.push_back(readBytes(r, wire));
      break;
    case 20:
      a.type = readInt32(r, wire);
      break;
    // Graph-valued attributes fall through to skip, so no message parses its own type recursively
    // and nesting depth is fixed.
    default:
      r.skip(wire);
    }
  });
}

void parseNode(WireReader msg, NodeProto& n)
{
  forEachField(msg, [&](uint32_t field, int wire, WireReader& r) {
    switch (field) {
    case 1:
      n.input.push_back(readBytes(r, wire));
      break;
    case 2:
      n.output.push_back(readBytes(r, wire));
      break;
    case 3:
      n.name = readBytes(r, wire);
      break;
    case 4:
      n.opType = readBytes(r, wire);
      break;
    case 5:
      // The element is appended before it is parsed; if parsing throws, the half-filled element is
      // discarded along with the local model in ModelProto::parse.
      n.attribute.emplace_back();
      parseAttribute(readSub(r, wire), n.attribute.back());
      break;
    case 7:
      n.domain = readBytes(r, wire);
      break;
    default:
      r.skip(wire);
    }
  });
}

void parseDimension(WireReader msg, DimensionProto& d)
{
  forEachField(msg, [&](uint32_t field, int wire, WireReader& r) {
    // value and param behave as a oneof: the last one read wins and clears the other, so a param
    // followed by 4 leaves hasValue true, value 4 and an empty param.
    if (field == 1) {
      d.hasValue = true;
      d.value = readInt64(r, wire);
      d.param.clear();
    } else if (field == 2) {
      d.hasValue = false;
      d.value = 0;
      d.param = readBytes(r, wire);
    } else {
      r.skip(wire);
    }
  });
}

void parseTensorType(WireReader msg, ValueInfoProto& v)
{
  forEachField(msg, [&](uint32_t field, int wire, WireReader& r) {
    if (field == 1) {
      v.elemType = readInt32(r, wire);
    } else if (field == 2) {
      // Each dim appends, so two shape fields concatenate their dimensions; an empty shape message
      // still sets hasShape with no dims.
      v.hasShape = true;
      forEachField(readSub(r, wire), [&](uint32_t f, int w, WireReader& s) {
        if (f == 1) {
          v.dims.emplace_back();
          parseDimension(readSub(s, w), v.dims.back());
        } else {
          s.skip(w);
        }
      });
    } else {
      r.skip(wire);
    }
  });
}

void parseValueInfo(WireReader msg, ValueInfoProto& v)
{
  forEachField(msg, [&](uint32_t field, int wire, WireReader& r) {
    if (field == 1) {
      v.name = readBytes(r, wire);
    } else if (field == 2) {
      // Only the tensor-type branch of the type message is kept; any other kind leaves
      // hasTensorType false and elemType undefined.
      forEachField(readSub(r, wire), [&](uint32_t f, int w, WireReader& t) {
        if (f == 1) {
          v.hasTensorType = true;
          parseTensorType(readSub(t, w), v);
        } else {
          t.skip(w);
        }
      });
    } else {
      r.skip(wire);
    }
  });
}

void parseGraph(WireReader msg, GraphProto& g)
{
  forEachField(msg, [&](uint32_t field, int wire, WireReader& r) {
    switch (field) {
    case 1:
      g.node.emplace_back();
      parseNode(readSub(r, wire), g.node.back());
      break;
    case 2:
      g.name = readBytes(r, wire);
      break;
    case 5:
      g.initializer.emplace_back();
      parseTensor(readSub(r, wire), g.initializer.back());
      break;
    case 11:
      g.input.emplace_back();
      parseValueInfo(readSub(r, wire), g.input.back());
      break;
    case 12:
      g.output.emplace_back();
      parseValueInfo(readSub(r, wire), g.output.back());
      break;
    default:
      r.skip(wire);
    }
  });
}

} // namespace

void ModelProto::parse(const std::string& bytes)
{
  if (bytes.size() > MAX_MODEL_BYTES)
    malformed("model of " + std::to_string(bytes.size()) +
              " bytes exceeds the limit of " +
              std::to_string(MAX_MODEL_BYTES));
  // *this is replaced only after every field decoded without throwing.
  ModelProto m;
  WireReader whole(bytes.data(), bytes.data() + bytes.size());
  forEachField(whole, [&](uint32_t field, int wire, WireReader& r) {
    switch (field) {
    case 1:
      m.irVersion = readInt64(r, wire);
      break;
    case 2:
      m.producerName = readBytes(r, wire);
      break;
    case 7:
      parseGraph(readSub(r, wire), m.graph);
      break;
    case 8: {
      OperatorSetIdProto id;
      forEachField(readSub(r, wire), [&](uint32_t f, int w, WireReader& o) {
        if (f == 1)
          id.domain = readBytes(o, w);
        else if (f == 2)
          id.version = readInt64(o, w);
        else
          o.skip(w);
      });
      m.opsetImport.push_back(id);
      break;
    }
    default:
      r.skip(wire);
    }
  });
  *this = std::move(m);
}

void ModelProto::parse(std::istream& in)
{
  std::string bytes;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof(buf));
    const std::streamsize got = in.gcount();
    // A short last read sets eof and fail, but gcount still reports the partial chunk, which is
    // appended before the loop condition ends the loop.
    if (got <= 0)
      break;
    // The limit is checked before appending, so the buffer never grows past MAX_MODEL_BYTES.
    if (bytes.size() + static_cast<size_t>(got) > MAX_MODEL_BYTES)
      malformed("model exceeds the limit of " +
                std::to_string(MAX_MODEL_BYTES) + " bytes");
    bytes.append(buf, static_cast<size_t>(got));
  }
  // bad() separates a real I/O error from the eof and fail that end every read loop.
  if (in.bad())
    throw std::runtime_error("Failed to read the ONNX model stream");
  parse(bytes);
}

int32_t checkedInt32(int64_t value, const std::string& what)
{
  // For example, 2147483648 throws, while -2147483648 passes.
  if (value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    throw std::runtime_error(what + " holds " + std::to_string(value) +
                             ", outside the 32-bit integer range");
  return static_cast<int32_t>(value);
}

} // namespace onnx
} // namespace tilecrypt
