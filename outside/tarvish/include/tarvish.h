#pragma once
// The recorder's controls under their short name.

#include "tarvish/tarvish.h"
