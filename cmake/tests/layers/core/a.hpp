#pragma once
#include <string>
#include "sdk/b.hpp"
