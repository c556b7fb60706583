// A front end's own helpers that happen to share a name with a function the
// library exports: the program's utils::isRoot is not the library's.

#include "frontend_utils.h"

namespace utils {

int frontEndIsRootCalls = 0;

bool isRoot()
{
    ++frontEndIsRootCalls;
    return true;
}

} // namespace utils
