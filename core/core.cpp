// The core library's header-only parts, compiled once here so that every
// build checks they stand on their own.
#include "core/result.hpp"
