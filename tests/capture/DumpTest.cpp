// SPDX-License-Identifier: GPL-3.0-or-later
// The capture dump file on a live loopback capture and on files planted in
// its way, and the capture memory chain.

#include "TestSupport.h"

#include "capture/Snoop.h"
#include "capture/SnoopMemory.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <thread>

using namespace captest;

namespace {

struct FileHeader {
    std::uint32_t magic = 0;
    std::uint16_t major = 0, minor = 0;
    std::int32_t thiszone = -1;
    std::uint32_t sigfigs = 1, snaplen = 0, linktype = 0;
};

FileHeader ParseHeader(const std::string& bytes)
{
    FileHeader h;
    if (bytes.size() < 24)
        return h;
    const char* p = bytes.data();
    std::memcpy(&h.magic, p, 4);
    std::memcpy(&h.major, p + 4, 2);
    std::memcpy(&h.minor, p + 6, 2);
    std::memcpy(&h.thiszone, p + 8, 4);
    std::memcpy(&h.sigfigs, p + 12, 4);
    std::memcpy(&h.snaplen, p + 16, 4);
    std::memcpy(&h.linktype, p + 20, 4);
    return h;
}

int OpenDescriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------

struct LiveDumpCase {
    const char* name;
    int snapLen;
};

class LiveDumpTest : public testing::TestWithParam<LiveDumpCase> {};

TEST_P(LiveDumpTest, HoldsOnlyTheFileHeaderOfTheCapture)
{
    TTempDir dir;
    TUdpSocket receiver, sender;
    TSnoop snoop;
    TCaptureLog log;
    snoop.OnCapture = log.Handler();
    snoop.SetAdapterName("lo");
    snoop.SnapLen = GetParam().snapLen;
    snoop.Filter = "udp and dst port " + std::to_string(receiver.Port());
    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();

    const std::string path = dir.File("temp.$$$");
    const int descriptors = OpenDescriptors();
    TSnoopDump dump;
    dump.Open(snoop.PcapHandle(), path);
    ASSERT_TRUE(dump.Active()) << dump.LastError();
    EXPECT_NE(dump.DumpHandle(), nullptr);
    EXPECT_EQ(dump.LastError(), "");
    EXPECT_EQ(ReadFileBytes(path).size(), 24u) << "the header is in the file while it is open";

    // Packets read meanwhile do not reach the file.
    for (int i = 0; i < 3; ++i)
        sender.SendTo(receiver.Port(), 200);
    ASSERT_TRUE(log.WaitFor(3));
    EXPECT_EQ(ReadFileBytes(path).size(), 24u);

    dump.Close();
    EXPECT_FALSE(dump.Active());
    EXPECT_EQ(dump.DumpHandle(), nullptr);
    EXPECT_EQ(OpenDescriptors(), descriptors);

    const std::string bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 24u);
    const FileHeader h = ParseHeader(bytes);
    EXPECT_EQ(h.magic, 0xA1B2C3D4u);
    EXPECT_EQ(h.major, 2);
    EXPECT_EQ(h.minor, 4);
    EXPECT_EQ(h.thiszone, 0);
    EXPECT_EQ(h.sigfigs, 0u);
    EXPECT_EQ(h.snaplen, std::uint32_t(GetParam().snapLen));
    EXPECT_EQ(h.linktype, std::uint32_t(pcap_datalink(snoop.PcapHandle())));
    EXPECT_EQ(h.linktype, std::uint32_t(DLT_EN10MB));

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may read what is captured";
}

INSTANTIATE_TEST_SUITE_P(Loopback, LiveDumpTest, testing::ValuesIn(std::vector<LiveDumpCase>{
    {"Snapshot68", 68},
    {"Snapshot1600", 1600},
}), [](const auto& info) { return std::string(info.param.name); });

