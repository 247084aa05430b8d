/*
 * Implements an HE backend for tests that keeps slot values as plain complex vectors. ClearContext
 * builds ClearPlaintext, ClearCiphertext, ClearEncoder and ClearBootstrapEvaluator objects, and
 * every operation appends a string to the context's log for tests to inspect. Each ciphertext
 * carries a chain index, a scale and an integer mask: encryption gives it a new mask value, and
 * arithmetic combines masks, so results such as x - x or a product with an all-zero plaintext end
 * with mask 0. Rescaling divides the scale by 1024 and lowers the chain index by one. init gives
 * the context a secret key, loadImpl takes it away, and loadSecretKey restores it.
 */
#include "hebase/ClearBackend.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace test {

namespace {

// A counter shared by all encoders in every context. Each encryption takes the next value, so
// masks of freshly encrypted ciphertexts are distinct and positive.
long long nextMask = 1;

// Registers both context types during static initialisation. Because of &&, the second
// registration runs only if the first returns true.
bool clearRegistered =
  HeContext::internalRegisterContext(new ClearContext()) &&
  HeContext::internalRegisterContext(new OtherClearContext());

// The dynamic_cast to a reference throws std::bad_cast if the object comes from another backend.
const ClearCiphertext& asClear(const AbstractCiphertext& c)
{
  return dynamic_cast<const ClearCiphertext&>(c);
}

const ClearPlaintext& asClear(const AbstractPlaintext& p)
{
  return dynamic_cast<const ClearPlaintext&>(p);
}

void writeValues(std::ostream& out, const Values& vals)
{
  BinIoUtils::writeComplexVector(out, vals);
}

Values readValues(std::istream& in)
{
  return BinIoUtils::readComplexVector(in, 1 << 16);
}

} // namespace

// ---------------------------------------------------------------------------

ClearPlaintext::ClearPlaintext(const ClearContext& he) : AbstractPlaintext(he)
{}

const ClearContext& ClearPlaintext::ctx() const
{
  return static_cast<const ClearContext&>(he);
}

std::shared_ptr<AbstractPlaintext> ClearPlaintext::doClone() const
{
  return std::make_shared<ClearPlaintext>(*this);
}

// The layout is values, then chain index as an int32, then scale as a double. load must read in
// the same order, and the return value is the number of bytes written.
std::streamoff ClearPlaintext::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  writeValues(out, vals);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDouble(out, scale);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ClearPlaintext::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  vals = readValues(in);
  chainIndex = BinIoUtils::readInt32(in);
  scale = BinIoUtils::readDouble(in);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void ClearPlaintext::setChainIndex(int ci)
{
  ctx().log.push_back("ptxt.setChainIndex:" + std::to_string(ci));
  chainIndex = ci;
}

int ClearPlaintext::slotCount() const { return he.slotCount(); }

// ---------------------------------------------------------------------------

ClearCiphertext::ClearCiphertext(const ClearContext& he)
  : AbstractCiphertext(he)
{}

const ClearContext& ClearCiphertext::ctx() const
{
  return static_cast<const ClearContext&>(he);
}

std::shared_ptr<AbstractCiphertext> ClearCiphertext::doClone() const
{
  return std::make_shared<ClearCiphertext>(*this);
}

// Same layout as a plaintext, plus a trailing int64 mask.
std::streamoff ClearCiphertext::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  writeValues(out, vals);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeInt64(out, mask);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ClearCiphertext::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  vals = readValues(in);
  chainIndex = BinIoUtils::readInt32(in);
  scale = BinIoUtils::readDouble(in);
  mask = BinIoUtils::readInt64(in);
  // A loaded ciphertext is no longer empty.
  empty = false;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// Throws only when the chain-index trait is on. With the trait off, operands at different indices
// are combined without complaint.
void ClearCiphertext::checkLevel(int other) const
{
  if (he.getTraits().getSupportsChainIndices() && other != chainIndex)
    throw std::runtime_error("chain index mismatch");
}

// Loops over this ciphertext's slot count and combines masks with the same sign, so subtracting a
// ciphertext with mask 3 from one with mask 3 leaves mask 0.
void ClearCiphertext::addImpl(const AbstractCiphertext& other, double sign)
{
  const ClearCiphertext& o = asClear(other);
  checkLevel(o.chainIndex);
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] += sign * o.vals[i];
  mask += static_cast<long long>(sign) * o.mask;
}

void ClearCiphertext::add(const AbstractCiphertext& other)
{
  ctx().log.push_back("add");
  addImpl(other, 1);
}

