// SPDX-License-Identifier: GPL-3.0-or-later
// varno-replay CAPTURE RANGES [--local-ip A.B.C.D] [--first-match] [--passes N] [--json]
//
// How much of a capture falls in each of my ranges? Loads the ranges file as
// the tray's Start does, runs every frame of a pcap capture file through the
// traffic component's packet handler (the same code as live capture), and
// prints one row per range: its number, display name, matched packets and
// bytes (the sum of the IPv4 total lengths, as the tray counts them). Then the
// frames read, the frames that were IPv4 TCP or UDP, and the hosts and host
// pairs seen. The speed goes to standard error.
//
// Every matching range counts a packet unless --first-match is given.
// --local-ip sets the address that "*MYIP*" and the other keywords stand for.
// --passes N reads the capture N times over into the same picture, for
// measuring: the later passes meet only hosts, pairs and ports already known.
// The counts are those of all passes; the speed of each pass, and the
// processor time the counting thread spent on it, go to standard error.
//
// Exit status: 0 on success, 1 when the capture or the ranges file cannot be
// used, 2 for usage. A capture that ends inside a frame prints the counts of
// the frames before it, then the error, and exits with 1.

#include "capture/CaptureFileReader.h"
#include "capture/LinkTypes.h"
#include "component/VarnoComponent.h"
#include "platform/LocalMachineInfo.h"
#include "platform/Paths.h"
#include "platform/Printable.h"
#include "platform/SysUtils.h"
#include "ranges/MatchedRanges.h"
#include "ranges/RangesFile.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const Program = "varno-replay";
const char* const UsageLine =
    "usage: varno-replay CAPTURE RANGES [--local-ip A.B.C.D] [--first-match] [--passes N] [--json]\n";

int Usage(const std::string& problem)
{
    std::cerr << Program << ": " << PrintableText(problem) << "\n" << UsageLine;
    return 2;
}

int Fail(const std::string& problem)
{
    std::cerr << Program << ": " << PrintableText(problem) << "\n";
    return 1;
}

struct RangeRow {
    std::string Name;
    std::uint64_t Packets = 0;
    std::uint64_t Bytes = 0;
};

struct Totals {
    std::uint64_t Frames = 0;
    std::uint64_t Counted = 0;
};

// The rows named by a list such as "1,3,10", once for each time it names them.
void NamedRows(std::size_t count, const std::string& matched, std::vector<std::uint16_t>& named)
{
    ForEachMatchedRange(matched, [&](int number) {
        if (std::size_t(number) <= count)
            named.push_back(std::uint16_t(number - 1));
    });
}

// Sums per recent list: most packets repeat a list seen shortly before,
// often in the very same string object, so a list is read once and its
// packets are summed on its entry; the rows it names get the sums when the
// entry is taken by another list and at the end. The string's address only
// picks the entry; its text decides.
struct MatchCache {
    struct Entry {
        std::string Text;  // empty: empty entry
        std::vector<std::uint16_t> Rows;
        std::uint64_t Packets = 0;
        std::uint64_t Bytes = 0;
    };
    std::array<Entry, 256> Entries;
};

void FlushEntry(std::vector<RangeRow>& rows, MatchCache::Entry& entry)
{
    for (const std::uint16_t row : entry.Rows) {
        rows[row].Packets += entry.Packets;
        rows[row].Bytes += entry.Bytes;
    }
    entry.Packets = 0;
    entry.Bytes = 0;
}

void FlushMatches(std::vector<RangeRow>& rows, MatchCache& cache)
{
    for (MatchCache::Entry& entry : cache.Entries)
        FlushEntry(rows, entry);
}

void CountMatches(std::vector<RangeRow>& rows, MatchCache& cache, const std::string& matched, int dataAmount)
{
    if (matched.empty())
        return;
    std::uint64_t key = reinterpret_cast<std::uintptr_t>(matched.data()) * 0x9E3779B97F4A7C15ull + matched.size();
    key ^= key >> 29;
    MatchCache::Entry& entry = cache.Entries[std::size_t((key * 0xBF58476D1CE4E5B9ull) >> 56)];
    if (entry.Text != matched) {
        FlushEntry(rows, entry);
        entry.Rows.clear();
        NamedRows(rows.size(), matched, entry.Rows);
        entry.Text = matched;
    }
    entry.Packets += 1;
    entry.Bytes += std::uint64_t(dataAmount);
}