// The file says the adapter's link type in the numbering of capture files,
// which differs from libpcap's own for raw IP: LINKTYPE_RAW is 101 in a
// file, DLT_RAW 12 on Linux. Reading the file back gives libpcap's.
TEST(LiveDump, CarriesTheLinkTypeOfOtherAdapters)
{
    TTunInterface tun;
    if (!tun.Created())
        GTEST_SKIP() << "cannot create a tun interface here";
    const struct {
        std::string device;
        std::uint32_t inFile;
        int readBack;
    } cases[] = {
        {tun.Name(), 101, DLT_RAW},
        {"any", 113, DLT_LINUX_SLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        TTempDir dir;
        TSnoop snoop;
        snoop.SetAdapterName(c.device);
        snoop.SnapLen = 68;
        snoop.Open();
        ASSERT_TRUE(snoop.Active()) << snoop.LastError();
        const std::string path = dir.File("temp.$$$");
        TSnoopDump dump;
        dump.Open(snoop.PcapHandle(), path);
        ASSERT_TRUE(dump.Active()) << dump.LastError();
        dump.Close();
        snoop.Close();
        const FileHeader h = ParseHeader(ReadFileBytes(path));
        EXPECT_EQ(h.snaplen, 68u);
        EXPECT_EQ(h.linktype, c.inFile);
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t* file = pcap_open_offline(path.c_str(), errbuf);
        ASSERT_NE(file, nullptr) << errbuf;
        EXPECT_EQ(pcap_datalink(file), c.readBack);
        pcap_close(file);
    }
}

// A capture handle without an adapter, for the cases that need no traffic.
class DeadCapture : public testing::Test {
protected:
    void SetUp() override { handle_ = pcap_open_dead(DLT_EN10MB, 68); ASSERT_NE(handle_, nullptr); }
    void TearDown() override { pcap_close(handle_); }
    pcap_t* handle_ = nullptr;
    TTempDir dir_;
};

TEST_F(DeadCapture, DumpOutlivesTheCapture)
{
    TSnoop snoop;
    snoop.SetAdapterName("lo");
    snoop.SnapLen = 68;
    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();
    TSnoopDump dump;
    dump.Open(snoop.PcapHandle(), dir_.File("dump"));
    ASSERT_TRUE(dump.Active());
    snoop.Close();
    EXPECT_TRUE(dump.Active());
    dump.Close();
    EXPECT_EQ(ParseHeader(ReadFileBytes(dir_.File("dump"))).snaplen, 68u);
}

TEST_F(DeadCapture, SecondOpenIsIgnored)
{
    TSnoopDump dump;
    dump.Open(handle_, dir_.File("first"));
    ASSERT_TRUE(dump.Active());
    pcap_dumper_t* first = dump.DumpHandle();
    dump.Open(handle_, dir_.File("second"));
    EXPECT_TRUE(dump.Active());
    EXPECT_EQ(dump.DumpHandle(), first);
    EXPECT_EQ(dump.LastError(), "");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("second")));
    dump.Close();
    EXPECT_EQ(ReadFileBytes(dir_.File("first")).size(), 24u);
}

TEST_F(DeadCapture, ExistingFileIsTruncatedToTheHeader)
{
    WriteFileBytes(dir_.File("old"), std::string(1000, 'x'));
    TSnoopDump dump;
    dump.Open(handle_, dir_.File("old"));
    ASSERT_TRUE(dump.Active()) << dump.LastError();
    dump.Close();
    const std::string bytes = ReadFileBytes(dir_.File("old"));
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(ParseHeader(bytes).magic, 0xA1B2C3D4u);
}

TEST_F(DeadCapture, SuccessKeepsTheEarlierErrorAndCloseWhenClosedDoesNothing)
{
    TSnoopDump dump;
    dump.Close();
    EXPECT_FALSE(dump.Active());
    EXPECT_EQ(dump.LastError(), "");
    dump.Open(handle_, "");
    EXPECT_EQ(dump.LastError(), "Snoop Error: Invalid file name");
    dump.Open(handle_, dir_.File("dump"));
    EXPECT_TRUE(dump.Active());
    EXPECT_EQ(dump.LastError(), "Snoop Error: Invalid file name");
    dump.Close();
    dump.Close();
    EXPECT_FALSE(dump.Active());
    EXPECT_EQ(dump.LastError(), "Snoop Error: Invalid file name");
}

