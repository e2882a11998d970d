#pragma once
/** Everything a module binding usually needs. */
#include "pyutil/agree.hpp"
#include "pyutil/checks.hpp"
#include "pyutil/classes.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/gil.hpp"
#include "pyutil/literal.hpp"
#include "pyutil/numpy.hpp"
#include "pyutil/sequences.hpp"
#include "core/linalg.hpp"
