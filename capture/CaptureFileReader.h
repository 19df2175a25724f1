// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reads the frames of an open capture file a chunk at a time, on a thread of
// its own while the caller handles the chunk before. libpcap's reading of a
// file costs about as much per frame as counting the frame does, so on a
// machine with more than one processor the two overlap instead of adding up.
// The frames come in file order, copied, as libpcap reuses one buffer for
// every frame it reads.

#include <pcap/pcap.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class TCaptureFileReader {
public:
    // Frames read one after another, with each frame's header and bytes at
    // the same index.
    struct TChunk {
        std::vector<pcap_pkthdr> Headers;
        std::vector<const pcap_pkthdr*> HeaderPointers;
        std::vector<const std::uint8_t*> Frames;
        std::size_t Size() const { return Headers.size(); }

    private:
        friend class TCaptureFileReader;
        std::vector<std::uint8_t> Bytes;
        std::vector<std::size_t> Offsets;
    };

    // At most this many frames, and little more than ChunkBytes captured
    // bytes, to a chunk. Large chunks make the hand-overs between the two
    // threads rare: each one passes a lock between the processors, and may
    // wake a side that waits, which in a virtual machine takes tens of
    // microseconds.
    static constexpr std::size_t ChunkFrames = 8192;
    static constexpr std::size_t ChunkBytes = 1024 * 1024;
    // The reading thread's first chunk holds at most this many frames, the
    // next twice as many, and so on up to ChunkFrames.
    static constexpr std::size_t FirstChunkFrames = 256;

    // Reads Capture, which stays the caller's but is this reader's to use
    // until the reader is destroyed. Threaded false reads in the caller's
    // thread, within Next: for a machine with one processor. The capture's
    // file is read without stdio's locks from then on, as one thread at a
    // time uses a pcap_t anyway.
    TCaptureFileReader(pcap_t* Capture, bool Threaded);
    // Stops reading, even before the end of the file.
    ~TCaptureFileReader();
    TCaptureFileReader(const TCaptureFileReader&) = delete;
    TCaptureFileReader& operator=(const TCaptureFileReader&) = delete;

    // The next frames, or nullptr once there are no more. The chunk stays
    // as it is until the next call.
    const TChunk* Next();
    // Why there are no more frames, once Next has returned nullptr: what
    // pcap_next_ex last returned (PCAP_ERROR_BREAK at the end of the file,
    // PCAP_ERROR on a read error, whose text pcap_geterr gives).
    int Status() const { return FStatus; }

    // Processors this process may run on: more than one makes the
    // threaded reader pay.
    static unsigned ProcessorsAvailable();

private:
    // Fills a chunk with at most the given number of frames; returns
    // pcap_next_ex's status, 1 when the file goes on.
    int Fill(TChunk& chunk, std::size_t frames);
    void Read();
    // The filled chunks the handler waits for once there are none.
    std::size_t HandlerWaitsFor() const;

    pcap_t* FCapture;
    static constexpr std::size_t ChunkCount = 4;
    std::vector<TChunk> FChunks;
    TChunk* FHandled = nullptr;  // given out by the last Next

    std::mutex FMutex;
    std::condition_variable FCanRead;
    std::condition_variable FCanHandle;
    std::vector<TChunk*> FFree;
    std::deque<TChunk*> FFilled;  // oldest first
    bool FEnded = false;
    bool FReaderWaits = false;
    bool FHandlerWaits = false;
    std::size_t FChunksTaken = 0;  // by the handler
    bool FStop = false;
    int FStatus = 1;
    std::thread FThread;
};