void ClearCiphertext::addRaw(const AbstractCiphertext& other)
{
  ctx().log.push_back("addRaw");
  addImpl(other, 1);
}

void ClearCiphertext::sub(const AbstractCiphertext& other)
{
  ctx().log.push_back("sub");
  addImpl(other, -1);
}

void ClearCiphertext::subRaw(const AbstractCiphertext& other)
{
  ctx().log.push_back("subRaw");
  addImpl(other, -1);
}

void ClearCiphertext::multiply(const AbstractCiphertext& other)
{
  // Logs "multiplyRaw" and then "multiply", then rescales once.
  multiplyRaw(other);
  ctx().log.push_back("multiply");
  rescale();
}

void ClearCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  ctx().log.push_back("multiplyRaw");
  const ClearCiphertext& o = asClear(other);
  checkLevel(o.chainIndex);
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] *= o.vals[i];
  // The +1 keeps a product non-zero when one factor has mask 0: for example, 0 * 5 + 1 = 1.
  mask = mask * o.mask + 1;
  scale *= o.scale;
}

// Leaves the mask unchanged, so a ciphertext with mask 0 keeps it after a plaintext is added.
void ClearCiphertext::addPlain(const AbstractPlaintext& p)
{
  ctx().log.push_back("addPlain");
  const ClearPlaintext& q = asClear(p);
  checkLevel(q.chainIndex);
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] += q.vals[i];
}

void ClearCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  // Logs "addPlain", not "addPlainRaw". subPlainRaw likewise logs "subPlain".
  addPlain(p);
}

void ClearCiphertext::subPlain(const AbstractPlaintext& p)
{
  ctx().log.push_back("subPlain");
  const ClearPlaintext& q = asClear(p);
  checkLevel(q.chainIndex);
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] -= q.vals[i];
}

void ClearCiphertext::subPlainRaw(const AbstractPlaintext& p) { subPlain(p); }

void ClearCiphertext::multiplyPlainImpl(const AbstractPlaintext& p)
{
  const ClearPlaintext& q = asClear(p);
  checkLevel(q.chainIndex);
  bool allZero = true;
  for (size_t i = 0; i < vals.size(); ++i) {
    vals[i] *= q.vals[i];
    allZero = allZero && q.vals[i] == Complex(0);
  }
  // The mask becomes 0 only if every plaintext slot is zero; otherwise it is unchanged.
  if (allZero)
    mask = 0;
  scale *= q.scale;
}

void ClearCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  ctx().log.push_back("multiplyPlain");
  multiplyPlainImpl(p);
  rescale();
}

void ClearCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  ctx().log.push_back("multiplyPlainRaw");
  multiplyPlainImpl(p);
}

// Behaves like multiplying by itself plus one rescale, but logs only "square".
void ClearCiphertext::square()
{
  ctx().log.push_back("square");
  for (Complex& v : vals)
    v *= v;
  mask = mask * mask + 1;
  scale *= scale;
  rescale();
}

void ClearCiphertext::squareRaw()
{
  ctx().log.push_back("squareRaw");
  for (Complex& v : vals)
    v *= v;
  mask = mask * mask + 1;
  scale *= scale;
}

// Scales the mask as well, so multiplying by 0 gives mask 0. The scale and chain index stay the
// same.
void ClearCiphertext::multiplyScalar(int v)
{
  ctx().log.push_back("multiplyScalarInt:" + std::to_string(v));
  for (Complex& x : vals)
    x *= v;
  mask *= v;
}

// The divisor is a fixed 1024, so a scale of 1024 * 1024 returns to 1024 while the chain index
// drops from, say, 5 to 4.
void ClearCiphertext::rescale()
{
  scale /= 1024;
  chainIndex -= 1;
}

void ClearCiphertext::rescaleRaw() { rescale(); }

// Neither logged nor applied to the mask.
void ClearCiphertext::conjugate()
{
  for (Complex& v : vals)
    v = std::conj(v);
}

void ClearCiphertext::negate()
{
  for (Complex& v : vals)
    v = -v;
  mask = -mask;
}

// Left rotation using a double modulo so that negative offsets wrap. With s = 8, n = -1 and i = 0,
// the index is ((-1 % 8) + 8) % 8 = 7.
void ClearCiphertext::rotate(int n)
{
  ctx().log.push_back("rotate:" + std::to_string(n));
  int s = vals.size();
  Values res(s);
  for (int i = 0; i < s; ++i)
    res[i] = vals[(((i + n) % s) + s) % s];
  vals = res;
}

