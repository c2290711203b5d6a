#include "client/view/view.hpp"
