// The recording context, its ciphertexts, plaintexts, encoder, bootstrap
// evaluator and scheduler hints.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "CircuitTestUtils.h"
#include "circuit/CircuitBootstrapEvaluator.h"
#include "circuit/CircuitCiphertext.h"
#include "circuit/CircuitContext.h"
#include "circuit/CircuitPlaintext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/bootstrap/BootstrapEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

/// An initialised recording context: 8 slots, depth 10, chain indexes not
/// managed automatically.
std::unique_ptr<CircuitContext> recorder(bool bootstrappable = false,
                                         int target = 9)
{
  // The context is built empty and only becomes usable after init below; the requirement is
  // adjusted first because init checks it as a whole.
  auto c = std::make_unique<CircuitContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 10, 40, 10);
  // Init refuses any security level other than 0, so the insecure requirement is forced to 0
  // before it is passed in.
  req.securityLevel = 0;
  // A bootstrappable requirement must carry a target chain index, or init throws "targetChainIndex
  // must be specified". The default of 9 is the chain index the bootstrap test expects after each
  // bootstrap.
  if (bootstrappable) {
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = target;
  }
  c->init(req);
  return c;
}

/// A circuit context whose traits leave chain indexes to the caller.
class ExplicitRecorder : public CircuitContext
{
public:
  // The trait is turned off in the constructor, before init runs. With it off, adding operands at
  // different chain indexes is refused instead of recorded, which the mismatch check in the
  // refusal test relies on.
  ExplicitRecorder() { traits.setAutomaticallyManagesChainIndices(false); }
};

/// A mockup context that accepts secure requirements.
class SecureMockup : public MockupContext
{
public:
  // Accepting every requirement lets init take the 8192-slot, security-128 requirement that a
  // plain recording context refuses. The imitation test then copies it.
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override
  {
    return true;
  }
};

// Encodes and encrypts v at chain index ci in one call. On a recording context this records an
// input node, and the tile's id is that node's id.
CTile encryptOn(const CircuitContext& he, std::vector<double> v, int ci)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, v, ci);
  return c;
}

// The cast throws std::bad_cast when the tile belongs to a non-circuit context. The tests rely on
// this in the mockup cases.
CircuitCiphertext& impl(CTile& t)
{
  return dynamic_cast<CircuitCiphertext&>(t.getImpl());
}

const CircuitCiphertext& impl(const CTile& t)
{
  return dynamic_cast<const CircuitCiphertext&>(t.getImpl());
}

// A recorded ciphertext's id is the id of the node that last wrote it, so this returns the node of
// t's most recent operation.
std::shared_ptr<Node> lastNode(const CircuitContext& he, const CTile& t)
{
  return he.circuit.getNodeById(
    dynamic_cast<const CircuitCiphertext&>(t.getImpl()).getId());
}

/// The number of nodes recorded so far.
int recorded(const CircuitContext& he)
{
  // The node maps are united first so that the count covers every node recorded so far.
  he.circuit.uniteNodeMaps();
  return he.circuit.getNumNodes();
}

} // namespace

