// Marshalled forms. Every object is written as
//   "LTGO" (4 bytes) | format version u16 | kind u8 | parameters | default scale f64 | body
// and read back only when the bytes hold exactly one such object.

#include <array>
#include <cmath>
#include <functional>

#include "engine/Serialization.h"
#include "platform/lattigo/Functions.h"

using namespace tilecrypt;
using namespace tilecrypt::lattigo;

namespace {

constexpr uint8_t kMagic[4] = {'L', 'T', 'G', 'O'};
// Readers accept only this exact version and reject every other value, so changing the layout of
// any body means changing this number.
constexpr uint16_t kVersion = 1;

// Writes the header, leaving the writer at the start of the body. The parameters are written from
// `raw` and the default scale is written after them, because Params keeps the scale outside the
// engine parameters.
void writeHeader(engine::ByteWriter& w, Kind kind, const Params& p) {
  // Fixed prefix every marshalled object starts with; readHeader compares all four bytes before
  // reading anything else.
  w.bytes(kMagic, sizeof kMagic);
  w.u16(kVersion);
  w.u8(static_cast<uint8_t>(kind));
  p.raw.save(w);
  w.f64(p.scale);
}

// Reads and checks the header in stream order: magic, version, kind byte, parameters, scale. A
// stream of another kind fails here before its body is touched. For example, ciphertext bytes
// passed to the secret-key reader fail at the kind byte.
ParamsPtr readHeader(engine::ByteReader& r, Kind kind) {
  uint8_t magic[4];
  r.bytes(magic, sizeof magic);
  if (!std::equal(magic, magic + 4, kMagic)) throw std::runtime_error("lattigo: not a marshalled object");
  const uint16_t version = r.u16();
  if (version != kVersion) {
    throw std::runtime_error("lattigo: unsupported marshalled format version " + std::to_string(version));
  }
  const uint8_t k = r.u8();
  if (k != static_cast<uint8_t>(kind)) {
    throw std::runtime_error(std::string("lattigo: the bytes do not hold a ") + kindName(kind));
  }
  // The library marshals parameters of any security level (its literal
  // parameters carry none): only the stream caps on the ring and the primes apply.
  engine::StreamLimits limits;
  limits.minSecurityLevel = 0;
  engine::CkksParams raw = engine::CkksParams::load(r, limits);
  const double scale = r.f64();
  // The negated comparison also rejects NaN, because NaN fails `>= 1`. Values such as 0.5 and 0
  // fail that test, and +infinity passes it but fails isfinite.
  if (!(scale >= 1) || !std::isfinite(scale)) throw std::runtime_error("lattigo: invalid default scale in stream");
  // Interning makes parameters read from a stream share one Params, and so one engine context,
  // with live objects of equal parameters.
  return internParams(raw, scale);
}

// Hands the finished buffer to the caller in one callback call. A null callback is an error even
// after the body was built.
void deliver(const engine::ByteWriter& w, lattigo_WriteCallback cb, void* context) {
  if (!cb) throw std::invalid_argument("lattigo: missing write callback");
  cb(context, w.data().data(), w.data().size());
}

// Marshals the object of that id: header, then `body`.
template <class T>
void marshal(uint64_t id, lattigo_WriteCallback cb, void* context,
             const std::function<void(const T&, engine::ByteWriter&)>& body) {
  // The id is looked up as kind T before anything is written, so a wrong or freed id fails without
  // calling the callback.
  auto o = obj<const T>(id);
  engine::ByteWriter w;
  writeHeader(w, KindOf<T>::value, *o->p);
  // The whole object is serialized into the local writer before delivery, so a body that throws
  // leaves the callback uncalled and no partial output reaches the caller.
  body(*o, w);
  deliver(w, cb, context);
}

// Shared reader for every object with a body. A null pointer is accepted only with size 0.
// expectEnd after the body rejects trailing bytes, and the new object is published only after
// every check has passed.
template <class T>
uint64_t unmarshal(const uint8_t* data, uint64_t size,
                   const std::function<std::shared_ptr<T>(const ParamsPtr&, engine::ByteReader&)>& body) {
  if (!data && size) throw std::invalid_argument("lattigo: missing bytes");
  engine::ByteReader r(data, size);
  ParamsPtr p = readHeader(r, KindOf<T>::value);
  std::shared_ptr<T> o = body(p, r);
  r.expectEnd();
  return publish(std::move(o));
}

// A nested engine object stored as a counted byte run.
std::vector<uint8_t> readBlob(engine::ByteReader& r) { return r.blob(r.remaining()); }

// Declared here because lattigo_equals uses it before its definition below.
std::vector<uint8_t> marshalledBytes(uint64_t id);

}  // namespace

