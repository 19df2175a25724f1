#include "platform/Base.h"
#include "capture/Frame.h"
#include <string>
#include "app/Tray.h"