TEST(CircuitContextTest, IdentityImitationAndFailedSetUpChangesNothing)
{
  // An uninitialised context already reports fixed identity values, security level 0 and a secret
  // key. It also refuses secure requirements.
  CircuitContext fresh;
  EXPECT_EQ("Circuit", fresh.getLibraryName());
  EXPECT_EQ("Circuit", fresh.getSchemeName());
  EXPECT_EQ(0, fresh.getSecurityLevel());
  EXPECT_TRUE(fresh.hasSecretKey());
  EXPECT_TRUE(fresh.getTraits().getIsCircuitRecording());
  EXPECT_TRUE(fresh.getTraits().getSupportsBootstrapTwoCiphertexts());
  EXPECT_FALSE(fresh.isConfigRequirementFeasible(
    HeConfigRequirement(8192, 10, 40, 10, 128)));
  std::ostringstream before;
  fresh.printSignature(before);
  // Before init or imitate there is no slot count, so the printed signature has no "Slots = "
  // line.
  EXPECT_EQ(std::string::npos, before.str().find("Slots = "));

  // A security level other than 0 is refused before anything changes.
  EXPECT_EQ("Given configuration requirement is not feasible",
            errorOf([&] { fresh.init(HeConfigRequirement(8, 4, 40, 10, 128)); }));
  // So is a bootstrappable requirement without a target chain index.
  HeConfigRequirement noTarget = HeConfigRequirement::insecure(8, 4, 40, 10);
  // The bootstrap config is set but its target chain index is left unset, which triggers the
  // second refusal.
  noTarget.bootstrappable = true;
  noTarget.bootstrapConfig = BootstrapConfig();
  EXPECT_EQ("targetChainIndex must be specified",
            errorOf([&] { fresh.init(noTarget); }));
  // Both refusals happen before any state changes: the context stays uninitialised and the
  // recorded requirement keeps numSlots at -1.
  EXPECT_FALSE(fresh.isInitialized());
  EXPECT_EQ(-1, fresh.circuit.getRequirement().numSlots);

  // Imitating a mockup context with a secure requirement.
  SecureMockup real;
  HeConfigRequirement req(8192, 10, 40, 10, 128);
  real.init(req);
  // Imitate copies slots, top chain index, device and the mockup and chain-management traits from
  // the mockup context. The recording trait stays on.
  fresh.imitate(real);
  EXPECT_EQ(8192, fresh.slotCount());
  EXPECT_EQ(10, fresh.getTopChainIndex());
  // The degree in the signature is twice the slot count: 2 × 8192 = 16384.
  EXPECT_EQ("Circuit_DEG16384", fresh.getSignature());
  EXPECT_EQ(8192, fresh.circuit.getRequirement().numSlots);
  EXPECT_EQ(real.getDefaultDevice(), fresh.getDefaultDevice());
  EXPECT_TRUE(fresh.getTraits().getIsCircuitRecording());
  EXPECT_EQ(real.getTraits().getIsMockup(), fresh.getTraits().getIsMockup());
  EXPECT_EQ(real.getTraits().getAutomaticallyManagesChainIndices(),
            fresh.getTraits().getAutomaticallyManagesChainIndices());
  std::ostringstream after;
  fresh.printSignature(after);
  EXPECT_NE(std::string::npos, after.str().find("Slots = 8192\n"));

  // A second imitation fails and leaves the traits as they were.
  CircuitContext other;
  // The first imitation succeeds and takes the mockup's traits, which clears the two-ciphertext
  // bootstrap flag that a fresh context has set.
  other.imitate(real);
  const bool mockup = other.getTraits().getIsMockup();
  // The second imitation throws before touching the traits, so the mockup flag read above is
  // unchanged.
  EXPECT_EQ("HE context has already been initialized",
            errorOf([&] { other.imitate(mockupHe()); }));
  EXPECT_EQ(mockup, other.getTraits().getIsMockup());
  EXPECT_FALSE(other.getTraits().getSupportsBootstrapTwoCiphertexts());

  // Clones are fresh; modulus chains are copies.
  EXPECT_FALSE(fresh.clone()->isInitialized());
  fresh.setModulusChain(std::make_shared<std::vector<uint64_t>>(3, 7));
  // The getter returns a copy of the chain, so pushing 1 onto it leaves the stored chain at its 3
  // entries.
  fresh.getModulusChain()->push_back(1);
  EXPECT_EQ(3u, fresh.getModulusChain()->size());
  // A context built without bootstrapping asserts here, while an uninitialised one throws a
  // runtime_error for the minimum chain index.
  EXPECT_THROW(fresh.getChainIndexAfterBootstrapping(), assert_error);
  EXPECT_THROW(CircuitContext().getMinChainIndexForBootstrapping(),
               std::runtime_error);
}

