// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/CaptureFileReader.h"

#include <sched.h>
#include <stdio_ext.h>

#include <algorithm>
#include <bit>

TCaptureFileReader::TCaptureFileReader(pcap_t* Capture, bool Threaded)
    : FCapture(Capture), FChunks(Threaded ? ChunkCount : 1)
{
    for (TChunk& chunk : FChunks) {
        chunk.Headers.reserve(ChunkFrames);
        chunk.HeaderPointers.reserve(ChunkFrames);
        chunk.Frames.reserve(ChunkFrames);
        chunk.Offsets.reserve(ChunkFrames);
        // Room for the frame that crosses ChunkBytes, when it is no jumbo.
        chunk.Bytes.reserve(ChunkBytes + 2048);
        FFree.push_back(&chunk);
    }
    // libpcap reads a frame's header and its bytes with a fread each; in a
    // process with threads, stdio takes the file's lock for every one.
    if (FILE* file = pcap_file(Capture))
        __fsetlocking(file, FSETLOCKING_BYCALLER);
    if (Threaded)
        FThread = std::thread([this] { Read(); });
}

TCaptureFileReader::~TCaptureFileReader()
{
    if (FThread.joinable()) {
        {
            std::lock_guard lock(FMutex);
            FStop = true;
        }
        FCanRead.notify_one();
        FThread.join();
    }
}

int TCaptureFileReader::Fill(TChunk& chunk, std::size_t frames)
{
    chunk.Headers.clear();
    chunk.Offsets.clear();
    chunk.Bytes.clear();
    int status = 1;
    while (chunk.Headers.size() < frames && chunk.Bytes.size() < ChunkBytes) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        status = pcap_next_ex(FCapture, &header, &data);
        if (status != 1)
            break;
        chunk.Headers.push_back(*header);
        chunk.Offsets.push_back(chunk.Bytes.size());
        chunk.Bytes.insert(chunk.Bytes.end(), data, data + header->caplen);
    }
    // Only now do the bytes stay where they are.
    chunk.HeaderPointers.clear();
    chunk.Frames.clear();
    for (std::size_t i = 0; i < chunk.Headers.size(); ++i) {
        chunk.HeaderPointers.push_back(&chunk.Headers[i]);
        chunk.Frames.push_back(chunk.Bytes.data() + chunk.Offsets[i]);
    }
    return status;
}

// Each side, once it has to wait, waits until half the chunks are ready for
// it: a wake-up (a system call for both threads) then serves several chunks
// instead of one. Only at the start does the handler take each chunk as soon
// as it is filled: the first chunks are short and double in size up to
// ChunkFrames, so that counting starts at once instead of after two full
// chunks, while the reader gets ahead.
std::size_t TCaptureFileReader::HandlerWaitsFor() const
{
    static_assert(std::has_single_bit(ChunkFrames / FirstChunkFrames));
    constexpr std::size_t shortChunks = std::bit_width(ChunkFrames / FirstChunkFrames) - 1;
    return FChunksTaken > shortChunks ? ChunkCount / 2 : 1;
}

void TCaptureFileReader::Read()
{
    for (std::size_t frames = FirstChunkFrames;; frames = std::min(frames * 2, ChunkFrames)) {
        TChunk* chunk;
        {
            std::unique_lock lock(FMutex);
            if (FFree.empty()) {
                FReaderWaits = true;
                FCanRead.wait(lock, [this] { return FStop || FFree.size() >= ChunkCount / 2; });
                FReaderWaits = false;
            }
            if (FStop)
                return;
            chunk = FFree.back();
            FFree.pop_back();
        }
        const int status = Fill(*chunk, frames);
        {
            std::lock_guard lock(FMutex);
            FFilled.push_back(chunk);
            if (status != 1) {
                FEnded = true;
                FStatus = status;
            }
            if (FHandlerWaits && (FEnded || FFilled.size() >= HandlerWaitsFor()))
                FCanHandle.notify_one();
        }
        if (status != 1)
            return;
    }
}

const TCaptureFileReader::TChunk* TCaptureFileReader::Next()
{
    if (!FThread.joinable()) {
        if (FEnded)
            return nullptr;
        TChunk& chunk = FChunks.front();
        FStatus = Fill(chunk, ChunkFrames);
        FEnded = FStatus != 1;
        return chunk.Size() ? &chunk : nullptr;
    }
    std::unique_lock lock(FMutex);
    for (;;) {
        if (FHandled) {
            FFree.push_back(FHandled);
            FHandled = nullptr;
            if (FReaderWaits && FFree.size() >= ChunkCount / 2)
                FCanRead.notify_one();
        }
        if (FFilled.empty() && !FEnded) {
            FHandlerWaits = true;
            FCanHandle.wait(lock, [this] { return FEnded || FFilled.size() >= HandlerWaitsFor(); });
            FHandlerWaits = false;
        }
        if (FFilled.empty())
            return nullptr;
        FHandled = FFilled.front();
        FFilled.pop_front();
        ++FChunksTaken;
        if (FHandled->Size())
            return FHandled;
    }
}

unsigned TCaptureFileReader::ProcessorsAvailable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return unsigned(CPU_COUNT(&set));
}
