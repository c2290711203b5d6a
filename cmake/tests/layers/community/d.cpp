#include "community/d.hpp"
#include "e2ee/x.hpp"
#include "docs/anything.hpp"
