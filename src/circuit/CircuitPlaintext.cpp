/*
 * Implements a plaintext and encoder that record a circuit instead of computing on data. A
 * CircuitPlaintext keeps raw slot values, a chain index, a device and an id drawn from its
 * CircuitContext; encoding, loading and tile recording each draw a fresh id, so a reused plaintext
 * stands for a new circuit input. Encrypting copies these fields into a CircuitCiphertext and logs
 * it as an input node, and decrypting copies them back. encodeWithMTile instead stores a whole
 * tensor in the context and logs an extract node feeding an encode node, leaving the plaintext
 * with zero values and the encode node's id.
 */
#include "circuit/CircuitPlaintext.h"

#include <stdexcept>

#include "circuit/CircuitCiphertext.h"
#include "circuit/CircuitContext.h"
#include "circuit/Nodes.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

// ---------------------------------------------------------------------------
// CircuitPlaintext

CircuitPlaintext::CircuitPlaintext(const CircuitContext& context)
    : AbstractPlaintext(context), circuitContext(&context)
{
  // Each new plaintext starts with its own id from the context.
  drawId();
}

CircuitPlaintext::~CircuitPlaintext() = default;

void CircuitPlaintext::drawId() { id = circuitContext->drawNodeId(); }

std::shared_ptr<AbstractPlaintext> CircuitPlaintext::doClone() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

// Writes the value count, each value as a real then an imaginary double, the chain index as int32
// and the encodedInCircuit flag. The id and the device are not written. Returns the number of
// bytes written.
std::streamoff CircuitPlaintext::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeSizeT(out, values.size());
  for (const std::complex<double>& v : values) {
    BinIoUtils::writeDouble(out, v.real());
    BinIoUtils::writeDouble(out, v.imag());
  }
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeBool(out, encodedInCircuit);
  return out.tellp() - start;
}

std::streamoff CircuitPlaintext::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // A count above the slot count is refused; a negative slot count is treated as 0.
  const size_t count = BinIoUtils::readSizeTChecked(
    in, static_cast<size_t>(std::max(slotCount(), 0)));
  std::vector<std::complex<double>> v;
  v.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const double re = BinIoUtils::readDouble(in);
    const double im = BinIoUtils::readDouble(in);
    v.emplace_back(re, im);
  }
  const int32_t ci = BinIoUtils::readInt32(in);
  const bool inCircuit = BinIoUtils::readBool(in);
  // Fields are assigned only after every read has returned.
  values = std::move(v);
  chainIndex = ci;
  encodedInCircuit = inCircuit;
  // A loaded plaintext gets a fresh id, since none is stored in the stream.
  drawId();
  return in.tellg() - start;
}

void CircuitPlaintext::toDevice(DeviceType type, int deviceId)
{
  device = std::make_pair(type, deviceId);
}

std::pair<DeviceType, int> CircuitPlaintext::getCurrentDevice() const
{
  return device;
}

void CircuitPlaintext::setChainIndex(int ci)
{
  // Without explicit chain indexes the call is ignored.
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return;
  // Only lowering is allowed: at chain index 3 with top 5, 2 is accepted and 4 throws.
  if (ci < 0 || ci > he.getTopChainIndex() || ci > chainIndex)
    throw std::invalid_argument(
      "Given chain index is out of range or higher than current");
  chainIndex = ci;
}

int CircuitPlaintext::getChainIndex() const
{
  return he.getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

// Scale is not tracked: the argument is ignored and getScale returns 1.
void CircuitPlaintext::setScale(double) {}

double CircuitPlaintext::getScale() const { return 1.0; }

int CircuitPlaintext::slotCount() const { return circuitContext->slotCount(); }

// ---------------------------------------------------------------------------
// CircuitEncoder

CircuitEncoder::CircuitEncoder(const CircuitContext& context)
    : circuitContext(&context)
{}

CircuitEncoder::~CircuitEncoder() = default;

void CircuitEncoder::setDefaultScale(double scale) { defaultScale = scale; }

// The chain index is ignored, so one default scale serves every level.
double CircuitEncoder::getDefaultScale(int) const { return defaultScale; }

void CircuitEncoder::restoreDefaultScale() { defaultScale = 1.0; }

const HeContext& CircuitEncoder::getHeContext() const { return *circuitContext; }

// vals arrives by value so it can be padded and moved in. For example, three values for eight
// slots get five zero entries appended; more values than slots fail the assertion.
void CircuitEncoder::encodeValues(CircuitPlaintext& p,
                                  std::vector<std::complex<double>> vals,
                                  int chainIndex) const
{
  const size_t slots = static_cast<size_t>(std::max(p.slotCount(), 0));
  always_assert_msg(vals.size() <= slots,
                    "p.rawVals.size() == p.slotCount(): " +
                      std::to_string(vals.size()) + " values for " +
                      std::to_string(slots) + " slots");
  vals.resize(slots);
  p.values = std::move(vals);
  p.chainIndex = chainIndex;
  p.device = getDefaultDevice();
  p.drawId();
}

void CircuitEncoder::encode(AbstractPlaintext& p,
                            const std::vector<double>& vals,
                            int chainIndex) const
{
  TimerSectionGuard timer("CircuitEncoder::encode");
  // If the plaintext has another type, the reference dynamic_cast throws std::bad_cast.
  CircuitPlaintext& cp = dynamic_cast<CircuitPlaintext&>(p);
  // Real values become complex values with zero imaginary parts.
  encodeValues(cp,
               std::vector<std::complex<double>>(vals.begin(), vals.end()),
               chainIndex);
}

void CircuitEncoder::encode(AbstractPlaintext& p,
                            const std::vector<std::complex<double>>& vals,
                            int chainIndex) const
{
  TimerSectionGuard timer("CircuitEncoder::encode");
  encodeValues(dynamic_cast<CircuitPlaintext&>(p), vals, chainIndex);
}

std::vector<double> CircuitEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const CircuitPlaintext& cp = dynamic_cast<const CircuitPlaintext&>(p);
  std::vector<double> res;
  res.reserve(cp.values.size());
  // Imaginary parts are dropped.
  for (const std::complex<double>& v : cp.values)
    res.push_back(v.real());
  return res;
}

