// The toolkit that builds the package's Python face from C++.
#pragma once

#include "toolkit/classes.hpp"
#include "toolkit/coro.hpp"
#include "toolkit/function.hpp"
#include "toolkit/keep.hpp"
#include "toolkit/module.hpp"
#include "toolkit/pyutil.hpp"

namespace py = pybind11;
