#include "app/Tray.h"
#include "gadgets/Gadget.h"
