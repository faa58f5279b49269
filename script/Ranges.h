// Range objects over Vector, Map and string boxes, and the walks of the
// functional library. Every access rechecks the container, so a container
// that a called function changes is never read out of bounds, and walks
// visit at most the elements present when they started.
#pragma once

#include "script/Interp.h"

#include <functional>

namespace script {

BoxRef makeRange(const BoxRef& container);
RangeData& rangeOf(const BoxRef& b);
bool rangeEmpty(Interp& I, const RangeData& r);
BoxRef rangeFront(Interp& I, const RangeData& r);
BoxRef rangeBack(Interp& I, const RangeData& r);
void rangePopFront(Interp& I, RangeData& r);
void rangePopBack(Interp& I, RangeData& r);

// Calls fn with each element of a Vector, Map (Map_Pairs), string (chars) or
// range, in order, until fn returns false. Each element costs a step.
void walk(Interp& I, const BoxRef& container, const std::function<bool(const BoxRef&)>& fn);
bool isWalkable(const Box& b);

// "[a, b]" for Vectors and ranges, "[<k, v>]" for Maps, "<a, b>" for pairs;
// elements through to_string.
std::string containerText(Interp& I, const BoxRef& b);

// An empty value of the same kind (new() and the builders of the functional
// library); a range gives a Vector.
BoxRef newOfKind(Interp& I, const BoxRef& like);

} // namespace script