TEST(CircuitCiphertextTest, OperationTable)
{
  // Each case holds the gate name the new node must report, the operation applied to a, and the
  // chain index a must have afterwards.
  struct Case
  {
    const char* gate;
    std::function<void(CTile&, const CTile&, const PTile&)> op;
    int chainIndexAfter; // starting at 3
  };
  // Non-raw multiplications and squaring, rescale, RESC_RAW, double-scalar multiply and
  // nullifyImaginaryPart drop one index from 3 to 2. The other raw variants, integer scalars and
  // negative setChainIndex keep 3, and setChainIndex(1) moves it to 1.
  const std::vector<Case> cases = {
    {"ADD", [](CTile& a, const CTile& b, const PTile&) { a.getImpl().add(b.getImpl()); }, 3},
    {"ADD_RAW", [](CTile& a, const CTile& b, const PTile&) { a.getImpl().addRaw(b.getImpl()); }, 3},
    {"SUB", [](CTile& a, const CTile& b, const PTile&) { a.getImpl().sub(b.getImpl()); }, 3},
    {"SUB_RAW", [](CTile& a, const CTile& b, const PTile&) { a.getImpl().subRaw(b.getImpl()); }, 3},
    {"MUL", [](CTile& a, const CTile& b, const PTile&) { a.getImpl().multiply(b.getImpl()); }, 2},
    {"MUL_RAW", [](CTile& a, const CTile& b, const PTile&) { a.getImpl().multiplyRaw(b.getImpl()); }, 3},
    {"PADD", [](CTile& a, const CTile&, const PTile& p) { a.getImpl().addPlain(p.getImpl()); }, 3},
    {"PADD_RAW", [](CTile& a, const CTile&, const PTile& p) { a.getImpl().addPlainRaw(p.getImpl()); }, 3},
    {"PSUB", [](CTile& a, const CTile&, const PTile& p) { a.getImpl().subPlain(p.getImpl()); }, 3},
    {"PSUB_RAW", [](CTile& a, const CTile&, const PTile& p) { a.getImpl().subPlainRaw(p.getImpl()); }, 3},
    {"PMUL", [](CTile& a, const CTile&, const PTile& p) { a.getImpl().multiplyPlain(p.getImpl()); }, 2},
    {"PMUL_RAW", [](CTile& a, const CTile&, const PTile& p) { a.getImpl().multiplyPlainRaw(p.getImpl()); }, 3},
    {"SQ", [](CTile& a, const CTile&, const PTile&) { a.getImpl().square(); }, 2},
    {"SQ_RAW", [](CTile& a, const CTile&, const PTile&) { a.getImpl().squareRaw(); }, 3},
    {"RELIN", [](CTile& a, const CTile&, const PTile&) { a.getImpl().relinearize(); }, 3},
    {"RESC", [](CTile& a, const CTile&, const PTile&) { a.getImpl().rescale(); }, 2},
    {"RESC_RAW", [](CTile& a, const CTile&, const PTile&) { a.getImpl().rescaleRaw(); }, 2},
    {"NEG", [](CTile& a, const CTile&, const PTile&) { a.getImpl().negate(); }, 3},
    {"CONJ", [](CTile& a, const CTile&, const PTile&) { a.getImpl().conjugate(); }, 3},
    {"CONJ_RAW", [](CTile& a, const CTile&, const PTile&) { a.getImpl().conjugateRaw(); }, 3},
    {"SET_CI", [](CTile& a, const CTile&, const PTile&) { a.getImpl().setChainIndex(1); }, 1},
    {"SET_CI", [](CTile& a, const CTile&, const PTile&) { a.getImpl().setChainIndex(-2); }, 3},
    {"TO_DEVICE", [](CTile& a, const CTile&, const PTile&) { a.getImpl().toDevice(DEVICE_CPU, 0); }, 3},
    {"ROTATE", [](CTile& a, const CTile&, const PTile&) { a.getImpl().rotate(-3); }, 3},
    {"ADD_SCALAR_INT", [](CTile& a, const CTile&, const PTile&) { a.getImpl().addScalar(2); }, 3},
    {"ADD_SCALAR_DOUBLE", [](CTile& a, const CTile&, const PTile&) { a.getImpl().addScalar(2.5); }, 3},
    {"MUL_SCALAR_INT", [](CTile& a, const CTile&, const PTile&) { a.getImpl().multiplyScalar(2); }, 3},
    {"MUL_SCALAR_DOUBLE", [](CTile& a, const CTile&, const PTile&) { a.getImpl().multiplyScalar(2.5); }, 2},
    {"MUL_IMAGINARY_UNIT", [](CTile& a, const CTile&, const PTile&) { a.getImpl().multiplyImaginaryUnit(); }, 3},
    {"NULLIFY_IMAGINARY_PART", [](CTile& a, const CTile&, const PTile&) { a.getImpl().nullifyImaginaryPart(); }, 2},
  };
  // Each case gets its own context, so node counts and ids from earlier cases cannot leak in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate);
    auto he = recorder();
    CTile a = encryptOn(*he, {1, 2, 3}, 3);
    CTile b = encryptOn(*he, {4}, 3);
    PTile p(*he);
    Encoder(*he).encode(p, std::vector<double>{5}, 3);
    // The id is taken before the operation because the recorded node must list a's old id as its
    // first input.
    const uint64_t ida = impl(a).getId();
    const int before = recorded(*he);
    c.op(a, b, p);
    std::shared_ptr<Node> n = lastNode(*he, a);
    EXPECT_STREQ(c.gate, n->getGateListName());
    EXPECT_EQ(ida, n->getInputIds().at(0));
    EXPECT_EQ(c.chainIndexAfter, a.getChainIndex());
    EXPECT_EQ(c.chainIndexAfter, n->getChainIndex());
    // Plaintext gates are the ones whose names start with 'P'. Their second input is the
    // plaintext's own node, which is recorded alongside the operation.
    const bool plain = c.gate[0] == 'P';
    if (plain)
      EXPECT_EQ(dynamic_cast<const CircuitPlaintext&>(p.getImpl()).getId(),
                n->getInputIds().at(1));
    // The node, plus the plaintext's input node.
    EXPECT_EQ(before + (plain ? 2 : 1), recorded(*he));
  }
}