TEST_F(DeadCapture, DestructorClosesTheFile)
{
    const int descriptors = OpenDescriptors();
    {
        TSnoopDump dump;
        dump.Open(handle_, dir_.File("dump"));
        ASSERT_TRUE(dump.Active());
        EXPECT_EQ(OpenDescriptors(), descriptors + 1);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(ReadFileBytes(dir_.File("dump")).size(), 24u);
}

// ---------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    // Prepares the folder and returns the file name to open.
    std::function<std::string(const TTempDir&)> plant;
    bool withHandle;
    std::string expectedText; // LastError contains it
    // Checks that what was planted is unharmed.
    std::function<void(const TTempDir&)> unharmed;
};

class RefusedDumpTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDumpTest, StaysClosedWithAClearText)
{
    const auto& c = GetParam();
    TTempDir dir;
    const std::string name = c.plant(dir);
    pcap_t* handle = pcap_open_dead(DLT_EN10MB, 68);
    const int descriptors = OpenDescriptors();
    TSnoopDump dump;
    dump.Open(c.withHandle ? handle : nullptr, name);
    EXPECT_FALSE(dump.Active());
    EXPECT_EQ(dump.DumpHandle(), nullptr);
    EXPECT_EQ(dump.LastError().rfind("Snoop Error: ", 0), 0u) << dump.LastError();
    EXPECT_NE(dump.LastError().find(c.expectedText), std::string::npos) << dump.LastError();
    EXPECT_EQ(OpenDescriptors(), descriptors);
    if (c.unharmed)
        c.unharmed(dir);
    pcap_close(handle);
}

int g_fifoReader = -1;

std::string Planted(const TTempDir& d, const std::function<void(const std::string&)>& make)
{
    make(d.File("temp.$$$"));
    return d.File("temp.$$$");
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedDumpTest, testing::ValuesIn(std::vector<RefusedCase>{
    {"EmptyName", [](const TTempDir&) { return std::string(); }, true, "Snoop Error: Invalid file name", nullptr},
    {"NoCapture", [](const TTempDir& d) { return d.File("dump"); }, false, "No capture", [](const TTempDir& d) {
         EXPECT_FALSE(std::filesystem::exists(d.File("dump")));
     }},
    {"MissingFolder", [](const TTempDir& d) { return d.File("missing/dump"); }, true, std::strerror(ENOENT),
     nullptr},
    {"SymlinkToAFile",
     [](const TTempDir& d) {
         WriteFileBytes(d.File("victim"), "precious");
         return Planted(d, [&](const std::string& at) { std::filesystem::create_symlink(d.File("victim"), at); });
     },
     true, std::strerror(ELOOP),
     [](const TTempDir& d) { EXPECT_EQ(ReadFileBytes(d.File("victim")), "precious"); }},
    {"SymlinkToNowhere",
     [](const TTempDir& d) {
         return Planted(d, [&](const std::string& at) { std::filesystem::create_symlink(d.File("created"), at); });
     },
     true, std::strerror(ELOOP),
     [](const TTempDir& d) { EXPECT_FALSE(std::filesystem::exists(d.File("created"))); }},
    // Without a reader the open itself fails at once instead of waiting for one.
    {"FifoWithoutReader",
     [](const TTempDir& d) { return Planted(d, [](const std::string& at) { mkfifo(at.c_str(), 0600); }); },
     true, std::strerror(ENXIO), nullptr},
    {"FifoWithReader",
     [](const TTempDir& d) {
         return Planted(d, [](const std::string& at) {
             mkfifo(at.c_str(), 0600);
             g_fifoReader = open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         });
     },
     true, "not a regular file", [](const TTempDir&) {
         EXPECT_GE(g_fifoReader, 0);
         close(g_fifoReader);
         g_fifoReader = -1;
     }},
    {"Directory",
     [](const TTempDir& d) {
         return Planted(d, [](const std::string& at) { std::filesystem::create_directory(at); });
     },
     true, std::strerror(EISDIR), nullptr},
}), [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// What a dump saw on a file system with no room left, and once there was
// room again.
struct FullFileSystemRun {
    std::string skipped;  // why the file system could not be set up
    bool active = true;
    bool handle = true;
    std::string error;
    std::uintmax_t size = 1;
    int descriptorsBefore = 0, descriptorsAfter = 0;
    bool activeWithRoom = false;
    std::string errorWithRoom;
    std::uintmax_t sizeWithRoom = 0;
};

// A tiny tmpfs on the folder, filled up, in a mount namespace of the calling
// thread alone: nothing outside it sees the mount, which goes with the thread.
FullFileSystemRun DumpOnAFullFileSystem(const std::string& folder)
{
    FullFileSystemRun run;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("varno-test", folder.c_str(), "tmpfs", 0, "size=4k") != 0) {
        run.skipped = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return run;
    }
    const std::string filler = folder + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        if (fd >= 0)
            close(fd);
    }
    pcap_t* handle = pcap_open_dead(DLT_EN10MB, 68);
    const std::string path = folder + "/temp.$$$";
    {
        run.descriptorsBefore = OpenDescriptors();
        TSnoopDump dump;
        dump.Open(handle, path);
        run.active = dump.Active();
        run.handle = dump.DumpHandle() != nullptr;
        run.error = dump.LastError();
        run.descriptorsAfter = OpenDescriptors();
        std::error_code ignored;
        run.size = std::filesystem::file_size(path, ignored);

        std::filesystem::remove(filler);
        dump.Open(handle, path);
        run.activeWithRoom = dump.Active();
        run.errorWithRoom = dump.LastError();
        dump.Close();
        run.sizeWithRoom = std::filesystem::file_size(path, ignored);
    }
    pcap_close(handle);
    umount(folder.c_str());
    return run;
}

