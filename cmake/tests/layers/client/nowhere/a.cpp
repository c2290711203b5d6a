#include "client/app/events.hpp"