void ClearCiphertext::toDevice(DeviceType type, int id)
{
  // The device type is logged as its integer value, for example "toDevice:0,0".
  ctx().log.push_back("toDevice:" + std::to_string(type) + "," +
                      std::to_string(id));
  device = {type, id};
}

void ClearCiphertext::setChainIndex(int ci)
{
  // The call is logged before the check, so a refused raise still appears in the log. An equal
  // index is accepted.
  ctx().log.push_back("setChainIndex:" + std::to_string(ci));
  if (ci > chainIndex)
    throw std::runtime_error("cannot raise a chain index");
  chainIndex = ci;
}

int ClearCiphertext::slotCount() const { return he.slotCount(); }

// ---------------------------------------------------------------------------

ClearEncoder::ClearEncoder(const ClearContext& he) : he(he) {}

void ClearEncoder::setDefaultScale(double s) { scale = s; }

// The chainIndex argument is ignored, and a stored scale of 0 means "use 1024".
double ClearEncoder::getDefaultScale(int chainIndex) const
{
  return scale != 0 ? scale : 1024;
}

void ClearEncoder::restoreDefaultScale() { scale = 0; }

void ClearEncoder::encode(AbstractPlaintext& p,
                          const std::vector<double>& vals,
                          int chainIndex) const
{
  encode(p, Values(vals.begin(), vals.end()), chainIndex);
}

void ClearEncoder::encode(AbstractPlaintext& p,
                          const Values& vals,
                          int chainIndex) const
{
  ClearPlaintext& q = dynamic_cast<ClearPlaintext&>(p);
  // Rejects more values than slots, then pads with zeros: {1, 2, 3} with 8 slots becomes 1, 2, 3,
  // 0, 0, 0, 0, 0.
  if (static_cast<int>(vals.size()) > he.slotCount())
    throw std::runtime_error("too many values");
  Values res = vals;
  res.resize(he.slotCount());
  q.vals = res;
  // A chain index of -1 selects the top chain index, which is the configured multiplication depth.
  q.chainIndex = chainIndex == -1 ? he.getTopChainIndex() : chainIndex;
  q.scale = getDefaultScale(chainIndex);
}

std::vector<double> ClearEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  std::vector<double> res;
  // Keeps only the real part of each slot.
  for (const Complex& v : asClear(p).vals)
    res.push_back(v.real());
  return res;
}

Values ClearEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  return asClear(p).vals;
}

void ClearEncoder::encrypt(AbstractCiphertext& c,
                           const AbstractPlaintext& p) const
{
  he.log.push_back("encrypt");
  ClearCiphertext& cc = dynamic_cast<ClearCiphertext&>(c);
  const ClearPlaintext& q = asClear(p);
  cc.vals = q.vals;
  cc.chainIndex = q.chainIndex;
  cc.scale = q.scale;
  // The global counter increments after each use, so each encryption gets a different mask.
  cc.mask = nextMask++;
  cc.empty = false;
  cc.device = getDefaultDevice();
}

void ClearEncoder::decrypt(AbstractPlaintext& p,
                           const AbstractCiphertext& c) const
{
  // Throws when the context has no secret key, such as after loadImpl and before loadSecretKey.
  // The mask is not copied to the plaintext.
  if (!he.hasSecretKey())
    throw std::runtime_error("no secret key");
  ClearPlaintext& q = dynamic_cast<ClearPlaintext&>(p);
  const ClearCiphertext& cc = asClear(c);
  q.vals = cc.vals;
  q.chainIndex = cc.chainIndex;
  q.scale = cc.scale;
}

const HeContext& ClearEncoder::getHeContext() const { return he; }

// ---------------------------------------------------------------------------

ClearBootstrapEvaluator::ClearBootstrapEvaluator(const ClearContext& he,
                                                 const BootstrapConfig& cfg)
  : AbstractBootstrapEvaluator(he, cfg)
{}

void ClearBootstrapEvaluator::bootstrap(CTile& c) const
{
  const ClearContext& ctx = static_cast<const ClearContext&>(he);
  ctx.log.push_back("bootstrap");
  // Only the chain index changes. Values, scale and mask are left as they were.
  dynamic_cast<ClearCiphertext&>(c.getImpl()).chainIndex =
    ctx.getChainIndexAfterBootstrapping();
}

// ---------------------------------------------------------------------------

ClearContext::ClearContext()
{
  // All five traits start enabled. Tests can switch off chain indices later through mutableTraits.
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsHandleTransparentCiphertexts(true);
}

