// SPDX-License-Identifier: GPL-3.0-or-later
// Prints the local machine facts as this process finds them.
#include "platform/LocalMachineInfo.h"

#include <cstdio>

int main()
{
    std::string user, computer;
    GetLocalNames(user, computer);
    const std::string address = LocalIPAddress();
    std::printf("IP=%s\nUser=%s\nName=%s\n", address.c_str(), user.c_str(), computer.c_str());
    return 0;
}
