// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
  #  include "tests/Helper.h"
// #include "app/Tray.h" in a comment is no include
