#include "platform/webkit/view.hpp"
#include "sdk/b.hpp"
