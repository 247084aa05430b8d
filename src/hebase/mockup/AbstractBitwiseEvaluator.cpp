/*
 * Gives the abstract evaluator's virtual destructor its single, defaulted, out-of-line definition.
 */
#include "hebase/mockup/AbstractBitwiseEvaluator.h"

namespace tilecrypt {

AbstractBitwiseEvaluator::~AbstractBitwiseEvaluator() = default;

} // namespace tilecrypt