TEST(CircuitCiphertextTest, IdsClonesChecksAndRefusals)
{
  auto he = recorder();
  CTile x = encryptOn(*he, {1, 2, 3}, 3);
  // y is encrypted at 5 while x is at 3, so the add below mixes chain indexes.
  CTile y = encryptOn(*he, {4}, 5);
  const uint64_t a = impl(x).getId(), b = impl(y).getId();
  EXPECT_NE(a, b);
  // Chain indexes managed automatically: the first operand's stays.
  impl(x).add(impl(y));
  std::shared_ptr<Node> n = lastNode(*he, x);
  // Inputs are listed in operand order, target first.
  EXPECT_EQ((std::vector<uint64_t>{a, b}), n->getInputIds());
  EXPECT_EQ(3, n->getChainIndex());
  // Only the target moves to a new node; the operand keeps its id.
  EXPECT_EQ(b, impl(y).getId());
  const uint64_t c = impl(x).getId();
  // Adding x to itself records one node that lists the same id twice.
  impl(x).add(impl(x));
  EXPECT_EQ((std::vector<uint64_t>{c, c}), lastNode(*he, x)->getInputIds());

  // A clone keeps the id until one of the two moves on.
  const uint64_t d = impl(x).getId();
  // The copy shares x's id until rotate records a new node for x alone.
  CTile clone(x);
  impl(x).rotate(1);
  EXPECT_EQ(d, impl(clone).getId());
  // setScale has no effect on a recorded ciphertext: the scale reads 1.0 after setting 1024.
  EXPECT_EQ(1.0, (impl(x).setScale(1024.0), impl(x).getScale()));

  // innerSum: rotations by -1, -2, -4, each followed by an add.
  const int before = recorded(*he);
  // A range of 1 leaves nothing to sum, so no node is recorded.
  impl(x).innerSum(1, 1, false);
  EXPECT_EQ(before, recorded(*he));
  impl(x).innerSum(1, 8, true);
  // A range of 8 takes log2(8) = 3 steps, and each step is a rotation plus an add, giving 6 nodes.
  EXPECT_EQ(before + 6, recorded(*he));
  std::vector<int> rotations;
  // Rotations with ids above d are collected: the rotate(1) from the clone check, then the three
  // innerSum steps.
  for (const auto& node : he->circuit.getNodes())
    if (auto r = std::dynamic_pointer_cast<RotateNode>(node))
      if (r->getId() > d)
        rotations.push_back(r->getParam());
  EXPECT_EQ((std::vector<int>{1, -1, -2, -4}), rotations);
  // An offset of 0 is refused before anything is recorded.
  EXPECT_EQ("Rotation offsets should be positive.",
            errorOf([&] { impl(x).innerSum(0, 4, false); }));

  // Refusals record nothing and leave the ciphertext as it was.
  const uint64_t e = impl(x).getId();
  const int count = recorded(*he);
  EXPECT_EQ("Not implemented",
            errorOf([&] { impl(x).multiplyByChangingScale(2.0); }));
  // A ciphertext that was never encrypted has no node. Using it as the target or as the operand
  // throws.
  CircuitCiphertext never(*he);
  EXPECT_NE("", errorOf([&] { never.negate(); }));
  EXPECT_NE("", errorOf([&] { impl(x).add(never); }));
  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(8, 4, 40, 10));
  // A mockup ciphertext is not a CircuitCiphertext, so the cast inside add throws std::bad_cast.
  EXPECT_THROW(impl(x).add(encrypt(mock, {1})->getImpl()), std::bad_cast);
  ExplicitRecorder explicitHe;
  explicitHe.init(HeConfigRequirement::insecure(8, 10, 40, 10));
  // On the explicit context the operands stay at 3 and 5 and are refused; the automatic context
  // aligned them instead.
  CTile p = encryptOn(explicitHe, {1}, 3), q = encryptOn(explicitHe, {1}, 5);
  EXPECT_EQ("CircuitCiphertext: mismatching chain indexes. This ciphertext: 3, "
            "other ciphertext: 5",
            errorOf([&] { impl(p).add(impl(q)); }));
  auto wide = recorder();
  CircuitContext sixteen;
  // A 16-slot context yields tiles of a different size, so adding one to an 8-slot tile is
  // refused.
  sixteen.init(HeConfigRequirement::insecure(16, 10, 40, 10));
  CTile w = encryptOn(sixteen, {1}, 3);
  EXPECT_EQ("mismatching sizes", errorOf([&] { impl(x).add(impl(w)); }));
  // Every refusal above left x's id and the node count as they were.
  EXPECT_EQ(e, impl(x).getId());
  EXPECT_EQ(count, recorded(*he));
}

