#include "client/shell/run.hpp"