extern "C" {

void lattigo_marshalBinaryParameters(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    auto p = obj<const Params>(h);
    engine::ByteWriter w;
    writeHeader(w, Kind::Parameters, *p);
    deliver(w, cb, context);
  });
}

// Parameters have no body, so the reader ends right after the header.
lattigo_Handle lattigo_unmarshalBinaryParameters(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    if (!data && size) throw std::invalid_argument("lattigo: missing bytes");
    engine::ByteReader r(data, size);
    ParamsPtr p = readHeader(r, Kind::Parameters);
    r.expectEnd();
    // publish takes a non-const pointer, but the interned Params is shared. The same Params object
    // can therefore sit behind several ids.
    return publish(std::const_pointer_cast<Params>(p));
  });
}

void lattigo_marshalBinaryCiphertext(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    marshal<CiphertextObj>(h, cb, context, [](const CiphertextObj& o, engine::ByteWriter& w) { o.ct.save(w); });
  });
}

lattigo_Handle lattigo_unmarshalBinaryCiphertext(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<CiphertextObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      return std::make_shared<CiphertextObj>(CiphertextObj{p, engine::Ciphertext::load(*p->ctx, r)});
    });
  });
}

void lattigo_marshalBinarySecretKey(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    // Writes the engine's NTT-only form of the key. On reading, fromEngine rebuilds the object
    // from that form.
    marshal<SecretKeyObj>(h, cb, context, [](const SecretKeyObj& o, engine::ByteWriter& w) { o.engineKey().save(w); });
  });
}

lattigo_Handle lattigo_unmarshalBinarySecretKey(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<SecretKeyObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      return SecretKeyObj::fromEngine(p, engine::SecretKey::load(*p->ctx, r));
    });
  });
}

void lattigo_marshalBinaryPublicKey(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    marshal<PublicKeyObj>(h, cb, context, [](const PublicKeyObj& o, engine::ByteWriter& w) { o.pk.save(w); });
  });
}

lattigo_Handle lattigo_unmarshalBinaryPublicKey(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<PublicKeyObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      return std::make_shared<PublicKeyObj>(PublicKeyObj{p, engine::PublicKey::load(*p->ctx, r)});
    });
  });
}

void lattigo_marshalBinaryRelinearizationKey(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    marshal<RelinKeyObj>(h, cb, context,
                         [](const RelinKeyObj& o, engine::ByteWriter& w) { w.blob(o.rlk.toBytes()); });
  });
}

lattigo_Handle lattigo_unmarshalBinaryRelinearizationKey(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<RelinKeyObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      auto b = readBlob(r);
      return std::make_shared<RelinKeyObj>(RelinKeyObj{p, engine::RelinKeys::fromBytes(*p->ctx, b.data(), b.size())});
    });
  });
}

void lattigo_marshalBinaryRotationKeys(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    marshal<RotationKeysObj>(h, cb, context,
                             [](const RotationKeysObj& o, engine::ByteWriter& w) { w.blob(o.gk.toBytes()); });
  });
}

lattigo_Handle lattigo_unmarshalBinaryRotationKeys(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<RotationKeysObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      auto b = readBlob(r);
      return std::make_shared<RotationKeysObj>(
          RotationKeysObj{p, engine::GaloisKeys::fromBytes(*p->ctx, b.data(), b.size())});
    });
  });
}

// Body: digit count u64 (the parameters' digit count), then per digit its
// metadata (scale f64, NTT u8, Montgomery u8) and the residues of b and a
// over the key basis (u64 each, below their modulus). The keys of
// encapsulation instead: 0 u64, role u8, the engine key.
void lattigo_marshalBinarySwitchingKey(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    marshal<SwitchingKeyObj>(h, cb, context, [](const SwitchingKeyObj& o, engine::ByteWriter& w) {
      if (o.role != EncapsulationRole::None) {
        w.u64(0);
        w.u8(static_cast<uint8_t>(o.role));
        o.encapsulation.save(w);
        return;
      }
      // The count written here is comps.size(). meta[d] is the metadata of comps[d], so the two
      // vectors must stay the same length.
      w.u64(o.comps.size());
      for (size_t d = 0; d < o.comps.size(); ++d) {
        w.f64(o.meta[d].scale);
        w.boolean(o.meta[d].ntt);
        w.boolean(o.meta[d].montgomery);
        // Writes b and then a, each as its raw words. The reader takes them back in the same order
        // and checks each residue against its row's modulus.
        for (const auto& x : o.comps[d]) w.array(x.data(), x.wordCount());
      }
    });
  });
}

