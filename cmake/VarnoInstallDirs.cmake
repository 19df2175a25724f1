# SPDX-License-Identifier: GPL-3.0-or-later
# Where an installed Varno lives under CMAKE_INSTALL_PREFIX (the Debian
# package always uses /usr). The programs compare their own folder with
# these, and with the package's, to tell an installed copy from a build tree.
include(GNUInstallDirs)
set(VARNO_INSTALL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
# Helpers a user does not start go to a folder of the package's own.
set(VARNO_INSTALL_HELPERDIR_REL "lib/varno")
set(VARNO_INSTALL_HELPERDIR "${CMAKE_INSTALL_PREFIX}/${VARNO_INSTALL_HELPERDIR_REL}")
set(VARNO_INSTALL_DATADIR_REL "${CMAKE_INSTALL_DATADIR}/varno")
set(VARNO_INSTALL_DATADIR "${CMAKE_INSTALL_FULL_DATADIR}/varno")
