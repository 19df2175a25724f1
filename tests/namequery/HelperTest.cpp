// SPDX-License-Identifier: GPL-3.0-or-later
// The helper programs against real sockets: varno-nbtstat against a node
// status responder on 127.0.0.1:137, varno-ping on loopback addresses.

#include "namequery/NameQueryThreadClass.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

namespace {

using nqtest::NodeStatusResponder;
using nqtest::StatusName;
using Datagrams = std::vector<std::vector<std::uint8_t>>;
using Request = std::vector<std::uint8_t>;

// Three names the responder reports: the station name with suffix 0x00, the group name (flags
// 0x8400, printed as GROUP in the table test), and the station name again with suffix 0x20. The
// flags 0x0400 print as UNIQUE.
const std::vector<StatusName> Workstation = {
    {"WKSTN01", 0x00, 0x0400},
    {"WORKGROUP", 0x00, 0x8400},
    {"WKSTN01", 0x20, 0x0400},
};
// The unit id that the helper prints as "00-0C-29-3A-5B-7C" after "MAC Address =".
const std::array<std::uint8_t, 6> WorkstationMac = {0x00, 0x0C, 0x29, 0x3A, 0x5B, 0x7C};

// Echoes the request's transaction id, so the helper takes the reply as the answer to its own
// query. The cases below then alter single bytes of this answer.
std::vector<std::uint8_t> Answer(const Request& request)
{
    return nqtest::BuildNodeStatusResponse(nqtest::TransactionId(request), Workstation, WorkstationMac);
}

// Offsets in an answer built by BuildNodeStatusResponse.
constexpr size_t RdLengthAt = 12 + 34 + 2 + 2 + 4;
// The name count is the first RDATA byte, right after the two-byte RDLENGTH: 12 header + 34 name +
// 2 type + 2 class + 4 TTL = 54 for RdLengthAt, so NameCountAt is 56.
constexpr size_t NameCountAt = RdLengthAt + 2;

// One scenario for the nbtstat helper: how the responder replies, and what the helper's output
// must then yield.
struct NbtstatCase {
    const char* Name;
    // Called with the received request and its running number at the responder, and returns the
    // datagrams to send back; an empty list sends nothing.
    NodeStatusResponder::Reply Reply;
    const char* UNCName;  // from the printed table; "" for none
    const char* MacAddress;
    bool Printed;         // whether anything is printed at all
    // The cases show 1 when an acceptable answer arrives for the first query, and 2 when the
    // helper gets none and asks once more.
    int Requests;         // requests the responder sees
};

// In every rejected case the helper prints nothing, exits 1 and has asked twice. In every accepted
// case it stops after the one answer it accepts.
const NbtstatCase NbtstatCases[] = {
    {"answers at once", [](const Request& r, int) { return Datagrams{Answer(r)}; },
     "WKSTN01", "00-0C-29-3A-5B-7C", true, 1},
    {"answers only the retry", [](const Request& r, int n) { return n == 2 ? Datagrams{Answer(r)} : Datagrams{}; },
     "WKSTN01", "00-0C-29-3A-5B-7C", true, 2},
    {"never answers", [](const Request&, int) { return Datagrams{}; },
     "", "", false, 2},
    {"foreign transaction", [](const Request& r, int) {
         auto a = Answer(r);
         // Flipping bits of the transaction id's high byte makes the answer belong to another
         // query, so the helper must ignore it.
         a[0] ^= 0x55;
         return Datagrams{a};
     }, "", "", false, 2},
    {"stray datagram before the answer", [](const Request& r, int) { return Datagrams{{1, 2, 3}, Answer(r)}; },
     "WKSTN01", "00-0C-29-3A-5B-7C", true, 1},
    {"name count beyond the data", [](const Request& r, int) {
         auto a = Answer(r);
         // Claims 200 names, which would need 3600 bytes of RDATA where only 101 are sent.
         a[NameCountAt] = 200;
         return Datagrams{a};
     }, "", "", false, 2},
    {"data length beyond the datagram", [](const Request& r, int) {
         auto a = Answer(r);
         // With three names and a MAC, RDATA is 1 + 3 * 18 + 6 + 40 = 101 bytes (0x65). Adding 100
         // gives 201 (0xC9) without wrapping, so RDLENGTH claims 100 bytes more than the datagram
         // holds.
         a[RdLengthAt + 1] = std::uint8_t(a[RdLengthAt + 1] + 100);
         return Datagrams{a};
     }, "", "", false, 2},
    {"cut in the header", [](const Request& r, int) {
         auto a = Answer(r);
         // Ten bytes is shorter than the 12-byte header.
         a.resize(10);
         return Datagrams{a};
     }, "", "", false, 2},
    {"cut inside the answer name", [](const Request& r, int) {
         auto a = Answer(r);
         // The full header plus only 10 of the 34 bytes of the answer name.
         a.resize(12 + 10);
         return Datagrams{a};
     }, "", "", false, 2},
    {"name label length with reserved bits", [](const Request& r, int) {
         auto a = Answer(r);
         // A label length byte 0x60 has its top two bits at 01. That is neither a plain label (00)
         // nor a pointer (11).
         a[12] = 0x60;
         return Datagrams{a};
     }, "", "", false, 2},
    {"compressed answer name", [](const Request& r, int) {
         auto a = Answer(r);
         // Replace the 34-byte name by a pointer to offset 12.
         a.erase(a.begin() + 12, a.begin() + 12 + 34);
         // 0xC0 0x0C is a compression pointer to offset 12, the start of the question name in a
         // request. The helper must follow it and still read the table.
         a.insert(a.begin() + 12, {0xC0, 0x0C});
         return Datagrams{a};
     }, "WKSTN01", "00-0C-29-3A-5B-7C", true, 1},
    {"not a response", [](const Request& r, int) {
         auto a = Answer(r);
         // Byte 2 is the high byte of the flags, where 0x84 sets the response bit. Zeroing it
         // makes the datagram look like a query.
         a[2] = 0x00;
         return Datagrams{a};
     }, "", "", false, 2},
    {"error code set", [](const Request& r, int) {
         auto a = Answer(r);
         // The low four bits of byte 3 are the result code. Any nonzero value must make the helper
         // reject the answer.
         a[3] |= 0x03;
         return Datagrams{a};
     }, "", "", false, 2},
    {"no statistics", [](const Request& r, int) {
         // Without a unit id the statistics are left out. The table still prints, but no MAC line
         // can be parsed.
         return Datagrams{nqtest::BuildNodeStatusResponse(nqtest::TransactionId(r), Workstation, std::nullopt)};
     }, "WKSTN01", "", true, 1},
    {"unit id only", [](const Request& r, int) {
         // No names but a unit id: only the MAC is printed, and that is enough to count as output.
         return Datagrams{nqtest::BuildNodeStatusResponse(nqtest::TransactionId(r), {}, WorkstationMac)};
     }, "", "00-0C-29-3A-5B-7C", true, 1},
    {"nothing in the answer", [](const Request& r, int) {
         // A well-formed answer with no names and no statistics prints nothing. It still ends the
         // query after one request, so the helper does not retry.
         return Datagrams{nqtest::BuildNodeStatusResponse(nqtest::TransactionId(r), {}, std::nullopt)};
     }, "", "", false, 1},
    {"names that would mislead the reader", [](const Request& r, int) {
         // Names made to look like the table's dash line, like the MAC line, and like a blank row,
         // plus one with control bytes. The expected "BAD..NAME" shows control bytes printed as
         // dots, and only that row is read as the name.
         const std::vector<StatusName> names = {
             {"---------------", 0x00, 0x0400},
             {"mac address =X", 0x00, 0x0400},
             {"               ", 0x00, 0x0400},
             {std::string("BAD\x01\nNAME", 9), 0x00, 0x0400},
         };
         return Datagrams{nqtest::BuildNodeStatusResponse(nqtest::TransactionId(r), names, WorkstationMac)};
     }, "BAD..NAME", "00-0C-29-3A-5B-7C", true, 1},
};

// gtest uses this to show a case by its name instead of its bytes.
void PrintTo(const NbtstatCase& c, std::ostream* os) { *os << c.Name; }

class NbtstatHelper : public ::testing::TestWithParam<NbtstatCase> {};

TEST_P(NbtstatHelper, PrintsWhatAWellFormedAnswerHolds)
{
    const NbtstatCase& c = GetParam();
    NodeStatusResponder responder("127.0.0.1", c.Reply);
    const auto run = nqtest::RunProgram({nqtest::HelperPath("varno-nbtstat"), "-A", "127.0.0.1"});

    // Output appears exactly when Printed is set. The exit code is 0 then and 1 otherwise.
    EXPECT_EQ(!run.Output.empty(), c.Printed) << run.Output;
    EXPECT_EQ(run.ExitCode, c.Printed ? 0 : 1);
    EXPECT_EQ(responder.Requests(), c.Requests);
    // Parses the helper's output with the same parser the query thread uses. This ties the printed
    // table to what the application reads.
    const TNetBIOSAnswer answer = ParseNetBIOSOutput(SplitTextLines(run.Output));
    EXPECT_EQ(answer.UNCName, c.UNCName) << run.Output;
    EXPECT_EQ(answer.MacAddress, c.MacAddress) << run.Output;
    // Every character must be a newline, or from 0x20 upward other than DEL, whatever bytes the
    // names held.
    for (char ch : run.Output)
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7F)) << "control character in output";
}

