/*
 * Implements the TFHE plaintext as a holder of a shared, immutable bit vector: setBits installs
 * one, getBits and slotCount read it and throw while none is set, and copies share it.
 * Persistence, chain-index and scale accessors throw std::runtime_error.
 */
#include "hebase/palisade/PalisadeTfhePlaintext.h"

#include <stdexcept>

#include "hebase/palisade/PalisadeTfheContext.h"

namespace tilecrypt {

PalisadeTfhePlaintext::PalisadeTfhePlaintext(const PalisadeTfheContext& he)
  : AbstractPlaintext(he), context(he)
{}

PalisadeTfhePlaintext::PalisadeTfhePlaintext(const PalisadeTfhePlaintext& src) =
  default;

PalisadeTfhePlaintext::~PalisadeTfhePlaintext() = default;

// Both copies keep the same const vector until either receives a new one through setBits.
std::shared_ptr<AbstractPlaintext> PalisadeTfhePlaintext::doClone() const
{
  return std::make_shared<PalisadeTfhePlaintext>(*this);
}

std::streamoff PalisadeTfhePlaintext::save(std::ostream&) const
{
  throw std::runtime_error("save not implemented");
}

std::streamoff PalisadeTfhePlaintext::load(std::istream&)
{
  throw std::runtime_error("load not implemented");
}

void PalisadeTfhePlaintext::setChainIndex(int)
{
  throw std::runtime_error("setChainIndex not implemented");
}

int PalisadeTfhePlaintext::getChainIndex() const
{
  throw std::runtime_error("getChainIndex not implemented");
}

void PalisadeTfhePlaintext::setScale(double)
{
  throw std::runtime_error("PalisadeTfhePlaintext::setScale not implemented");
}

double PalisadeTfhePlaintext::getScale() const
{
  throw std::runtime_error("PalisadeTfhePlaintext::getScale not implemented");
}

int PalisadeTfhePlaintext::slotCount() const
{
  return static_cast<int>(getBits().size());
}

const std::vector<int64_t>& PalisadeTfhePlaintext::getBits() const
{
  if (!bits)
    throw std::runtime_error(
      "PalisadeTfhePlaintext: the plaintext holds no bits; encode or decrypt "
      "into it first");
  return *bits;
}

void PalisadeTfhePlaintext::setBits(
  std::shared_ptr<const std::vector<int64_t>> newBits)
{
  // Passing nullptr returns the plaintext to the empty state in which getBits and slotCount throw.
  bits = std::move(newBits);
}

} // namespace tilecrypt
