#include "component/Varno.h"
#include "app/Tray.h"
#include "gadgets/Gadget.h"