TEST(CircuitCiphertextTest, SaveAndBoundedLoad)
{
  auto he = recorder();
  CTile x = encryptOn(*he, {1, 2, 3}, 4);
  // The device is part of the saved state and is restored by load.
  impl(x).toDevice(DEVICE_GPU, 1);
  std::stringstream ss;
  impl(x).save(ss);
  const std::string body = ss.str();
  CircuitCiphertext y(*he);
  const int before = recorded(*he);
  // load returns the number of bytes it consumed, which is the whole saved body.
  EXPECT_EQ(static_cast<std::streamoff>(body.size()), y.load(ss));
  EXPECT_EQ(impl(x).getValues(), y.getValues());
  EXPECT_EQ(4, y.getChainIndex());
  EXPECT_EQ(Device(DEVICE_GPU, 1), y.getCurrentDevice());
  // A loaded ciphertext is a new value in the circuit: it gets a fresh id and exactly one READ
  // node.
  EXPECT_NE(impl(x).getId(), y.getId());
  EXPECT_EQ(before + 1, recorded(*he));
  EXPECT_STREQ("READ", he->circuit.getNodeById(y.getId())->getGateListName());

  // A count above the bound, or a short stream: nothing changes.
  for (const std::string& bad :
       {std::string("\xff\xff\xff\x7f", 4), body.substr(0, body.size() - 2)}) {
    // Each bad stream must throw while leaving z empty and without an id.
    std::stringstream in(bad);
    CircuitCiphertext z(*he);
    EXPECT_THROW(z.load(in), std::runtime_error);
    EXPECT_TRUE(z.isEmpty());
    EXPECT_FALSE(z.hasId());
  }
  // The failed loads recorded no READ nodes.
  EXPECT_EQ(before + 1, recorded(*he));
}

