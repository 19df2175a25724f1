// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Base.h"
#include "capture/Frame.h"
#include <string>
#include "app/Tray.h"
