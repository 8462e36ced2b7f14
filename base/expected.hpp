// tl::expected, the type of every result in the core, as a type whose value must not be dropped:
// a call whose result is ignored, error and all, is refused by both compilers. Include this header,
// never <tl/expected.hpp> itself: the attribute holds only when it is declared before the template
// is defined (declared after, both compilers warn that it is ignored, so the build stops).
#pragma once

namespace tl {
template <class T, class E>
class [[nodiscard]] expected;
}  // namespace tl

#include <tl/expected.hpp>
