#include "platform/webkit/view.hpp"
#include "sdk/b.hpp"
#include "client/voice/x.hpp"