TEST(FullFileSystem, DumpWhoseHeaderCannotBeWrittenStaysClosed)
{
    TTempDir dir;
    FullFileSystemRun run;
    std::thread([&] { run = DumpOnAFullFileSystem(dir.Path()); }).join();
    if (!run.skipped.empty())
        GTEST_SKIP() << run.skipped;

    EXPECT_FALSE(run.active);
    EXPECT_FALSE(run.handle);
    EXPECT_EQ(run.error.rfind("Snoop Error: ", 0), 0u) << run.error;
    EXPECT_NE(run.error.find("temp.$$$"), std::string::npos) << run.error;
    EXPECT_NE(run.error.find(std::strerror(ENOSPC)), std::string::npos) << run.error;
    EXPECT_EQ(run.size, 0u) << "nothing reached the file";
    EXPECT_EQ(run.descriptorsAfter, run.descriptorsBefore) << "the failed file is closed";

    // With room again, the same dump opens, keeping the earlier text.
    EXPECT_TRUE(run.activeWithRoom);
    EXPECT_EQ(run.errorWithRoom, run.error);
    EXPECT_EQ(run.sizeWithRoom, 24u);
}

// ---------------------------------------------------------------------------

TEST(SnoopMemory, ClearEmptiesAnyChain)
{
    TSnoopMemory memory;
    memory.Clear();
    EXPECT_EQ(memory.FirstBlock, nullptr);
    EXPECT_EQ(memory.BlockCount, 0);

    // Blocks are owned by the chain: Clear frees them (the sanitizer build
    // reports any that remain).
    for (int i = 0; i < 3; ++i) {
        auto* block = new TSnoopMemoryBlock;
        block->Next = memory.FirstBlock;
        memory.FirstBlock = block;
        ++memory.BlockCount;
    }
    memory.Clear();
    EXPECT_EQ(memory.FirstBlock, nullptr);
    EXPECT_EQ(memory.BlockCount, 0);

    auto owned = std::make_unique<TSnoopMemory>();
    owned->FirstBlock = new TSnoopMemoryBlock;
    owned->BlockCount = 1;
    owned.reset(); // the destructor clears
}

} // namespace
