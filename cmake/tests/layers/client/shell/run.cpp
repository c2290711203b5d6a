#include "platform/webkit/view.hpp"
#include "sdk/b.hpp"
#include "client/voice/x.hpp"
#include "client/app/detail/bus.hpp"