// Test names replace each non-alphanumeric character with '_', so "answers at once" becomes
// "answers_at_once".
INSTANTIATE_TEST_SUITE_P(Responder, NbtstatHelper, ::testing::ValuesIn(NbtstatCases),
                         [](const ::testing::TestParamInfo<NbtstatCase>& info) {
                             std::string name = info.param.Name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Pins the exact table layout for the three workstation names and the MAC.
TEST(NbtstatHelper, SendsANodeStatusQueryAndPrintsTheTable)
{
    NodeStatusResponder responder("127.0.0.1", [](const Request& r, int) { return Datagrams{Answer(r)}; });
    const auto run = nqtest::RunProgram({nqtest::HelperPath("varno-nbtstat"), "-A", "127.0.0.1"});
    EXPECT_EQ(run.Output,
              "\n"
              "           NetBIOS Remote Machine Name Table\n"
              "\n"
              "       Name                 Type      Status\n"
              "    ---------------------------------------------\n"
              "    WKSTN01          <00>  UNIQUE  Registered\n"
              "    WORKGROUP        <00>  GROUP   Registered\n"
              "    WKSTN01          <20>  UNIQUE  Registered\n"
              "\n"
              "    MAC Address = 00-0C-29-3A-5B-7C\n"
              "\n");

    // RFC 1002 4.2.17: one question for "*", type NBSTAT, class IN.
    const Request request = responder.LastRequest();
    // 12 header + 1 length + 32 encoded name + 1 terminator + 2 type + 2 class = 50 bytes.
    ASSERT_EQ(request.size(), 50u);
    // Flags 0x0000: a plain query with no bits set.
    EXPECT_EQ(request[2], 0x00);
    EXPECT_EQ(request[3], 0x00);
    EXPECT_EQ(request[5], 1) << "QDCOUNT";
    EXPECT_EQ(request[12], 32);
    // In first-level encoding each byte becomes two letters, its high and low nibble each added to
    // 'A'. '*' (0x2A) becomes "CK", and each of the 15 zero pad bytes becomes "AA".
    EXPECT_EQ(std::string(request.begin() + 13, request.begin() + 45), "CK" + std::string(30, 'A'));
    EXPECT_EQ(request[45], 0);
    // Type 0x0021 is NBSTAT and class 0x0001 is IN.
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 46, request.end()),
              (std::vector<std::uint8_t>{0x00, 0x21, 0x00, 0x01}));
}

