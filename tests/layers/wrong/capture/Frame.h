#pragma once
  #  include "tests/Helper.h"
// #include "app/Tray.h" in a comment is no include