TEST(CircuitPlaintextTest, EncodingDecodingAndTheEncoder)
{
  auto he = recorder();
  CircuitEncoder enc(*he);
  CircuitPlaintext p(*he);
  // Three values are padded with zeros up to the context's 8 slots.
  enc.encode(p, std::vector<double>{1, 2, 3}, 5);
  const std::vector<double> want = {1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(want, enc.decodeDouble(p));
  EXPECT_EQ(std::complex<double>(2, 0), enc.decodeComplex(p)[1]);
  EXPECT_EQ(5, p.getChainIndex());
  const uint64_t first = p.getId();
  // Re-encoding draws a new id. A chain index of -1 is stored as given.
  enc.encode(p, std::vector<double>{1}, -1);
  EXPECT_NE(first, p.getId());
  EXPECT_EQ(-1, p.getChainIndex());
  // Nine values exceed the 8 slots, which fails an assertion.
  EXPECT_THROW(enc.encode(p, std::vector<double>(9, 1.0), 3), assert_error);

  // setChainIndex: never up, never out of range.
  enc.encode(p, std::vector<double>{1}, 5);
  // Starting from 5: -1 is below range, 6 is above the current index, and 11 is above the top of
  // 10. All get the same message.
  for (int bad : {-1, 6, 11})
    EXPECT_EQ("Given chain index is out of range or higher than current",
              errorOf([&] { p.setChainIndex(bad); }));
  p.setChainIndex(2);
  EXPECT_EQ(2, p.getChainIndex());
  // As with ciphertexts, the plaintext scale stays 1.0 whatever is set.
  EXPECT_EQ(1.0, (p.setScale(8.0), p.getScale()));

  // encodeEncrypt records one input node and one unlabeled input;
  // decryption gives the encrypted values back.
  const int before = recorded(*he);
  CircuitCiphertext c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3}, 4);
  // encodeEncrypt records exactly one node and registers its id among the unlabeled inputs.
  EXPECT_EQ(before + 1, recorded(*he));
  EXPECT_EQ(1u, he->circuit.getUnlabeledInputs().count(c.getId()));
  EXPECT_EQ(want, enc.decryptDecodeDouble(c));

  // A clone and its source stand for one input node.
  CTile x = encryptOn(*he, {1}, 4);
  PTile q(*he);
  Encoder(*he).encode(q, std::vector<double>{2}, 4);
  // A copied PTile shares the source's id, so both stand for one input node.
  PTile clone(q);
  const int withX = recorded(*he);
  impl(x).multiplyPlainRaw(q.getImpl());
  impl(x).multiplyPlainRaw(clone.getImpl());
  // x is already recorded, so the three new nodes are the shared plaintext input node and the two
  // multiplications.
  EXPECT_EQ(withX + 3, recorded(*he));

  // Saved and loaded: values, chain index and flag kept, a new id. A count
  // above the slot count or a short stream changes nothing.
  std::stringstream ss;
  p.save(ss);
  const std::string body = ss.str();
  // A fresh plaintext already has an id; a successful load replaces it.
  CircuitPlaintext r(*he);
  const uint64_t rid = r.getId();
  r.load(ss);
  EXPECT_EQ(p.getValues(), r.getValues());
  EXPECT_EQ(2, r.getChainIndex());
  EXPECT_NE(rid, r.getId());
  std::string tooMany = body;
  // The first byte of the body is set to 9, one more than the 8 slots, so the count check fails.
  tooMany[0] = 9;
  for (const std::string& bad : {tooMany, body.substr(0, body.size() - 1)}) {
    std::stringstream in(bad);
    CircuitPlaintext z(*he);
    // Unlike a ciphertext, a plaintext keeps its id after a failed load, and its values stay
    // empty.
    const uint64_t zid = z.getId();
    EXPECT_THROW(z.load(in), std::runtime_error);
    EXPECT_TRUE(z.getValues().empty());
    EXPECT_EQ(zid, z.getId());
  }
}

