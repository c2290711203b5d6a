// The core library's sources join here as they land.
#include "core/result.hpp"
