// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/SnoopMemory.h"

TSnoopMemory::~TSnoopMemory() { Clear(); }

void TSnoopMemory::Clear()
{
    // Next is saved before each delete because a freed block's link can no longer be read.
    while (FirstBlock) {
        TSnoopMemoryBlock* next = FirstBlock->Next;
        delete FirstBlock;
        FirstBlock = next;
    }
    // The count is reset only after the list is empty, so it stays zero until blocks are added
    // again.
    BlockCount = 0;
}