// Handles a chunk's frames in order.
void HandleChunk(TVarno& varno, const TCaptureFileReader::TChunk& chunk, Totals& totals)
{
    totals.Frames += chunk.Size();
    totals.Counted += varno.HandleFrames(chunk.HeaderPointers.data(), chunk.Frames.data(), chunk.Size());
}

void PrintSpeed(const std::string& what, std::uint64_t frames, std::chrono::steady_clock::time_point started,
                std::chrono::steady_clock::time_point ended)
{
    const double seconds = std::chrono::duration<double>(ended - started).count();
    std::fprintf(stderr, "%s: %s%llu frames in %.3f s (%.0f frames/s)\n", Program, what.c_str(),
                 static_cast<unsigned long long>(frames), seconds, seconds > 0 ? double(frames) / seconds : 0.0);
}

// Processor time of the calling thread, the one that counts: its system
// time is mostly the kernel handing the picture fresh memory.
struct ThreadTimes {
    double User = 0, System = 0;
    static ThreadTimes Now()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
    }
};

void PrintText(const std::vector<RangeRow>& rows, const Totals& totals, const TVarno& varno)
{
    // Names come from the ranges file: shown so that they cannot drive the
    // terminal, and padded by characters, not bytes.
    std::vector<std::string> names(rows.size());
    std::vector<std::size_t> widths(rows.size());
    std::size_t nameWidth = 12;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        names[i] = PrintableText(rows[i].Name, TLineBreaks::Mask, &widths[i]);
        nameWidth = std::max(nameWidth, widths[i]);
    }
    std::printf("%5s  %-*s  %12s  %15s\n", "Range", int(nameWidth), "Display Name", "Packets", "Bytes");
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::printf("%5zu  %s%*s  %12llu  %15llu\n", i + 1, names[i].c_str(), int(nameWidth - widths[i]), "",
                    static_cast<unsigned long long>(rows[i].Packets), static_cast<unsigned long long>(rows[i].Bytes));
    std::printf("\nFrames read:          %llu\n", static_cast<unsigned long long>(totals.Frames));
    std::printf("IPv4 TCP/UDP frames:  %llu\n", static_cast<unsigned long long>(totals.Counted));
    std::printf("Hosts seen:           %zu\n", varno.NodeList().size());
    std::printf("Host pairs seen:      %zu\n", varno.RouteList().size());
}

