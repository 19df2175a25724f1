// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Tray.h"
#include "gadgets/Gadget.h"
