// Vector arithmetic (no Python inside).
#pragma once

#include <cstddef>
#include <span>

namespace native {

// Cosine similarity of two vectors of equal length; 0 when either has zero length
// (norm), since such a vector points nowhere.
double cosine(std::span<const double> a, std::span<const double> b);

}  // namespace native
