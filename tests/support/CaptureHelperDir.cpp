// SPDX-License-Identifier: GPL-3.0-or-later
// Test programs run from the build's tests/ folder; the capture helper is
// built into bin/ beside the programs that users run.

#include "capture/CaptureHelper.h"

namespace {
const bool kHelperDirSet = (SetCaptureHelperDir(VARNO_BIN_DIR), true);
}
