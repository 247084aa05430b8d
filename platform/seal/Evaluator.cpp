/*
 * Checks the preconditions of each homomorphic operation and forwards the work to one engine
 * evaluator. Each operation first validates its operands against the context through levelOf,
 * which also yields the level. It then checks parms_id agreement, scale agreement or the bound on
 * the product scale, as the operation needs, and finally calls the engine. Out-of-place forms
 * compute into a temporary and move it into the destination, so a failure leaves the destination
 * untouched. Engine key errors are rewritten into fixed messages such as "Galois key not present".
 */
#include "platform/seal/Evaluator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>


namespace tilecrypt::seal {

namespace {

// Used in the constructor's initializer list, so the parameter check runs before eval_ is built
// from the engine context.
const engine::ContextPtr& checkedEngine(const SEALContext& context) {
  require_parameters_set(context);
  return context.engine();
}

void checkPool(const MemoryPoolHandle& pool) {
  if (!pool) throw std::invalid_argument("pool is uninitialized");
}

void checkScalesMatch(double a, double b) {
  // The tolerance is relative, 1e-9: for scales near 2^40 (about 1.1e12), a difference of up to
  // about 1100 passes. Two zero scales also pass.
  if (std::fabs(a - b) > 1e-9 * std::max(std::fabs(a), std::fabs(b))) throw std::invalid_argument("scale mismatch");
}

}  // namespace

Evaluator::Evaluator(const SEALContext& context) : context_(context), eval_(checkedEngine(context)) {}

// Validates a ciphertext against the context and returns its engine level; many callers use it
// only for the check.
size_t Evaluator::levelOf(const Ciphertext& encrypted, const char* name) const {
  try {
    encrypted.engine().checkValid(context_.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(std::string(name) + " is not valid for encryption parameters");
  }
  return encrypted.engine().level();
}

size_t Evaluator::levelOf(const Plaintext& plain) const {
  if (!plain.is_ntt_form()) throw std::invalid_argument("plain is not in NTT form");
  try {
    plain.engine().checkValid(context_.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("plain is not valid for encryption parameters");
  }
  return plain.engine().level();
}

void Evaluator::checkScale(double scale, size_t level) const {
  const int bound = context_.get_context_data(context_.engine_context().parmsId(level))->total_coeff_modulus_bit_count();
  // Rejects non-positive, NaN and infinite scales, and any whose truncated log2 reaches the bound:
  // with an 80-bit bound, 2^79.9 passes as 79 while 2^80 fails.
  if (!(scale > 0) || !std::isfinite(scale) || static_cast<int>(std::log2(scale)) >= bound) {
    throw std::invalid_argument("scale out of bounds");
  }
}

void Evaluator::negate_inplace(Ciphertext& encrypted) const {
  levelOf(encrypted, "encrypted");
  eval_.negate(encrypted.engine());
}

void Evaluator::add_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const {
  levelOf(encrypted1, "encrypted1");
  levelOf(encrypted2, "encrypted2");
  // Both operands must be at the same level before the engine adds them.
  if (encrypted1.parms_id() != encrypted2.parms_id()) {
    throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
  }
  checkScalesMatch(encrypted1.scale(), encrypted2.scale());
  eval_.add(encrypted1.engine(), encrypted2.engine());
}

void Evaluator::sub_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const {
  levelOf(encrypted1, "encrypted1");
  levelOf(encrypted2, "encrypted2");
  if (encrypted1.parms_id() != encrypted2.parms_id()) {
    throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
  }
  checkScalesMatch(encrypted1.scale(), encrypted2.scale());
  eval_.sub(encrypted1.engine(), encrypted2.engine());
}

void Evaluator::multiply_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2, MemoryPoolHandle pool) const {
  checkPool(pool);
  const size_t level = levelOf(encrypted1, "encrypted1");
  levelOf(encrypted2, "encrypted2");
  if (encrypted1.parms_id() != encrypted2.parms_id()) {
    throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
  }
  // The product scale is checked at the current level before the engine multiplies.
  checkScale(encrypted1.scale() * encrypted2.scale(), level);
  // The same object given twice is squared instead of multiplied by itself.
  if (&encrypted1 == &encrypted2) {
    eval_.square(encrypted1.engine());
  } else {
    eval_.multiply(encrypted1.engine(), encrypted2.engine());
  }
}

void Evaluator::square_inplace(Ciphertext& encrypted, MemoryPoolHandle pool) const {
  checkPool(pool);
  const size_t level = levelOf(encrypted, "encrypted");
  // A square needs the squared scale to stay within the bound of its level.
  checkScale(encrypted.scale() * encrypted.scale(), level);
  eval_.square(encrypted.engine());
}

void Evaluator::relinearize_inplace(Ciphertext& encrypted, const RelinKeys& relin_keys, MemoryPoolHandle pool) const {
  checkPool(pool);
  levelOf(encrypted, "encrypted");
  // Empty relinearization keys are refused before their key is checked against the context.
  if (relin_keys.engine().empty()) throw std::invalid_argument("relin_keys is not valid for encryption parameters");
  try {
    relin_keys.engine().key().checkValid(context_.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("relin_keys is not valid for encryption parameters");
  }
  eval_.relinearize(encrypted.engine(), relin_keys.engine());
}

void Evaluator::mod_switch_to_next(const Ciphertext& encrypted, Ciphertext& destination, MemoryPoolHandle pool) const {
  checkPool(pool);
  const size_t level = levelOf(encrypted, "encrypted");
  if (level == 0) throw std::invalid_argument("end of modulus switching chain reached");
  // The copy happens only after the level check, so a ciphertext at level 0 leaves destination
  // unchanged.
  if (&encrypted != &destination) destination = encrypted;
  eval_.dropToLevel(destination.engine(), level - 1);
}

void Evaluator::mod_switch_to_next_inplace(Ciphertext& encrypted, MemoryPoolHandle pool) const {
  mod_switch_to_next(encrypted, encrypted, pool);
}

void Evaluator::mod_switch_to_inplace(Ciphertext& encrypted, const parms_id_type& parms_id,
                                      MemoryPoolHandle pool) const {
  checkPool(pool);
  const size_t level = levelOf(encrypted, "encrypted");
  const size_t target = context_.engine_level(parms_id);
  // Equal levels are accepted and passed on to dropToLevel; only a higher target throws.
  if (target > level) throw std::invalid_argument("cannot switch to higher level modulus");
  eval_.dropToLevel(encrypted.engine(), target);
}

void Evaluator::mod_switch_to_next_inplace(Plaintext& plain) const {
  const size_t level = levelOf(plain);
  if (level == 0) throw std::invalid_argument("end of modulus switching chain reached");
  eval_.dropToLevel(plain.engine(), level - 1);
}

void Evaluator::mod_switch_to_inplace(Plaintext& plain, const parms_id_type& parms_id) const {
  const size_t level = levelOf(plain);
  const size_t target = context_.engine_level(parms_id);
  if (target > level) throw std::invalid_argument("cannot switch to higher level modulus");
  eval_.dropToLevel(plain.engine(), target);
}

void Evaluator::rescale_to_next(const Ciphertext& encrypted, Ciphertext& destination, MemoryPoolHandle pool) const {
  checkPool(pool);
  const size_t level = levelOf(encrypted, "encrypted");
  if (level == 0) throw std::invalid_argument("end of modulus switching chain reached");
  // In place, the engine rescales the ciphertext itself; otherwise a copy is rescaled and moved
  // in, which leaves destination untouched if rescale throws.
  if (&encrypted == &destination) {
    eval_.rescale(destination.engine());
  } else {
    Ciphertext t = encrypted;
    eval_.rescale(t.engine());
    destination = std::move(t);
  }
}

void Evaluator::rescale_to_next_inplace(Ciphertext& encrypted, MemoryPoolHandle pool) const {
  rescale_to_next(encrypted, encrypted, pool);
}

void Evaluator::add_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const {
  levelOf(encrypted, "encrypted");
  levelOf(plain);
  if (encrypted.parms_id() != plain.parms_id()) throw std::invalid_argument("encrypted and plain parameter mismatch");
  checkScalesMatch(encrypted.scale(), plain.scale());
  eval_.addPlain(encrypted.engine(), plain.engine());
}

void Evaluator::sub_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const {
  levelOf(encrypted, "encrypted");
  levelOf(plain);
  if (encrypted.parms_id() != plain.parms_id()) throw std::invalid_argument("encrypted and plain parameter mismatch");
  checkScalesMatch(encrypted.scale(), plain.scale());
  eval_.subPlain(encrypted.engine(), plain.engine());
}

void Evaluator::multiply_plain_inplace(Ciphertext& encrypted, const Plaintext& plain, MemoryPoolHandle pool) const {
  checkPool(pool);
  const size_t level = levelOf(encrypted, "encrypted");
  levelOf(plain);
  if (encrypted.parms_id() != plain.parms_id()) throw std::invalid_argument("encrypted and plain parameter mismatch");
  checkScale(encrypted.scale() * plain.scale(), level);
  eval_.multiplyPlain(encrypted.engine(), plain.engine());
}

void Evaluator::apply_galois_inplace(Ciphertext& encrypted, uint32_t galois_elt, const GaloisKeys& galois_keys,
                                     MemoryPoolHandle pool) const {
  checkPool(pool);
  levelOf(encrypted, "encrypted");
  const uint64_t m = 2 * context_.engine_context().polyDegree();
  // The element must be odd and below 2N; with N=8192, for example, any odd value under 16384 is
  // accepted.
  if ((galois_elt & 1) == 0 || galois_elt >= m) throw std::invalid_argument("Galois element is not valid");
  if (encrypted.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  // Element 1 is accepted without a key.
  if (galois_elt != 1 && !galois_keys.has_key(galois_elt)) throw std::invalid_argument("Galois key not present");
  eval_.applyGalois(encrypted.engine(), galois_elt, galois_keys.engine());
}

void Evaluator::rotate_vector(const Ciphertext& encrypted, int steps, const GaloisKeys& galois_keys,
                              Ciphertext& destination, MemoryPoolHandle pool) const {
  checkPool(pool);
  levelOf(encrypted, "encrypted");
  if (encrypted.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  // The engine checks the keys before it touches the ciphertext, so an
  // in-place rotation needs no copy to stay unchanged on failure.
  if (&encrypted == &destination) {
    try {
      eval_.rotate(destination.engine(), steps, galois_keys.engine());
    } catch (const std::invalid_argument&) {
      // Any std::invalid_argument from the engine rotation is reported as a missing Galois key.
      throw std::invalid_argument("Galois key not present");
    }
    return;
  }
  // Out-of-place rotation works on a copy, so destination keeps its value if the key is missing.
  Ciphertext t = encrypted;
  try {
    eval_.rotate(t.engine(), steps, galois_keys.engine());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Galois key not present");
  }
  destination = std::move(t);
}

void Evaluator::rotate_vector_inplace(Ciphertext& encrypted, int steps, const GaloisKeys& galois_keys,
                                      MemoryPoolHandle pool) const {
  rotate_vector(encrypted, steps, galois_keys, encrypted, pool);
}

void Evaluator::complex_conjugate_inplace(Ciphertext& encrypted, const GaloisKeys& galois_keys,
                                          MemoryPoolHandle pool) const {
  // Conjugation is the Galois automorphism for the engine's conjugation element, with all the
  // checks of apply_galois_inplace.
  apply_galois_inplace(encrypted, context_.engine_context().conjugationElement(), galois_keys, pool);
}

void Evaluator::rotate_vector_hoisted(const Ciphertext& encrypted, const std::vector<int>& steps,
                                      const GaloisKeys& galois_keys, std::vector<Ciphertext>& destinations,
                                      MemoryPoolHandle pool) const {
  checkPool(pool);
  levelOf(encrypted, "encrypted");
  if (encrypted.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  std::vector<engine::Ciphertext> rotated;
  try {
    // Steps are widened from int to long for the engine, which fills rotated with one ciphertext
    // per entry it returns.
    eval_.rotateHoisted(encrypted.engine(), std::vector<long>(steps.begin(), steps.end()), galois_keys.engine(),
                        rotated);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Galois key not present");
  }
  // The results are wrapped in ciphertexts bound to the given pool and replace destinations only
  // after the engine has succeeded.
  std::vector<Ciphertext> out(rotated.size(), Ciphertext(pool));
  for (size_t i = 0; i < rotated.size(); ++i) out[i].engine() = std::move(rotated[i]);
  destinations = std::move(out);
}

void Evaluator::transform_to_extended(const Plaintext& plain, ExtendedPlaintext& destination) const {
  const size_t level = levelOf(plain);
  // Level 0 is refused before any extension is computed.
  if (level == 0) throw std::invalid_argument("plain is at the lowest level");
  const engine::RnsPoly full = engine::extendToSpecialPrimes(context_.engine_context(), plain.engine().poly(), level);
  // rows is the number of chain primes at this level; the rows after it hold the special-prime
  // residues.
  const size_t n = full.degree(), rows = level + 1;
  ExtendedPlaintext t;
  t.poly_ = engine::RnsPoly(n, full.rows() - rows);
  // Copies only the rows after the chain primes; for example, if full has 5 rows at level 2, rows
  // 3 and 4 form the extension.
  std::copy(full.row(rows), full.row(rows) + (full.rows() - rows) * n, t.poly_.data());
  // The extension keeps the plaintext's parms_id and scale, so multiply_plain_rotate_sum can match
  // it with its plaintext.
  t.parms_id_ = plain.parms_id();
  t.scale_ = plain.scale();
  destination = std::move(t);
}

void Evaluator::multiply_plain_rotate_sum(const std::vector<BabyRotations>& inputs,
                                          const std::vector<GiantSums>& results, const GaloisKeys& galois_keys,
                                          std::vector<Ciphertext>& destinations, MemoryPoolHandle pool) const {
  checkPool(pool);
  // Rejects empty lists up front; later, results that hold no product terms at all are also
  // refused.
  if (inputs.empty() || results.empty()) throw std::invalid_argument("inputs or results are empty");
  std::vector<engine::Evaluator::TreeInput> in(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const BabyRotations& b = inputs[i];
    if (b.encrypted == nullptr) throw std::invalid_argument("encrypted is null");
    levelOf(*b.encrypted, "encrypted");
    if (b.encrypted->size() != 2) throw std::invalid_argument("encrypted size must be 2");
    // Every input must share the parms_id and scale of the first input, since all outputs are
    // given a single scale computed from it.
    if (b.encrypted->parms_id() != inputs[0].encrypted->parms_id()) {
      throw std::invalid_argument("encrypted parameter mismatch");
    }
    checkScalesMatch(b.encrypted->scale(), inputs[0].encrypted->scale());
    // The engine input points at each caller's ciphertext rather than copying it; parents and
    // steps pass through, with the steps widened to long.
    in[i] = {&b.encrypted->engine(), b.parents, std::vector<long>(b.steps.begin(), b.steps.end())};
  }
  const parms_id_type& parms = inputs[0].encrypted->parms_id();
  const Plaintext* first = nullptr;
  std::vector<engine::Evaluator::TreeOutput> out(results.size());
  for (size_t r = 0; r < results.size(); ++r) {
    out[r].giantStep = results[r].giant_step;
    // Positive and negative groups go through the same checks; the pointer comparison below sends
    // each group to the matching engine list.
    for (const auto* list : {&results[r].groups, &results[r].negative_groups})
    for (const auto& group : *list) {
      std::vector<engine::Evaluator::TreeTerm> terms;
      for (const ProductTerm& t : group) {
        // Each term needs a plaintext and a non-empty extension, both at the inputs' parms_id.
        if (t.plain == nullptr || t.extension == nullptr || t.extension->empty()) {
          throw std::invalid_argument("plain is not valid for encryption parameters");
        }
        levelOf(*t.plain);
        if (t.plain->parms_id() != parms || t.extension->parms_id() != parms) {
          throw std::invalid_argument("encrypted and plain parameter mismatch");
        }
        checkScalesMatch(t.extension->scale(), t.plain->scale());
        if (first == nullptr) first = t.plain;
        // The plaintext of the first product sets the scale that every other plaintext and
        // extension must match.
        checkScalesMatch(t.plain->scale(), first->scale());
        terms.push_back({t.input, t.baby, &t.plain->engine().poly(), &t.extension->poly_});
      }
      (list == &results[r].groups ? out[r].groups : out[r].negativeGroups).push_back(std::move(terms));
    }
  }
  if (first == nullptr) throw std::invalid_argument("results have no products");
  // All outputs share one scale, the input scale times the plaintext scale, checked against the
  // modulus bound at the inputs' level.
  const double scale = inputs[0].encrypted->scale() * first->scale();
  checkScale(scale, inputs[0].encrypted->engine().level());
  for (auto& o : out) o.scale = scale;
  std::vector<engine::Ciphertext> done;
  try {
    eval_.rotateSumTrees(in, out, galois_keys.engine(), done);
  } catch (const std::invalid_argument& e) {
    // Only engine errors that mention a Galois key are rewritten; other std::invalid_argument
    // errors keep their message.
    if (std::string(e.what()).find("Galois key") != std::string::npos) throw std::invalid_argument("Galois key not present");
    throw;
  }
  std::vector<Ciphertext> res(done.size(), Ciphertext(pool));
  for (size_t i = 0; i < done.size(); ++i) res[i].engine() = std::move(done[i]);
  destinations = std::move(res);
}

void Evaluator::mod_raise_inplace(Ciphertext& encrypted, const parms_id_type& parms_id,
                                  const EncapsulationKeys& encapsulation_keys) const {
  const size_t level = levelOf(encrypted, "encrypted");
  // Raising starts only from level 0, with a two-polynomial ciphertext and non-empty encapsulation
  // keys.
  if (level != 0) throw std::invalid_argument("encrypted is not at the lowest level");
  // The target parms_id is converted after the level check, so a level error takes precedence over
  // a bad parms_id.
  const size_t target = context_.engine_level(parms_id);
  if (encrypted.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  if (encapsulation_keys.empty()) {
    throw std::invalid_argument("encapsulation_keys is not valid for encryption parameters");
  }
  try {
    // The context's modulus raiser does the work; its std::invalid_argument failures are reported
    // against the keys.
    context_.modulus_raiser().raise(encrypted.engine(), target, encapsulation_keys.engine());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("encapsulation_keys is not valid for encryption parameters");
  }
}

}  // namespace tilecrypt::seal
