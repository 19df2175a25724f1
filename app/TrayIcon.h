// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>

// The tray icon's picture, drawn by the program: two arrows, in and out,
// coloured while monitoring and grey while idle, so that the state shows
// without opening anything.
QIcon VarnoIcon(bool monitoring = true);
