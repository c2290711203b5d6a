#include "client/app/detail/bus.hpp"
#include "client/app/events.hpp"