lattigo_Handle lattigo_unmarshalBinarySwitchingKey(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<SwitchingKeyObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      const auto& ctx = *p->ctx;
      const uint64_t digits = r.u64();
      // A zero digit count marks an encapsulation key. Role 0 (None) is rejected here, because a
      // key with no components must carry one of the two encapsulation roles.
      if (digits == 0) {
        const uint8_t role = r.u8();
        if (role != static_cast<uint8_t>(EncapsulationRole::SparseToDense) &&
            role != static_cast<uint8_t>(EncapsulationRole::DenseToSparse)) {
          throw std::runtime_error("lattigo: unknown switching key role in stream");
        }
        auto k = std::make_shared<SwitchingKeyObj>();
        k->p = p;
        k->role = static_cast<EncapsulationRole>(role);
        const bool low = k->role == EncapsulationRole::DenseToSparse;
        // A DenseToSparse key is loaded over the raiser's low context (q_0 and P). This throws
        // std::invalid_argument when the parameters have no P moduli.
        k->encapsulation = engine::KeySwitchKey::load(low ? *p->raiser().lowContext() : ctx, r);
        return k;
      }
      // Any nonzero count must equal the context's dnum. For example, with dnum 3, a stream
      // declaring 2 digits is rejected before any residues are read.
      if (digits != ctx.dnum()) throw std::runtime_error("lattigo: switching key with a wrong digit count in stream");
      auto k = std::make_shared<SwitchingKeyObj>();
      k->p = p;
      const size_t n = ctx.polyDegree(), rows = ctx.keyBasisSize();
      for (uint64_t d = 0; d < digits; ++d) {
        MetaDataObj m;
        m.scale = r.f64();
        // The flags are written as booleans but read as raw bytes, so only 0 and 1 are accepted.
        const uint8_t ntt = r.u8(), mont = r.u8();
        if (!(m.scale > 0) || !std::isfinite(m.scale) || ntt > 1 || mont > 1) {
          throw std::runtime_error("lattigo: invalid switching key metadata in stream");
        }
        m.ntt = ntt;
        m.montgomery = mont;
        // Both polynomials are sized to the full key basis, with one row per modulus, Q then P,
        // before they are filled.
        std::array<engine::RnsPoly, 2> c{engine::RnsPoly(n, rows), engine::RnsPoly(n, rows)};
        for (auto& x : c) {
          r.array(x.data(), x.wordCount());
          for (size_t i = 0; i < rows; ++i) {
            // Row i is checked against key-basis modulus i. With q = 7, a stored residue of 7 or
            // more is rejected.
            const uint64_t q = ctx.modulus(i).value();
            const uint64_t* row = x.row(i);
            for (size_t j = 0; j < n; ++j) {
              if (row[j] >= q) throw std::runtime_error("lattigo: switching key residue out of range in stream");
            }
          }
        }
        k->comps.push_back(std::move(c));
        k->meta.push_back(m);
      }
      return k;
    });
  });
}

// Body: output level, CoeffToSlot levels, SlotToCoeff levels, main secret
// weight, sparse secret weight (u64 each), checked like
// newBootstrappingParameters.
void lattigo_marshalBinaryBootstrapParameters(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    marshal<BootstrapParamsObj>(h, cb, context, [](const BootstrapParamsObj& o, engine::ByteWriter& w) {
      for (uint64_t v : {o.outputLevel, o.coeffToSlotLevels, o.slotToCoeffLevels, o.secretWeight, o.sparseWeight}) w.u64(v);
    });
  });
}

lattigo_Handle lattigo_unmarshalBinaryBootstrapParameters(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<BootstrapParamsObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      auto b = std::make_shared<BootstrapParamsObj>();
      b->p = p;
      for (uint64_t* v : {&b->outputLevel, &b->coeffToSlotLevels, &b->slotToCoeffLevels, &b->secretWeight, &b->sparseWeight}) *v = r.u64();
      try {
        // The checker's std::invalid_argument is rethrown as std::runtime_error. Its message is
        // kept and prefixed to mark it as a stream failure.
        checkBootstrapParams(*b);
      } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("lattigo: invalid bootstrapping parameters in stream: ") + e.what());
      }
      return b;
    });
  });
}

// Body: the relinearization key, the rotation keys and the encapsulation
// keys, each as a counted byte run of the engine's form.
void lattigo_marshalBinaryBootstrappingKey(lattigo_Handle h, lattigo_WriteCallback cb, void* context) {
  guardedVoid([&] {
    marshal<BootstrapKeyObj>(h, cb, context, [](const BootstrapKeyObj& o, engine::ByteWriter& w) {
      // The three engine forms are written in the fixed order relinearization, rotation,
      // encapsulation. The reader depends on that order.
      w.blob(o.rlk->rlk.toBytes());
      w.blob(o.rtk->gk.toBytes());
      w.blob(o.encapsulation.toBytes());
    });
  });
}

