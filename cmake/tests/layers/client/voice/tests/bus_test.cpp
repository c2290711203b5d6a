#include "client/app/detail/bus.hpp"
