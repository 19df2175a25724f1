// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a capture file ahead: the frames must come out in file order,
// byte for byte as a plain pcap_next_ex loop reads them, with the same end
// (end of file or read error), in both the threaded and the in-line reader,
// however the frames fall across chunks; and a reader dropped before the end
// must stop.

#include "TestSupport.h"

#include "capture/CaptureFileReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace captest;

namespace {

struct TFrame {
    long Seconds = 0, Micros = 0;
    std::uint32_t Len = 0;
    std::vector<std::uint8_t> Bytes;
    bool operator==(const TFrame&) const = default;
};

struct TRead {
    std::vector<TFrame> Frames;
    int Status = 0;
    std::string Error;
};

using TCapture = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

TCapture Open(const std::string& path)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    TCapture capture(pcap_open_offline(path.c_str(), errbuf), &pcap_close);
    EXPECT_TRUE(capture) << path << ": " << errbuf;
    return capture;
}

TFrame Copy(const pcap_pkthdr& header, const std::uint8_t* bytes)
{
    return {header.ts.tv_sec, header.ts.tv_usec, header.len, std::vector<std::uint8_t>(bytes, bytes + header.caplen)};
}

TRead ReadPlain(const std::string& path)
{
    TRead read;
    TCapture capture = Open(path);
    if (!capture)
        return read;
    pcap_pkthdr* header;
    const u_char* data;
    while ((read.Status = pcap_next_ex(capture.get(), &header, &data)) == 1)
        read.Frames.push_back(Copy(*header, data));
    if (read.Status == PCAP_ERROR)
        read.Error = pcap_geterr(capture.get());
    return read;
}

TRead ReadAhead(const std::string& path, bool threaded)
{
    TRead read;
    TCapture capture = Open(path);
    if (!capture)
        return read;
    {
        TCaptureFileReader reader(capture.get(), threaded);
        while (const TCaptureFileReader::TChunk* chunk = reader.Next()) {
            EXPECT_GT(chunk->Size(), 0u);
            EXPECT_LE(chunk->Size(), TCaptureFileReader::ChunkFrames);
            EXPECT_EQ(chunk->HeaderPointers.size(), chunk->Size());
            EXPECT_EQ(chunk->Frames.size(), chunk->Size());
            for (std::size_t i = 0; i < chunk->Size(); ++i) {
                EXPECT_EQ(chunk->HeaderPointers[i], &chunk->Headers[i]);
                read.Frames.push_back(Copy(chunk->Headers[i], chunk->Frames[i]));
            }
        }
        read.Status = reader.Status();
        EXPECT_EQ(reader.Next(), nullptr) << "frames after the end";
    }
    if (read.Status == PCAP_ERROR)
        read.Error = pcap_geterr(capture.get());
    return read;
}

// Frames of the given captured lengths (each len twice its caplen, bytes
// numbered by frame and place), written as a classic pcap file.
void WriteCapture(const std::string& path, const std::vector<std::uint32_t>& capLengths)
{
    std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(pcap_open_dead(DLT_EN10MB, 262144), &pcap_close);
    pcap_dumper_t* dumper = pcap_dump_open(dead.get(), path.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead.get());
    for (std::size_t n = 0; n < capLengths.size(); ++n) {
        pcap_pkthdr header{};
        header.ts.tv_sec = long(1700000000 + n);
        header.ts.tv_usec = long(n % 1000000);
        header.caplen = capLengths[n];
        header.len = capLengths[n] * 2;
        std::vector<std::uint8_t> bytes(capLengths[n]);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t(n * 7 + i);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
    }
    pcap_dump_close(dumper);
}

class CaptureFileReaderTest : public ::testing::TestWithParam<bool> {
protected:
    TTempDir Dir;
    // A wake-up lost between the two threads hangs the reader.
    TWatchdog Watchdog{60000, "the capture file reader hung"};
};