// Each malformed argument list must give exit code 2 and no output. The responder must see no
// datagram, so nothing is sent before the check.
TEST(NbtstatHelper, RefusesAnythingButOneDottedQuad)
{
    NodeStatusResponder responder("127.0.0.1", [](const Request& r, int) { return Datagrams{Answer(r)}; });
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"-A"},
        {"-a", "127.0.0.1"},
        {"-A", "127.0.0.1;id"},
        {"-A", "localhost"},
        {"-A", "127.0.0.1", "extra"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv = {nqtest::HelperPath("varno-nbtstat")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = nqtest::RunProgram(argv);
        EXPECT_EQ(run.ExitCode, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(run.Output, "");
    }
    // Counted over all six runs, which shows the argument check precedes any network traffic.
    EXPECT_EQ(responder.Requests(), 0);
}

// Reverse lookup of an IPv4 text address. With NI_NAMEREQD an address without a name gives an
// empty string rather than its numeric form.
std::string LoopbackName(const char* address)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return {};
    return host;
}

struct PingCase {
    const char* Address;
    bool AllowEcho;
    // Used to assert the premise of each case before judging the helper's output.
    bool NameKnown;  // 127.0.0.1 is in the hosts file; in this namespace no name server answers for others
};

// clang-format off
const PingCase PingCases[] = {
    // Address       AllowEcho  NameKnown
    {"127.0.0.1",    true,      true},
    {"127.0.0.1",    false,     true},
    {"127.0.0.2",    true,      false},
    {"127.0.0.2",    false,     false},
};
// clang-format on

