#include "client/app/events.hpp"
#include "client/voice/x.hpp"
#include "community/d.hpp"
