#pragma once
  #  include "client/app/x.hpp"
#include "core/a.hpp"
#include "neighbour.hpp"
