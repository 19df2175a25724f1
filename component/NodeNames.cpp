// SPDX-License-Identifier: GPL-3.0-or-later
// Host names in the node names file (Nodes.ini): one section per host
// address, with the keys "Custom Name", "IP Name", "UNC Name" and
// "MacAddress". A new node reads its section; a name query's answers and an
// expiring node's names are written there.

#include "component/VarnoComponent.h"

#include "component/VarnoState.h"

#include <fcntl.h>
#include <unistd.h>

TVarnoState::TFileIdentity TVarnoState::TFileIdentity::Of(const struct stat* Status)
{
    TFileIdentity identity;
    if (!Status || !S_ISREG(Status->st_mode))
        return identity;
    identity.Exists = true;
    identity.Device = Status->st_dev;
    identity.Inode = Status->st_ino;
    identity.Size = std::uint64_t(Status->st_size);
    identity.ModifiedNs = std::int64_t(Status->st_mtim.tv_sec) * 1000000000 + Status->st_mtim.tv_nsec;
    identity.ChangedNs = std::int64_t(Status->st_ctim.tv_sec) * 1000000000 + Status->st_ctim.tv_nsec;
    return identity;
}

const TIniSnapshot& CurrentNodeNames(const TVarno& Self, TVarnoState& S)
{
    using TFileIdentity = TVarnoState::TFileIdentity;
    // The frames of one delivery batch were all captured before the first
    // of them is handled, so whatever their senders wrote to the file before
    // sending them is there when the batch's first new host looks: the rest
    // of the batch needs no look of its own. A save of ours makes the next
    // new host look again. Outside a batch every new host looks.
    const TCustomSnoop* snoop = S.CaptureSender == S.CaptureComponent.get()
                                    ? S.CaptureComponent.get()
                                    : dynamic_cast<const TCustomSnoop*>(S.CaptureSender);
    const std::uint64_t batch = snoop ? snoop->DeliveryBatch() : 0;
    if (batch != 0 && batch == S.NodeNamesBatch && S.NodeNames && S.NodeNames->FileName == Self.NodeNamesFile)
        return S.NodeNames->Names;
    S.NodeNamesBatch = 0;

    // New hosts can arrive by the thousand a second: the file is parsed again
    // only when it is another file or has changed. Whether it has is asked of
    // its status first, which costs less than opening it; only a change
    // opens it. Opening it only to read never creates it.
    struct stat st {};
    const TFileIdentity now = TFileIdentity::Of(stat(Self.NodeNamesFile.c_str(), &st) == 0 ? &st : nullptr);
    if (S.NodeNames && S.NodeNames->FileName == Self.NodeNamesFile && S.NodeNames->Identity == now) {
        S.NodeNamesBatch = batch;
        return S.NodeNames->Names;
    }
    auto seen = std::make_unique<TVarnoState::TNodeNamesCache>();
    seen->FileName = Self.NodeNamesFile;
    seen->Identity = now;
    if (now.Exists) {
        // O_NONBLOCK: a FIFO put in the file's place meanwhile must not stall
        // the packet path. The text is read through the descriptor, identified
        // again, so that the text and its identity belong together. A file
        // that cannot be opened gives no names and is kept as no file, so the
        // next new host tries again (the failure may pass, as a lack of
        // descriptors does). An unreadable or oversized file reads as empty,
        // as TIniFile reads it.
        std::string text;
        const int fd = open(Self.NodeNamesFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        seen->Identity = TFileIdentity::Of(fd >= 0 && fstat(fd, &st) == 0 ? &st : nullptr);
        if (seen->Identity.Exists)
            ReadIniFileText(fd, text);
        if (fd >= 0)
            close(fd);
        // Only the four name keys are kept, whatever else the file holds.
        seen->Names = TIniSnapshot::FromText(text, {"Custom Name", "IP Name", "UNC Name", "MacAddress"});
    }
    // A file there that could not be opened is tried again by the next new
    // host, as outside a batch.
    if (!now.Exists || seen->Identity.Exists)
        S.NodeNamesBatch = batch;
    S.NodeNames = std::move(seen);
    return S.NodeNames->Names;
}

void TVarno::LoadNodeNames(TTerminatingNode* Node) const
{
    const TIniSnapshot& file = CurrentNodeNames(*this, *F);
    const std::string& section = Node->IPAddress();
    // Most new hosts have no section: their names stay empty.
    if (!file.SectionExists(section))
        return;
    if (Node->CustomName().empty())
        Node->SetCustomName(file.ReadString(section, "Custom Name", ""));
    if (Node->IPName().empty())
        Node->SetIPName(file.ReadString(section, "IP Name", ""));
    if (Node->UNCName().empty())
        Node->SetUNCName(file.ReadString(section, "UNC Name", ""));
    if (Node->MacAddress().empty())
        Node->SetMacAddress(file.ReadString(section, "MacAddress", ""));
}

void TVarno::SaveNodeNames(const TTerminatingNode* Node) const
{
    // The four keys in one replacement of the file: a failed write leaves
    // none of them, never some. The next new host reads the file as written.
    F->NodeNamesBatch = 0;
    TIniFile(NodeNamesFile).WriteStrings(Node->IPAddress(), {{"Custom Name", Node->CustomName()},
                                                             {"IP Name", Node->IPName()},
                                                             {"UNC Name", Node->UNCName()},
                                                             {"MacAddress", Node->MacAddress()}});
}
