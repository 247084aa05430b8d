/*
 * Wraps a library ciphertext (helib::Ctxt) behind the abstract ciphertext interface, as the base
 * shared by the BGV and CKKS ciphertexts. The timed entry points (add, sub, square and the plain
 * operations) open a timer section and forward to their Raw forms, which cast the operand and call
 * the library. Save and load use the library's own binary form and report the bytes moved as the
 * difference of stream positions. Rotation is done by rotateBy, to which each subclass passes its
 * own encrypted array.
 */
#include "hebase/helib/HelibCiphertext.h"

#include <stdexcept>

#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

namespace {

// A reference dynamic_cast throws std::bad_cast when the operand is not a HelibCiphertext.
const helib::Ctxt& ctxtOf(const AbstractCiphertext& c)
{
  return dynamic_cast<const HelibCiphertext&>(c).getCiphertext();
}

} // namespace

// getPublicKey runs requireReady, so a ciphertext can only be built on a context that is
// initialised or loaded.
HelibCiphertext::HelibCiphertext(const HelibContext& ctx)
  : AbstractCiphertext(ctx), ctxt(ctx.getPublicKey(), 0)
{}

std::streamoff HelibCiphertext::save(std::ostream& out) const
{
  TilecryptTimer timer("HelibCiphertext::save");
  const std::streampos start = out.tellp();
  ctxt.writeTo(out);
  return out.tellp() - start;
}

std::streamoff HelibCiphertext::load(std::istream& in)
{
  TilecryptTimer timer("HelibCiphertext::load");
  const std::streampos start = in.tellg();
  ctxt.read(in);
  return in.tellg() - start;
}

void HelibCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection section("HelibCiphertext::add");
  addRaw(other);
}

void HelibCiphertext::addRaw(const AbstractCiphertext& other)
{
  const helib::Ctxt& o = ctxtOf(other);
  TilecryptTimer timer("HelibCiphertext::addRaw");
  // The second argument selects subtraction; subRaw passes true.
  ctxt.addCtxt(o, false);
}

void HelibCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection section("HelibCiphertext::sub");
  subRaw(other);
}

void HelibCiphertext::subRaw(const AbstractCiphertext& other)
{
  const helib::Ctxt& o = ctxtOf(other);
  TilecryptTimer timer("HelibCiphertext::subRaw");
  ctxt.addCtxt(o, true);
}

void HelibCiphertext::multiply(const AbstractCiphertext& other)
{
  const helib::Ctxt& o = ctxtOf(other);
  TilecryptTimer timer("HelibCiphertext::multiply");
  // multiplyBy relinearises after the product; multiplyRaw's multLowLvl leaves the larger
  // ciphertext for an explicit relinearize.
  ctxt.multiplyBy(o);
}

void HelibCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  const helib::Ctxt& o = ctxtOf(other);
  TilecryptTimer timer("HelibCiphertext::multiplyRaw");
  ctxt.multLowLvl(o, false);
}

void HelibCiphertext::square()
{
  TimerSection section("HelibCiphertext::square");
  squareRaw();
}

void HelibCiphertext::squareRaw()
{
  TilecryptTimer timer("HelibCiphertext::squareRaw");
  // Squaring goes through multiply, so the result is relinearised as well.
  multiply(*this);
}

void HelibCiphertext::addPlain(const AbstractPlaintext& p)
{
  TimerSection section("HelibCiphertext::addPlain");
  addPlainRaw(p);
}

void HelibCiphertext::subPlain(const AbstractPlaintext& p)
{
  TimerSection section("HelibCiphertext::subPlain");
  subPlainRaw(p);
}

void HelibCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  TimerSection section("HelibCiphertext::multiplyPlain");
  multiplyPlainRaw(p);
}

void HelibCiphertext::relinearize()
{
  TilecryptTimer timer("HelibCiphertext::relinearize");
  // Key-switching key 0 is the one generated with the secret key.
  ctxt.reLinearize(0);
}

void HelibCiphertext::setScale(double)
{
  throw std::runtime_error("This method is not supported yet");
}

void HelibCiphertext::rotateBy(const helib::EncryptedArray* ea, int n)
{
  const auto& context = dynamic_cast<const HelibContext&>(getHeContext());
  // Example without reversed order: slots [a,b,c,d] and rotate(1) give k = -1, so the array
  // becomes [b,c,d,a].
  const long k = context.getReverseSlotOrder() ? n : -static_cast<long>(n);
  if (!ea)
    throw std::runtime_error(
      "this HElib context is neither initialized nor loaded");
  ea->rotate(ctxt, k);
}

} // namespace tilecrypt
