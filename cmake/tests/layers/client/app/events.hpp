#pragma once
#include "client/app/json_util.hpp"
#include "core/a.hpp"
#include "client/shell/run.hpp"