void PrintTo(const PingCase& c, std::ostream* os)
{
    *os << c.Address << (c.AllowEcho ? " echo allowed" : " echo not allowed");
}

class PingHelper : public ::testing::TestWithParam<PingCase> {};

TEST_P(PingHelper, NamesTheHostAndEchoesWhereAllowed)
{
    const PingCase& c = GetParam();
    // Writes the ping group range so the helper can or cannot open an unprivileged ICMP echo
    // socket.
    nqtest::AllowUnprivilegedEcho(c.AllowEcho);
    const std::string name = LoopbackName(c.Address);
    // Stops the case if the name lookup premise does not hold, since the expected lines depend on
    // it.
    ASSERT_EQ(!name.empty(), c.NameKnown) << name;

    const auto run = nqtest::RunProgram({nqtest::HelperPath("varno-ping"), "-a", c.Address, "-n", "1"});
    // Restores echo off right after the run, so the next case starts from the environment's
    // default.
    nqtest::AllowUnprivilegedEcho(false);
    const std::vector<std::string> lines = SplitTextLines(run.Output);
    ASSERT_GE(lines.size(), 3u) << run.Output;
    EXPECT_EQ(lines[0], "");
    const std::string address = c.Address;
    EXPECT_EQ(lines[1], c.NameKnown ? "Pinging " + name + " [" + address + "] with 32 bytes of data:"
                                    : "Pinging " + address + " with 32 bytes of data:");
    if (c.AllowEcho) {
        // rfind with position 0 returning 0 means the line starts with this text. The round-trip
        // time after "time" varies, so only the prefix is checked.
        EXPECT_EQ(lines[2].rfind("Reply from " + address + ": bytes=32 time", 0), 0u) << lines[2];
        EXPECT_EQ(run.ExitCode, 0);
    } else {
        EXPECT_EQ(lines[2].rfind("Echo request not sent", 0), 0u) << lines[2];
        EXPECT_EQ(run.ExitCode, 1);
    }
    // The reverse name read from the helper's output must match what getnameinfo gave, or be empty
    // when the address has no name.
    EXPECT_EQ(ParseReverseNameOutput(lines, c.Address), c.NameKnown ? name : "");
}

INSTANTIATE_TEST_SUITE_P(Loopback, PingHelper, ::testing::ValuesIn(PingCases),
                         [](const ::testing::TestParamInfo<PingCase>& info) {
                             std::string name = info.param.Address;
                             for (char& ch : name)
                                 if (ch == '.')
                                     ch = '_';
                             return name + (info.param.AllowEcho ? "_echo" : "_no_echo");
                         });

// Besides malformed addresses, the list covers a missing "-n", a count of 0, a count with trailing
// text, and the options in reverse order. Each must exit 2 with no output.
TEST(PingHelper, RefusesAnythingButOneDottedQuad)
{
    const std::vector<std::vector<std::string>> bad = {
        {"-a", "127.0.0.1"},
        {"-a", "127.0.0.1;id", "-n", "1"},
        {"-a", "localhost", "-n", "1"},
        {"-a", "127.0.0.1", "-n", "0"},
        {"-a", "127.0.0.1", "-n", "1x"},
        {"-n", "1", "-a", "127.0.0.1"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv = {nqtest::HelperPath("varno-ping")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = nqtest::RunProgram(argv);
        EXPECT_EQ(run.ExitCode, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(run.Output, "");
    }
}

} // namespace