// Public captures, and written ones whose frames end chunks by count
// (thousands of short frames), by bytes (jumbo and 256 KiB frames, frames
// with nothing captured), or not at all (no frames).
TEST_P(CaptureFileReaderTest, GivesWhatPcapNextExReadsInOrder)
{
    std::vector<std::string> files;
    for (const char* name : {"m57-day11-18-10k.pcap", "afs-udp-fragments.pcap", "kakaotalk-linux-sll.pcap",
                             "syslog-vlan-pppoe-6in4.pcap"})
        files.push_back(std::string(VARNO_TESTDATA_DIR) + "/pcaps/" + name);

    std::vector<std::uint32_t> shortFrames(3 * TCaptureFileReader::ChunkFrames + 5, 60);
    std::vector<std::uint32_t> mixed;
    for (std::uint32_t i = 0; i < 400; ++i)
        mixed.push_back(i % 50 == 0 ? 262144 : i % 7 == 0 ? 9000 : i % 11 == 0 ? 0 : 60 + i % 40);
    WriteCapture(Dir.File("short.pcap"), shortFrames);
    WriteCapture(Dir.File("mixed.pcap"), mixed);
    WriteCapture(Dir.File("empty.pcap"), {});
    for (const char* name : {"short.pcap", "mixed.pcap", "empty.pcap"})
        files.push_back(Dir.File(name));

    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const TRead plain = ReadPlain(file);
        const TRead ahead = ReadAhead(file, GetParam());
        EXPECT_EQ(plain.Status, PCAP_ERROR_BREAK);
        EXPECT_EQ(ahead.Status, PCAP_ERROR_BREAK);
        EXPECT_EQ(ahead.Frames.size(), plain.Frames.size());
        EXPECT_TRUE(ahead.Frames == plain.Frames);
    }
}

// A file that ends inside a frame's header or bytes gives the frames before
// it, then libpcap's error.
TEST_P(CaptureFileReaderTest, AFileCutShortGivesTheFramesBeforeItAndTheError)
{
    const std::string whole = Dir.File("whole.pcap");
    const std::vector<std::uint32_t> lengths(TCaptureFileReader::ChunkFrames + 10, 70);
    WriteCapture(whole, lengths);
    const auto size = std::filesystem::file_size(whole);
    // 24 bytes of file header, then 16 + 70 bytes a frame.
    for (const auto cut : {size - 30, size - 86 - 5}) {
        SCOPED_TRACE(cut);
        const std::string cutFile = Dir.File("cut.pcap");
        std::filesystem::copy_file(whole, cutFile, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(cutFile, cut);
        const TRead plain = ReadPlain(cutFile);
        const TRead ahead = ReadAhead(cutFile, GetParam());
        ASSERT_EQ(plain.Status, PCAP_ERROR);
        EXPECT_EQ(ahead.Status, PCAP_ERROR);
        EXPECT_FALSE(ahead.Error.empty());
        EXPECT_EQ(ahead.Error, plain.Error);
        EXPECT_EQ(ahead.Frames.size(), lengths.size() - (cut == size - 30 ? 1 : 2));
        EXPECT_TRUE(ahead.Frames == plain.Frames);
    }
}

// The reading thread starts with a short chunk and doubles it up to
// ChunkFrames, so that counting starts at once; read in line, every chunk but
// the last is full.
TEST_P(CaptureFileReaderTest, OnlyTheThreadedReaderStartsWithShortChunks)
{
    constexpr std::size_t frames = 3 * TCaptureFileReader::ChunkFrames;
    const std::string file = Dir.File("sizes.pcap");
    WriteCapture(file, std::vector<std::uint32_t>(frames, 60));
    TCapture capture = Open(file);
    ASSERT_TRUE(capture);
    std::vector<std::size_t> sizes;
    {
        TCaptureFileReader reader(capture.get(), GetParam());
        while (const TCaptureFileReader::TChunk* chunk = reader.Next())
            sizes.push_back(chunk->Size());
    }
    std::vector<std::size_t> expected;
    std::size_t next = GetParam() ? TCaptureFileReader::FirstChunkFrames : TCaptureFileReader::ChunkFrames;
    for (std::size_t left = frames; left > 0; left -= expected.back()) {
        expected.push_back(std::min(next, left));
        next = std::min(next * 2, TCaptureFileReader::ChunkFrames);
    }
    EXPECT_EQ(sizes, expected);
}

// A caller that stops early (a handler that throws, say) drops the reader
// while its thread waits for a chunk to fill, or before anything was asked.
TEST_P(CaptureFileReaderTest, ADroppedReaderStops)
{
    const std::string file = Dir.File("long.pcap");
    WriteCapture(file, std::vector<std::uint32_t>(20 * TCaptureFileReader::ChunkFrames, 60));
    for (const int chunksTaken : {0, 1, 3}) {
        TCapture capture = Open(file);
        ASSERT_TRUE(capture);
        TCaptureFileReader reader(capture.get(), GetParam());
        for (int i = 0; i < chunksTaken; ++i)
            ASSERT_NE(reader.Next(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, CaptureFileReaderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Threaded" : "InLine"; });

} // namespace