lattigo_Handle lattigo_unmarshalBinaryBootstrappingKey(const uint8_t* data, uint64_t size) {
  return guarded<lattigo_Handle>(0, [&] {
    return unmarshal<BootstrapKeyObj>(data, size, [](const ParamsPtr& p, engine::ByteReader& r) {
      // Captured before the first read, so it bounds the first run by the whole remaining body.
      const size_t left = r.remaining();
      auto k = std::make_shared<BootstrapKeyObj>();
      k->p = p;
      const auto rlk = r.blob(left);
      k->rlk = std::make_shared<RelinKeyObj>(RelinKeyObj{p, engine::RelinKeys::fromBytes(*p->ctx, rlk.data(), rlk.size())});
      const auto gk = r.blob(r.remaining());
      k->rtk = std::make_shared<RotationKeysObj>(
          RotationKeysObj{p, engine::GaloisKeys::fromBytes(*p->ctx, gk.data(), gk.size())});
      const auto ek = r.blob(r.remaining());
      // Encapsulation keys need both the main context and the raiser's low context, because one of
      // them lies over q_0 and P only.
      k->encapsulation =
          engine::EncapsulationKeys::fromBytes(*p->ctx, *p->raiser().lowContext(), ek.data(), ek.size());
      return k;
    });
  });
}

// Two ids of different kinds are unequal, and an id is always equal to itself without marshalling.
// For the marshal-able kinds, equality compares whole marshalled forms, header included. Two
// separately made objects with equal content and equal parameters therefore compare equal.
uint8_t lattigo_equals(lattigo_Handle a, lattigo_Handle b) {
  return guarded<uint8_t>(0, [&] {
    Registry& reg = Registry::instance();
    const Kind ka = reg.kindOf(a);
    if (ka != reg.kindOf(b)) return uint8_t{0};
    if (a == b) return uint8_t{1};
    switch (ka) {
      case Kind::Parameters:
      case Kind::Ciphertext:
      case Kind::SecretKey:
      case Kind::PublicKey:
      case Kind::RelinearizationKey:
      case Kind::RotationKeys:
      case Kind::SwitchingKey:
      case Kind::BootstrappingParameters:
        return static_cast<uint8_t>(marshalledBytes(a) == marshalledBytes(b));
      default:
        // Other objects are equal only to themselves.
        return static_cast<uint8_t>(reg.get(a, ka) == reg.get(b, ka));
    }
  });
}

}  // extern "C"

namespace {

// Write callback used by marshalledBytes: `context` must point to a std::vector<uint8_t>. Each
// call appends, so several deliveries would concatenate.
void appendBytes(void* context, const uint8_t* data, uint64_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), data, data + length);
}

// The marshalled form of a marshal-able object (throws on failure).
std::vector<uint8_t> marshalledBytes(uint64_t id) {
  // Only the kinds listed in lattigo_equals have a case here. Any other kind throws.
  std::vector<uint8_t> out;
  switch (Registry::instance().kindOf(id)) {
    // The C entry points record failures instead of throwing, so each result is checked through
    // the failure slot after the switch.
    case Kind::Parameters: lattigo_marshalBinaryParameters(id, appendBytes, &out); break;
    case Kind::Ciphertext: lattigo_marshalBinaryCiphertext(id, appendBytes, &out); break;
    case Kind::SecretKey: lattigo_marshalBinarySecretKey(id, appendBytes, &out); break;
    case Kind::PublicKey: lattigo_marshalBinaryPublicKey(id, appendBytes, &out); break;
    case Kind::RelinearizationKey: lattigo_marshalBinaryRelinearizationKey(id, appendBytes, &out); break;
    case Kind::RotationKeys: lattigo_marshalBinaryRotationKeys(id, appendBytes, &out); break;
    case Kind::SwitchingKey: lattigo_marshalBinarySwitchingKey(id, appendBytes, &out); break;
    case Kind::BootstrappingParameters: lattigo_marshalBinaryBootstrapParameters(id, appendBytes, &out); break;
    default: throw std::invalid_argument("lattigo: object cannot be marshalled");
  }
  // Each entry point clears the thread's failure slot first, so a message here comes from the call
  // just made. It is turned back into an exception for the caller.
  if (const char* e = lattigo_lastError()) throw std::runtime_error(e);
  return out;
}

}  // namespace
