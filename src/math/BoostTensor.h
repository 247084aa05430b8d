#ifndef SRC_MATH_BOOSTTENSOR_H
#define SRC_MATH_BOOSTTENSOR_H

// Includes the Boost uBLAS tensor. In optimised builds Boost defines
// BOOST_UBLAS_INLINE as "inline", which its tensor headers place in front of
// "template" and so fail to compile. Every function those headers mark with
// it is a template or is defined inside its class, hence implicitly inline;
// the macro is emptied for them alone and restored afterwards.
#include <boost/numeric/ublas/detail/config.hpp>

#pragma push_macro("BOOST_UBLAS_INLINE")
#undef BOOST_UBLAS_INLINE
#define BOOST_UBLAS_INLINE
#include <boost/numeric/ublas/tensor.hpp>
#pragma pop_macro("BOOST_UBLAS_INLINE")

#endif
