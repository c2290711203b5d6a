// #include "community/d.hpp" is only mentioned here.
#include "sdk/b.hpp"
/* #include "client/shell/run.hpp" */