void PrintJson(const std::vector<RangeRow>& rows, const Totals& totals, const TVarno& varno)
{
    std::string out = "{\n  \"ranges\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += i ? ",\n    " : "\n    ";
        out += "{\"number\": " + std::to_string(i + 1) + ", \"name\": " + JsonString(rows[i].Name) +
               ", \"packets\": " + std::to_string(rows[i].Packets) + ", \"bytes\": " + std::to_string(rows[i].Bytes) +
               "}";
    }
    out += rows.empty() ? "],\n" : "\n  ],\n";
    out += "  \"frames\": " + std::to_string(totals.Frames) + ",\n";
    out += "  \"ipv4_tcp_udp_frames\": " + std::to_string(totals.Counted) + ",\n";
    out += "  \"hosts\": " + std::to_string(varno.NodeList().size()) + ",\n";
    out += "  \"host_pairs\": " + std::to_string(varno.RouteList().size()) + "\n}\n";
    std::fputs(out.c_str(), stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    std::optional<std::string> localIP;
    bool firstMatch = false;
    bool json = false;
    int passes = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << UsageLine;
            return 0;
        } else if (arg == "--first-match") {
            firstMatch = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--passes") {
            if (i + 1 >= argc || !TryStrToInt(argv[i + 1], passes) || passes < 1 || passes > 1000)
                return Usage("--passes needs a number from 1 to 1000");
            ++i;
        } else if (arg == "--local-ip") {
            if (i + 1 >= argc)
                return Usage("--local-ip needs an address");
            in_addr parsed{};
            if (inet_pton(AF_INET, argv[i + 1], &parsed) != 1)
                return Usage(std::string("not an IPv4 address: ") + argv[i + 1]);
            localIP = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2)
        return Usage("expected a capture file and a ranges file");
    const std::string& captureFile = files[0];
    const std::string& rangesFile = files[1];

    // Later passes open the file again: a pipe or standard input would give
    // them nothing, and the counts would silently stop being N times over.
    if (struct stat st {}; passes > 1 && (stat(captureFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        return Fail(captureFile + ": --passes needs a capture file that can be read again");

    char errbuf[PCAP_ERRBUF_SIZE] = "";
    std::unique_ptr<pcap_t, decltype(&pcap_close)> capture(pcap_open_offline(captureFile.c_str(), errbuf),
                                                           &pcap_close);
    if (!capture)
        return Fail(captureFile + ": " + errbuf);
    const int linkType = pcap_datalink(capture.get());
    if (!CountableLinkType(linkType))
        return Fail(captureFile + ": link type " + LinkTypeText(linkType) + " cannot be counted; only " +
                    CountableLinkTypesText() + " captures can be counted");

    if (!FileExists(rangesFile))
        return Fail(rangesFile + ": no such ranges file");
    TIniSnapshot file;
    try {
        file = ReadRangesFile(rangesFile);
    } catch (const Exception& e) {
        return Fail(e.Message());
    }

    TVarno varno;
    varno.LinkType = linkType;
    varno.ListFirstRangeMatchOnly = firstMatch;
    // Names are not shown here; leave Nodes.ini alone.
    varno.LoadAndSaveIPNames = false;
    std::vector<RangeRow> rows;
    try {
        // The machine's own address is looked up only when none was given.
        const std::string local = localIP ? *localIP : LocalIPAddress();
        LoadRangesFile(file, local, [&](int, const TRangeTexts& texts, std::unique_ptr<TAllowRange> rule) {
            rows.push_back({texts.DisplayName});
            varno.AllowRanges.push_back(std::move(rule));
        });
    } catch (const Exception& e) {
        return Fail(rangesFile + ": range " + std::to_string(rows.size() + 1) + ": " + e.Message());
    }

    MatchCache cache;
    const auto count = [&rows, &cache](TObject*, const std::string&, const std::string&, int, int dataAmount, int,
                                       int, const std::string& matched) {
        CountMatches(rows, cache, matched, dataAmount);
    };
    varno.OnTCPNetworkTrafficUpdate = count;
    varno.OnUDPNetworkTrafficUpdate = count;

    Totals totals;
    // With more than one processor the file is read on a thread of its own
    // while the frames before are counted; on one, the two take turns.
    const bool threaded = TCaptureFileReader::ProcessorsAvailable() > 1;
    const auto started = std::chrono::steady_clock::now();
    int status = 1;
    for (int pass = 1; pass <= passes && status != PCAP_ERROR; ++pass) {
        if (pass > 1) {
            capture.reset(pcap_open_offline(captureFile.c_str(), errbuf));
            if (!capture)
                return Fail(captureFile + ": pass " + std::to_string(pass) + ": " + errbuf);
        }
        const auto passStarted = std::chrono::steady_clock::now();
        const ThreadTimes timesBefore = ThreadTimes::Now();
        const std::uint64_t framesBefore = totals.Frames;
        {
            // A read error still leaves the frames before it to be counted.
            TCaptureFileReader reader(capture.get(), threaded);
            while (const TCaptureFileReader::TChunk* chunk = reader.Next())
                HandleChunk(varno, *chunk, totals);
            status = reader.Status();
        }
        if (passes > 1 && status != PCAP_ERROR) {
            const auto passEnded = std::chrono::steady_clock::now();
            const ThreadTimes timesAfter = ThreadTimes::Now();
            PrintSpeed("pass " + std::to_string(pass) + ": ", totals.Frames - framesBefore, passStarted, passEnded);
            std::fprintf(stderr, "%s: pass %d: counting thread %.3f s user, %.3f s system\n", Program, pass,
                         timesAfter.User - timesBefore.User, timesAfter.System - timesBefore.System);
        }
    }
    FlushMatches(rows, cache);
    const auto ended = std::chrono::steady_clock::now();
    // A file cut short (a capture still being written, a copy that broke
    // off) still shows what its complete frames hold; the error follows and
    // the status says the file was not read to its end.
    if (json)
        PrintJson(rows, totals, varno);
    else
        PrintText(rows, totals, varno);
    std::fflush(stdout);
    if (status == PCAP_ERROR)
        return Fail(captureFile + ": after " + std::to_string(totals.Frames) + " frames: " +
                    pcap_geterr(capture.get()) + "; the counts are of those frames only");
    PrintSpeed("", totals.Frames, started, ended);
    // Everything is said: a capture of a million hosts would otherwise spend
    // a good part of the run taking its hosts and pairs apart one by one.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
