#ifndef TILECRYPT_PLATFORM_SEAL_SEALCONTEXT_H
#define TILECRYPT_PLATFORM_SEAL_SEALCONTEXT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CkksContext.h"
#include "engine/ModulusRaiser.h"
#include "platform/seal/Common.h"
#include "platform/seal/EncryptionParameters.h"
#include "platform/seal/Util.h"

namespace tilecrypt::seal {

// The validated parameters with their chain of levels. The key level holds
// every prime; below it, the data level of chain index c holds the first
// c + 1 primes. Copies share one immutable state.
class SEALContext {
 public:
  class ContextData {
   public:
    const EncryptionParameters& parms() const { return parms_; }
    const parms_id_type& parms_id() const { return parmsId_; }
    size_t chain_index() const { return chainIndex_; }
    // The next higher level (towards the key level), or null.
    std::shared_ptr<const ContextData> prev_context_data() const { return prev_.lock(); }
    // The next lower level, or null at chain index 0.
    std::shared_ptr<const ContextData> next_context_data() const { return next_.lock(); }
    // The product of the level's primes as little-endian words.
    const uint64_t* total_coeff_modulus() const { return totalCoeffModulus_.data(); }
    size_t total_coeff_modulus_uint64_count() const { return totalCoeffModulus_.size(); }
    int total_coeff_modulus_bit_count() const { return totalCoeffModulusBitCount_; }
    // One table per prime of the level, in order.
    const util::NTTTables* small_ntt_tables() const { return nttTables_; }

    bool is_key_level() const { return isKeyLevel_; }
    // The engine's level of a data level.
    size_t engine_level() const { return chainIndex_; }

   private:
    friend class SEALContext;
    EncryptionParameters parms_;
    parms_id_type parmsId_ = parms_id_zero;
    size_t chainIndex_ = 0;
    bool isKeyLevel_ = false;
    std::weak_ptr<const ContextData> prev_, next_;
    std::vector<uint64_t> totalCoeffModulus_;
    int totalCoeffModulusBitCount_ = 0;
    const util::NTTTables* nttTables_ = nullptr;
  };

  SEALContext(const EncryptionParameters& parms, bool expand_mod_chain = true,
              sec_level_type sec_level = sec_level_type::tc128);

  // The level with that identifier, or null.
  std::shared_ptr<const ContextData> get_context_data(const parms_id_type& parms_id) const;
  std::shared_ptr<const ContextData> key_context_data() const;
  std::shared_ptr<const ContextData> first_context_data() const;
  std::shared_ptr<const ContextData> last_context_data() const;
  const parms_id_type& key_parms_id() const;
  const parms_id_type& first_parms_id() const;
  const parms_id_type& last_parms_id() const;

  bool parameters_set() const { return state_->error.empty(); }
  const char* parameter_error_message() const { return state_->error.empty() ? "valid" : state_->error.c_str(); }
  bool using_keyswitching() const { return state_->usingKeySwitching; }
  sec_level_type sec_level() const { return state_->secLevel; }

  // The engine instance; throws std::invalid_argument when the parameters
  // were rejected.
  const engine::ContextPtr& engine() const;
  const engine::CkksContext& engine_context() const { return *engine(); }
  // The engine level of a data level's identifier; throws std::invalid_argument
  // ("parms_id is not valid for encryption parameters") for any other.
  size_t engine_level(const parms_id_type& parms_id) const;

  // Extension (not part of SEAL 3.6): the engine's modulus raiser of these
  // parameters, built on first use (std::logic_error without key switching).
  const engine::ModulusRaiser& modulus_raiser() const;

 private:
  struct State {
    std::string error;
    bool usingKeySwitching = false;
    sec_level_type secLevel = sec_level_type::tc128;
    engine::ContextPtr engine;
    std::vector<util::NTTTables> ntt;
    std::shared_ptr<ContextData> key;
    std::vector<std::shared_ptr<ContextData>> data;  // by chain index; only exposed levels set
    size_t firstIndex = 0;
    size_t lastIndex = 0;
    mutable std::once_flag raiserOnce;
    mutable std::unique_ptr<engine::ModulusRaiser> raiser;
  };
  std::shared_ptr<const State> state_;
};

// Throws std::invalid_argument unless the context's parameters are valid.
void require_parameters_set(const SEALContext& context);

}  // namespace tilecrypt::seal

#endif
