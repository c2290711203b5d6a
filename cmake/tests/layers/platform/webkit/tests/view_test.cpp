#include "client/app/x.hpp"
#include "testkit/server.hpp"
