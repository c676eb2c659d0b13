// A lower layer reaching up.
#pragma once
#include "model/b.hpp"