TEST(CircuitPlaintextTest, MessageTilesStoreTheTensorOnce)
{
  auto he = recorder();
  CircuitEncoder enc(*he);
  DoubleTensor t;
  // A 4×4 tensor cut into 2×4 tiles gives two tiles of 8 slots each, indexes 0 and 1.
  t.init({4, 4}, 1.5);
  TTShape shape({2, 4});
  shape.setOriginalSizes({4, 4});
  // Both encodes use this one tensor id, so the repository keeps the first tensor and ignores the
  // second with its 9.0 values.
  const int id = he->drawTensorId();
  CircuitPlaintext p(*he), q(*he);
  const int before = recorded(*he);
  enc.encodeWithMTile(p, id, t, shape, 0, 7);
  DoubleTensor other;
  other.init({4, 4}, 9.0);
  enc.encodeWithMTile(q, id, other, shape, 1, 7);
  // Each encode records an extract node and an ENCODE node on top of it: 2 × 2 = 4.
  EXPECT_EQ(before + 4, recorded(*he));
  EXPECT_TRUE(p.isEncodedInCircuit());
  // The plaintext keeps only zeros; its content lives in the circuit's tensor repository.
  EXPECT_EQ(std::vector<std::complex<double>>(8), p.getValues());
  std::shared_ptr<Node> e = he->circuit.getNodeById(p.getId());
  EXPECT_STREQ("ENCODE", e->getGateListName());
  EXPECT_EQ(7, e->getChainIndex());
  auto m = std::dynamic_pointer_cast<ExtractMTileNode>(
    he->circuit.getNodeById(e->getInputIds().at(0)));
  ASSERT_TRUE(m);
  EXPECT_EQ(id, m->getTensorId());
  EXPECT_EQ(1, he->circuit.getTensorRepository()->getNumEntries());
  std::vector<double> tile;
  // Tile 1 holds the first tensor's 1.5 values, which confirms the later tensor under the same id
  // was not stored.
  he->circuit.getTensorRepository()->extractTileValues(tile, id, 1);
  EXPECT_EQ(std::vector<double>(8, 1.5), tile);
  // A ciphertext-plaintext operation on it records only the operation.
  CTile x = encryptOn(*he, {1}, 7);
  const int withX = recorded(*he);
  // The ENCODE node already stands for p, so only the ADD node is recorded.
  impl(x).addPlain(p);
  EXPECT_EQ(withX + 1, recorded(*he));
}

