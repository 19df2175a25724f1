// SPDX-License-Identifier: GPL-3.0-or-later
#include "component/Varno.h"
#include "app/Tray.h"
#include "gadgets/Gadget.h"
