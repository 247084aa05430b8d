/*
 * Validates CKKS parameters, builds the engine context and exposes its modulus chain as linked
 * ContextData levels. The constructor splits the primes into data and special primes, then builds
 * one ContextData per exposed data level, plus a separate key level when special primes exist. All
 * levels point into the NTT tables held in the shared State. When validation fails, State holds
 * only the error, and every lookup returns null or the zero identifier. The modulus raiser is
 * built on first use and shared by all copies.
 */
#include "platform/seal/SEALContext.h"

#include <stdexcept>

#include "engine/BigUInt.h"
#include "engine/CkksParams.h"

namespace tilecrypt::seal {

namespace {

std::string validateParms(const EncryptionParameters& parms) {
  if (parms.scheme() != scheme_type::ckks) return "scheme not supported";
  const size_t n = parms.poly_modulus_degree();
  // n & (n - 1) is nonzero for any n that is not a power of two; e.g. 4096 & 4095 is 0, but 6144 &
  // 6143 is 4096.
  if (n < engine::kMinPolyDegree || n > engine::kMaxPolyDegree || (n & (n - 1))) {
    return "poly_modulus_degree is invalid";
  }
  if (parms.coeff_modulus().empty()) return "coeff_modulus is invalid";
  // A count of 0 or 1 special primes always passes here; a larger count must leave at least one
  // data prime.
  if (parms.special_modulus_count() > 1 && parms.special_modulus_count() >= parms.coeff_modulus().size()) {
    return "coeff_modulus is invalid";
  }
  return "";
}

}  // namespace

SEALContext::SEALContext(const EncryptionParameters& parms, bool expand_mod_chain, sec_level_type sec_level) {
  auto st = std::make_shared<State>();
  st->secLevel = sec_level;
  st->error = validateParms(parms);
  if (st->error.empty()) {
    const auto& cm = parms.coeff_modulus();
    engine::CkksParams p;
    p.polyDegree = parms.poly_modulus_degree();
    // A lone prime is always a data prime; e.g. four primes with one special give three data
    // primes and one special prime, but one prime gives no key level.
    const size_t special = cm.size() == 1 ? 0 : parms.special_modulus_count();
    for (size_t i = 0; i < cm.size(); ++i) {
      if (i + special < cm.size()) p.dataModuli.push_back(cm[i].value());
      else p.specialModuli.push_back(cm[i].value());
    }
    // One special prime: one data prime per digit, as SEAL does. Several:
    // the fewest digits whose products fit under the special primes.
    p.dnum = special == 1 ? p.dataModuli.size() : 0;
    p.securityLevel = static_cast<int>(sec_level);
    // The engine's rejection is caught, so bad parameters yield a context carrying an error
    // message instead of a throw.
    try {
      st->engine = engine::CkksContext::create(p);
    } catch (const std::invalid_argument& e) {
      st->error = e.what();
    }
  }
  if (!st->error.empty()) {
    state_ = st;
    return;
  }

  const engine::CkksContext& ec = *st->engine;
  st->usingKeySwitching = ec.specialCount() > 0;
  // One table per prime of the key basis; ContextData keeps a pointer into this vector, so it must
  // not grow after makeData runs.
  for (size_t i = 0; i < ec.keyBasisSize(); ++i) st->ntt.emplace_back(ec.ntt(i));

  auto makeData = [&](size_t primeCount, size_t chainIndex, bool isKey, const parms_id_type& id) {
    auto d = std::make_shared<ContextData>();
    d->parms_ = parms;
    d->parms_.set_coeff_modulus(
        std::vector<Modulus>(parms.coeff_modulus().begin(), parms.coeff_modulus().begin() + primeCount));
    d->parmsId_ = id;
    d->chainIndex_ = chainIndex;
    d->isKeyLevel_ = isKey;
    engine::bigint::Words prod{1};
    for (size_t i = 0; i < primeCount; ++i) prod = engine::bigint::mulWord(prod, parms.coeff_modulus()[i].value());
    engine::bigint::trim(prod);
    d->totalCoeffModulus_ = prod;
    d->totalCoeffModulusBitCount_ = engine::bigint::bitCount(prod);
    d->nttTables_ = st->ntt.data();
    return d;
  };

  const size_t L = ec.levelCount();
  st->data.resize(L);
  st->firstIndex = L - 1;
  // Without chain expansion, only the top data level is built; lower entries stay null, and
  // get_context_data refuses them.
  st->lastIndex = expand_mod_chain ? 0 : L - 1;
  for (size_t l = st->lastIndex; l < L; ++l) st->data[l] = makeData(l + 1, l, false, ec.parmsId(l));
  if (st->usingKeySwitching) {
    st->key = makeData(ec.keyBasisSize(), L, true, ec.keyParmsId());
  } else {
    // Without special primes, the key level is the top data level itself, so the key and first
    // identifiers coincide.
    st->key = st->data[L - 1];
  }
  // Links: key -> first data level -> ... -> last data level.
  std::shared_ptr<ContextData> above = st->usingKeySwitching ? st->key : nullptr;
  // Links run from the top level down through weak pointers, so State alone owns the levels and no
  // ownership cycle forms.
  for (size_t l = L; l-- > st->lastIndex;) {
    auto& d = st->data[l];
    if (above) {
      above->next_ = d;
      d->prev_ = above;
    }
    above = d;
  }
  state_ = st;
}

std::shared_ptr<const SEALContext::ContextData> SEALContext::get_context_data(const parms_id_type& parms_id) const {
  if (!parameters_set()) return nullptr;
  if (state_->key && state_->key->parmsId_ == parms_id) return state_->key;
  const long l = state_->engine->levelOf(parms_id);
  // Identifiers of levels below lastIndex were never built, so they are treated as unknown.
  if (l < 0 || static_cast<size_t>(l) < state_->lastIndex) return nullptr;
  return state_->data[static_cast<size_t>(l)];
}

std::shared_ptr<const SEALContext::ContextData> SEALContext::key_context_data() const {
  return parameters_set() ? state_->key : nullptr;
}

std::shared_ptr<const SEALContext::ContextData> SEALContext::first_context_data() const {
  return parameters_set() ? state_->data[state_->firstIndex] : nullptr;
}

std::shared_ptr<const SEALContext::ContextData> SEALContext::last_context_data() const {
  return parameters_set() ? state_->data[state_->lastIndex] : nullptr;
}

const parms_id_type& SEALContext::key_parms_id() const {
  return parameters_set() ? state_->key->parmsId_ : parms_id_zero;
}

const parms_id_type& SEALContext::first_parms_id() const {
  return parameters_set() ? state_->data[state_->firstIndex]->parmsId_ : parms_id_zero;
}

const parms_id_type& SEALContext::last_parms_id() const {
  return parameters_set() ? state_->data[state_->lastIndex]->parmsId_ : parms_id_zero;
}

const engine::ContextPtr& SEALContext::engine() const {
  require_parameters_set(*this);
  return state_->engine;
}

size_t SEALContext::engine_level(const parms_id_type& parms_id) const {
  auto d = get_context_data(parms_id);
  // A separate key level is refused; without key switching, the key level is the top data level
  // and passes.
  if (!d || (d->is_key_level() && using_keyswitching())) {
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  }
  return d->engine_level();
}

const engine::ModulusRaiser& SEALContext::modulus_raiser() const {
  require_parameters_set(*this);
  if (!using_keyswitching()) throw std::logic_error("keyswitching is not supported by the context");
  // call_once builds the raiser exactly once, even when several threads ask first, although State
  // is shared as const.
  std::call_once(state_->raiserOnce,
                 [&] { state_->raiser = std::make_unique<engine::ModulusRaiser>(state_->engine); });
  return *state_->raiser;
}

void require_parameters_set(const SEALContext& context) {
  if (!context.parameters_set()) throw std::invalid_argument("encryption parameters are not set correctly");
}

}  // namespace tilecrypt::seal