TEST(CircuitBootstrapTest, EvaluatorAndSchedulerHints)
{
  auto he = recorder(true, 9);
  EXPECT_EQ(9, he->getChainIndexAfterBootstrapping());
  BootstrapConfig unset;
  // A config with no target chain index takes the context's target of 9.
  CircuitBootstrapEvaluator fromUnset(*he, unset);
  EXPECT_EQ(9, fromUnset.getConfig().targetChainIndex);
  BootstrapConfig seven;
  seven.targetChainIndex = 7;
  // A config whose target differs from the context's is refused, naming both values.
  EXPECT_EQ("The given BootstrapConfig specifies a target chain index of 7, "
            "while the target chain index of the given CircuitContext is 9",
            errorOf([&] { CircuitBootstrapEvaluator(*he, seven); }));

  CTile x = encryptOn(*he, {1}, 2);
  const uint64_t in = impl(x).getId();
  // Bootstrapping from chain index 2 records one BOOTSTRAP node and lifts x to the target 9.
  x.bootstrap();
  std::shared_ptr<Node> b = lastNode(*he, x);
  EXPECT_STREQ("BOOTSTRAP", b->getGateListName());
  EXPECT_EQ(std::vector<uint64_t>{in}, b->getInputIds());
  EXPECT_EQ(9, x.getChainIndex());

  CTile y = encryptOn(*he, {2}, 2), z = encryptOn(*he, {3}, 3);
  const uint64_t i1 = impl(y).getId(), i2 = impl(z).getId();
  const int before = recorded(*he);
  // Bootstrapping two ciphertexts records three nodes: one BOOTSTRAPREAL node that takes both
  // inputs, and one selector per result.
  he->getBootstrapEvaluator().bootstrapReal(y, z);
  EXPECT_EQ(before + 3, recorded(*he));
  std::shared_ptr<Node> s1 = lastNode(*he, y), s2 = lastNode(*he, z);
  // Selector 0 feeds y and selector 1 feeds z. Both read the same BOOTSTRAPREAL node, which gets
  // the smallest id of the three.
  EXPECT_EQ(0, std::dynamic_pointer_cast<SelectorNode>(s1)->getOutputIndex());
  EXPECT_EQ(1, std::dynamic_pointer_cast<SelectorNode>(s2)->getOutputIndex());
  EXPECT_EQ(s1->getInputIds(), s2->getInputIds());
  std::shared_ptr<Node> real = he->circuit.getNodeById(s1->getInputIds()[0]);
  EXPECT_STREQ("BOOTSTRAPREAL", real->getGateListName());
  EXPECT_EQ((std::vector<uint64_t>{i1, i2}), real->getInputIds());
  EXPECT_LT(real->getId(), s1->getId());
  EXPECT_LT(s1->getId(), s2->getId());
  EXPECT_EQ(9, z.getChainIndex());
  CTile empty(*he);
  EXPECT_EQ("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.",
            errorOf([&] { he->getBootstrapEvaluator().bootstrap(empty); }));

  // Hints: nothing on other contexts; unique blocks get names of their own.
  SchedulerHints::startBlock(mockupHe(), "block", true);
  SchedulerHints::endBlock(mockupHe(), "block");
  std::set<std::string> names;
  for (int k = 0; k < 2; ++k) {
    // Each unique start opens a group under a name of its own, and the matching endBlock closes
    // it. Two rounds give two names.
    SchedulerHints::startBlock(*he, SchedulerHints::EMBARRASSINGLY_PARALLEL,
                               true);
    names.insert(*he->circuit.getOpenGroups().begin());
    SchedulerHints::endBlock(*he, SchedulerHints::EMBARRASSINGLY_PARALLEL);
  }
  EXPECT_EQ(2u, names.size());
  EXPECT_TRUE(he->circuit.getOpenGroups().empty());
  // isBlock accepts the base name followed by a " #n" suffix, but rejects a mere prefix of the
  // base name.
  EXPECT_TRUE(SchedulerHints::isBlock(
    SchedulerHints::EMBARRASSINGLY_PARALLEL + " #3",
    SchedulerHints::EMBARRASSINGLY_PARALLEL));
  EXPECT_FALSE(SchedulerHints::isBlock("embarrassingly",
                                       SchedulerHints::EMBARRASSINGLY_PARALLEL));
  // startEra appends a new era with the given name to the circuit.
  SchedulerHints::startEra(*he, EraInfo("training"));
  EXPECT_EQ("training", he->circuit.getEras().back()->getName());
}

TEST(CircuitContextTest, LabelsAndFlush)
{
  auto he = recorder();
  const TTShape shape({2, 4});
  DoubleTensor v;
  // A 6×4 tensor in 2×4 tiles uses three tiles.
  v.init({6, 4}, 0.5);
  CTileTensor t(*he);
  TTEncoder(*he).encodeEncrypt(t, shape, v, 4);
  ASSERT_EQ(3, t.getShape().getNumUsedTiles());
  he->labelCtxt(t, "input");
  // Labelling twice with the same label is accepted. Each tile ends up under the label plus
  // "-tensor-" and a 1-based tile number.
  he->labelCtxt(t, "input");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(impl(t.getTileByFlatIndex(i)).getId(),
              he->circuit.getNodeIdByLabel("input-tensor-" +
                                           std::to_string(i + 1)));
  auto other = recorder();
  // A tile of another recording context is refused with a message, while a mockup tile fails the
  // cast with std::bad_cast.
  CTile foreign = encryptOn(*other, {1}, 2);
  EXPECT_EQ("Can't label a CTile of a different context",
            errorOf([&] { he->labelCtxt(foreign, "x"); }));
  EXPECT_THROW(he->labelCtxt(*encrypt(mockupHe(), {1}), "x"), std::bad_cast);

  CircuitContext empty;
  // Flushing an empty context leaves no nodes and marks the edges as built.
  empty.flush();
  EXPECT_EQ(0, empty.circuit.getNumNodes());
  EXPECT_TRUE(empty.circuit.areEdgesBuilt());
}
