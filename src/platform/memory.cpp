#include "platform/memory.hpp"

#include <malloc.h>

namespace tw {

void release_free_memory() { malloc_trim(0); }

}  // namespace tw
