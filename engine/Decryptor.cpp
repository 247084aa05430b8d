/*
 * Decrypts a two- or three-polynomial ciphertext by evaluating it at the secret key, prime by
 * prime over the rows of its level. Rows are in NTT form, so the products with s are
 * coefficient-wise.
 */
#include "engine/Decryptor.h"

#include <stdexcept>

#include "engine/Parallel.h"

namespace tilecrypt::engine {

Decryptor::Decryptor(ContextPtr ctx, const SecretKey& sk) : ctx_(std::move(ctx)), sk_(sk) {
  if (!ctx_) throw std::invalid_argument("decryptor needs a context");
  sk_.checkValid(*ctx_);
}

void Decryptor::decrypt(const Ciphertext& in, Plaintext& out) const {
  const CkksContext& c = *ctx_;
  in.checkValid(c);
  const size_t level = in.level();
  const size_t n = c.polyDegree();
  // The result is built in a local plaintext and moved into out only after every row is done.
  Plaintext p(c, level, in.scale());
  const size_t size = in.size();
  parallelFor(level + 1, n * 4 * size, [&](size_t i) {
    const Modulus& m = c.modulus(i);
    const uint64_t q = m.value();
    const uint64_t* s = sk_.poly().row(i);
    const uint64_t* c0 = in.poly(0).row(i);
    const uint64_t* c1 = in.poly(1).row(i);
    uint64_t* r = p.poly().row(i);
    // Any size other than 2 takes the three-polynomial path.
    if (size == 2) {
      for (size_t t = 0; t < n; ++t) r[t] = addMod(c0[t], mulMod(c1[t], s[t], m), q);
    } else {
      const uint64_t* c2 = in.poly(2).row(i);
      // Horner form uses two products with s per coefficient and never forms s^2.
      for (size_t t = 0; t < n; ++t) {
        // c0 + s * (c1 + s * c2)
        uint64_t inner = addMod(c1[t], mulMod(c2[t], s[t], m), q);
        r[t] = addMod(c0[t], mulMod(inner, s[t], m), q);
      }
    }
  });
  out = std::move(p);
}

}  // namespace tilecrypt::engine