std::vector<std::complex<double>> CircuitEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  return dynamic_cast<const CircuitPlaintext&>(p).values;
}

void CircuitEncoder::encrypt(AbstractCiphertext& c,
                             const AbstractPlaintext& p) const
{
  TimerSectionGuard timer("CircuitEncoder::encrypt");
  CircuitCiphertext& cc = dynamic_cast<CircuitCiphertext&>(c);
  const CircuitPlaintext& cp = dynamic_cast<const CircuitPlaintext&>(p);
  // The ciphertext takes the plaintext's values, chain index and device, but gets a new id of its
  // own, and the context logs it as a circuit input.
  cc.values = cp.values;
  cc.chainIndex = cp.chainIndex;
  cc.device = cp.device;
  cc.setNewId();
  circuitContext->logInputNode(cc);
}

void CircuitEncoder::decrypt(AbstractPlaintext& p,
                             const AbstractCiphertext& c) const
{
  CircuitPlaintext& cp = dynamic_cast<CircuitPlaintext&>(p);
  const CircuitCiphertext& cc = dynamic_cast<const CircuitCiphertext&>(c);
  // The plaintext keeps its own id.
  cp.values = cc.values;
  cp.chainIndex = cc.chainIndex;
  cp.device = cc.device;
}

void CircuitEncoder::encodeEncrypt(AbstractCiphertext& c,
                                   const std::vector<double>& vals,
                                   int chainIndex) const
{
  // A temporary plaintext from the context carries the values between encoding and encryption.
  std::shared_ptr<AbstractPlaintext> p = circuitContext->createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(c, *p);
}

void CircuitEncoder::encodeEncrypt(
  AbstractCiphertext& c,
  const std::vector<std::complex<double>>& vals,
  int chainIndex) const
{
  std::shared_ptr<AbstractPlaintext> p = circuitContext->createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(c, *p);
}

std::vector<double> CircuitEncoder::decryptDecodeDouble(
  const AbstractCiphertext& c) const
{
  // Goes through a temporary plaintext, so the result is the values copied into the ciphertext
  // when it was encrypted.
  std::shared_ptr<AbstractPlaintext> p = circuitContext->createAbstractPlain();
  decrypt(*p, c);
  return decodeDouble(*p);
}

std::vector<std::complex<double>> CircuitEncoder::decryptDecodeComplex(
  const AbstractCiphertext& c) const
{
  std::shared_ptr<AbstractPlaintext> p = circuitContext->createAbstractPlain();
  decrypt(*p, c);
  return decodeComplex(*p);
}

void CircuitEncoder::recordMTile(AbstractPlaintext& p,
                                 int tensorId,
                                 int tileIndex,
                                 int chainIndex) const
{
  CircuitPlaintext& cp = dynamic_cast<CircuitPlaintext&>(p);
  cp.chainIndex = chainIndex;
  cp.device = getDefaultDevice();
  // The values are zeros of slot-count length; the real data lives in the tensor repository.
  cp.values.assign(static_cast<size_t>(std::max(cp.slotCount(), 0)),
                   std::complex<double>(0, 0));
  cp.encodedInCircuit = true;
  // Two ids are drawn: the first names the extract node and the second the encode node that reads
  // it. p keeps the second, so it stands for the encoded tile.
  cp.drawId();
  const uint64_t m = cp.id;
  cp.drawId();
  const uint64_t e = cp.id;
  auto extract =
    std::make_shared<circuit::ExtractMTileNode>(m, tensorId, tileIndex);
  extract->setChainIndex(chainIndex);
  extract->setDevice(cp.device);
  // The extract node is logged before the encode node that consumes its id.
  circuitContext->logOperator(extract);
  auto encode = std::make_shared<circuit::EncodeNode>(e, m, chainIndex);
  encode->setChainIndex(chainIndex);
  encode->setDevice(cp.device);
  circuitContext->logOperator(encode);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p,
                                     int tensorId,
                                     const DoubleTensor& vals,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  TimerSectionGuard timer("CircuitEncoder::encodeWithMTile");
  // The tensor is stored before the nodes that refer to it are logged.
  circuitContext->addToTensorRepository(tensorId, vals, shape);
  recordMTile(p, tensorId, tileIndex, chainIndex);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p,
                                     int tensorId,
                                     const ComplexTensor& vals,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  TimerSectionGuard timer("CircuitEncoder::encodeWithMTile");
  circuitContext->addToTensorRepository(tensorId, vals, shape);
  recordMTile(p, tensorId, tileIndex, chainIndex);
}

} // namespace tilecrypt
