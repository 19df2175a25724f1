#include "ranges/Rule.h"
