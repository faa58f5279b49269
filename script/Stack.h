// Stack headroom: the evaluator and the parser recurse with the script's
// nesting, so each recursion asks here whether enough stack is left.
#pragma once

#include <cstddef>

namespace script {

// Bytes of stack left below the caller's frame on this thread (the bounds are
// read once per thread). Huge when the bounds cannot be read.
size_t stackLeft();

// Throws LimitError when less than the reserve is left.
void checkStack();

} // namespace script