int ClearContext::countLog(const std::string& entry) const
{
  int res = 0;
  for (const std::string& s : log)
    res += s == entry;
  return res;
}

void ClearContext::init(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  HeContext::init(req);
  // Runs after the base init, and only when the requirement is feasible, so a rejected requirement
  // leaves no key set.
  secretKey = true;
  initBootstrap();
}

void ClearContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
  // When failSaveBody is set, the base data is already in the stream when the exception is thrown.
  if (failSaveBody)
    throw std::runtime_error("body failure");
  BinIoUtils::writeInt32(out, 0x5EED);
}

void ClearContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  if (BinIoUtils::readInt32(in) != 0x5EED)
    throw std::runtime_error("bad clear context body");
  // A loaded context has no secret key, so decryption fails until loadSecretKey is called.
  initBootstrapEvaluator();
  secretKey = false;
}

bool ClearContext::isConfigRequirementFeasible(
  const HeConfigRequirement& req) const
{
  // Accepts slot counts from minFeasibleSlots to 64, inclusive.
  return req.numSlots >= minFeasibleSlots && req.numSlots <= 64;
}

int ClearContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  // The same depth is returned whatever the requirement.
  return 7;
}

std::shared_ptr<AbstractCiphertext> ClearContext::createAbstractCipher() const
{
  return std::make_shared<ClearCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> ClearContext::createAbstractPlain() const
{
  return std::make_shared<ClearPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> ClearContext::getEncoder() const
{
  // Created on the first call and cached through const_cast, so later calls return the same
  // encoder.
  if (encoder == nullptr)
    const_cast<ClearContext*>(this)->encoder =
      std::make_shared<ClearEncoder>(*this);
  return encoder;
}

std::shared_ptr<AbstractBootstrapEvaluator>
ClearContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<ClearBootstrapEvaluator>(*this, config);
}

int ClearContext::slotCount() const { return heConfigRequirement.numSlots; }

int ClearContext::getTopChainIndex() const
{
  return heConfigRequirement.multiplicationDepth;
}

void ClearContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!secretKey)
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  BinIoUtils::writeInt32(out, 42);
}

void ClearContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  HeContext::loadSecretKey(in, seedOnly);
  loadedKeyMarker = BinIoUtils::readInt32(in);
  secretKey = true;
}

int ClearContext::getNumDevicesOfType(DeviceType type) const
{
  // The CPU always counts as one device, and every other type reports numGpus.
  return type == DEVICE_CPU ? 1 : numGpus;
}

std::vector<double> ClearContext::getMaxAllowedValues() const
{
  return {5, 1, 7, 3, 9, 2};
}

std::shared_ptr<HeContext> ClearContext::clone() const
{
  // Returns a new, uninitialised context: configuration and keys are not carried over.
  return std::make_shared<ClearContext>();
}

int ClearContext::getMinChainIndexForBootstrapping() const
{
  int v = getBootstrapConfig().minChainIndexForBootstrapping;
  // A stored -1 means unset and maps to chain index 0.
  return v == -1 ? 0 : v;
}

int ClearContext::getChainIndexAfterBootstrapping() const
{
  int v = getBootstrapConfig().targetChainIndex;
  // A stored -1 maps to the top chain index.
  return v == -1 ? getTopChainIndex() : v;
}

BootstrapConfig ClearContext::getBootstrapChainIndexes(
  const HeConfigRequirement& req) const
{
  BootstrapConfig cfg;
  cfg.minChainIndexForBootstrapping = 1;
  cfg.targetChainIndex = req.multiplicationDepth;
  return cfg;
}

bool ClearContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  // Every setting is supported except CONJUGATION_SUPPORT_TRUE.
  return pf.conjugate != CONJUGATION_SUPPORT_TRUE;
}

std::shared_ptr<HeContext> OtherClearContext::clone() const
{
  // Returns its own type, so cloning keeps the dynamic type separate from ClearContext.
  return std::make_shared<OtherClearContext>();
}

// ---------------------------------------------------------------------------

HeConfigRequirement clearRequirement(int numSlots, int depth)
{
  return HeConfigRequirement::insecure(numSlots, depth, 20, 10);
}

std::shared_ptr<ClearContext> makeContext(const PublicFunctions& pf)
{
  // Builds and initialises a context from clearRequirement's defaults, with the given public
  // functions.
  auto he = std::make_shared<ClearContext>();
  HeConfigRequirement req = clearRequirement();
  req.publicFunctions = pf;
  he->init(req);
  return he;
}

} // namespace test
} // namespace tilecrypt
