// A file in no layer.
#include "base/a.hpp"
