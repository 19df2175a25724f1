// SPDX-License-Identifier: GPL-3.0-or-later
#include "NodeStatus.h"

#include <cstdio>

namespace {

// A node status question and its answer carry these type and class values; the decoder refuses an
// answer record with any others.
constexpr std::uint16_t TypeNBSTAT = 0x0021;
constexpr std::uint16_t ClassIN = 0x0001;
constexpr size_t NameEntrySize = 18; // 15 name bytes, suffix, 2 flag bytes
// The unit ID: six bytes that follow the name entries and are shown as the MAC address.
constexpr size_t UnitIdSize = 6;

// NAME_FLAGS bits from RFC 1002: a group name, a name being deregistered, and a name in conflict.
constexpr std::uint16_t FlagGroup = 0x8000;
constexpr std::uint16_t FlagDeregister = 0x1000;
constexpr std::uint16_t FlagConflict = 0x0800;

// Bounded big-endian cursor over a buffer. Every read first checks the bytes left. pos_ never
// passes size_, so size_ - pos_ cannot wrap, and a failed read leaves the position unchanged.
class TReader {
public:
    TReader(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool U8(std::uint8_t& v)
    {
        if (size_ - pos_ < 1)
            return false;
        v = data_[pos_++];
        return true;
    }
    bool U16(std::uint16_t& v)
    {
        if (size_ - pos_ < 2)
            return false;
        v = std::uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool Skip(size_t n)
    {
        if (size_ - pos_ < n)
            return false;
        pos_ += n;
        return true;
    }
    // A name as labels, ending with a zero length or a compression pointer.
    bool SkipName()
    {
        // At most 128 labels are walked, so a datagram cannot keep it looping. A pointer (top two
        // bits set) takes one more byte and ends the name without being followed. Lengths with
        // only one top bit set are rejected.
        for (int labels = 0; labels < 128; ++labels) {
            std::uint8_t len = 0;
            if (!U8(len))
                return false;
            if (len == 0)
                return true;
            if ((len & 0xC0) == 0xC0)
                return Skip(1);
            if (len & 0xC0)
                return false;
            if (!Skip(len))
                return false;
        }
        return false;
    }
    size_t Left() const { return size_ - pos_; }
    const std::uint8_t* Here() const { return data_ + pos_; }

private:
    const std::uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v & 0xFF));
}

// Bytes that would break the table or fool its reader become dots.
std::string Printable(const std::string& name)
{
    std::string out;
    // Control bytes and DEL become dots; bytes from 0x80 up are kept as they are.
    for (unsigned char c : name)
        out += (c < 0x20 || c == 0x7F) ? '.' : char(c);
    return out;
}

std::string Upper(std::string s)
{
    // Converts ASCII letters only, which is enough for the case-blind MAC ADDRESS test.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// A row whose name is blank, or looks like the dashed line or the address
// line, would be misread by whoever parses the table.
bool Misleading(const std::string& name)
{
    // An empty name also counts as blank, since find_first_not_of then returns npos.
    return name.find_first_not_of(' ') == std::string::npos || name.find("-----") != std::string::npos ||
           Upper(name).find("MAC ADDRESS") != std::string::npos;
}

std::string Padded(const std::string& s, size_t width)
{
    // Never truncates: a longer name shifts the columns after it.
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

} // namespace

std::vector<std::uint8_t> BuildNodeStatusRequest(std::uint16_t transactionId)
{
    std::vector<std::uint8_t> out;
    // The twelve-byte header: id, flags, one question, and no answer, authority or additional
    // records.
    PutU16(out, transactionId);
    PutU16(out, 0x0000); // query, no recursion: a node status goes to the node itself
    PutU16(out, 1);      // QDCOUNT
    PutU16(out, 0);
    PutU16(out, 0);
    PutU16(out, 0);
    // "*" padded with zero bytes to 16, first-level encoded: every half-byte
    // becomes a letter from 'A'.
    std::uint8_t name[16] = {'*'};
    // One 32-byte label holds the encoded name: '*' (0x2A) becomes 'C','K' and each zero byte
    // becomes 'A','A'. A zero length then ends the name. 12 + 1 + 32 + 1 + 4 type and class bytes
    // gives 50.
    out.push_back(32);
    for (std::uint8_t b : name) {
        out.push_back(std::uint8_t('A' + (b >> 4)));
        out.push_back(std::uint8_t('A' + (b & 0x0F)));
    }
    out.push_back(0);
    PutU16(out, TypeNBSTAT);
    PutU16(out, ClassIN);
    return out;
}

std::optional<TNodeStatus> DecodeNodeStatusResponse(const std::uint8_t* data, size_t size,
                                                    std::uint16_t transactionId)
{
    TReader r(data, size);
    std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.U16(id) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar))
        return std::nullopt;
    // The top bit marks a response, bits 11 to 14 hold the opcode and the low four bits the result
    // code. Only an answer to a plain query, with no error and at least one answer record, passes.
    const bool response = flags & 0x8000;
    const unsigned opcode = (flags >> 11) & 0x0F;
    const unsigned rcode = flags & 0x0F;
    if (id != transactionId || !response || opcode != 0 || rcode != 0 || an == 0)
        return std::nullopt;
    // Each echoed question is a name plus four bytes of type and class.
    for (unsigned i = 0; i < qd; ++i)
        if (!r.SkipName() || !r.Skip(4))
            return std::nullopt;

    std::uint16_t type = 0, cls = 0, rdLength = 0;
    // Only the first answer record is read: its name, type and class, a four-byte TTL that is
    // skipped, then RDLENGTH.
    if (!r.SkipName() || !r.U16(type) || !r.U16(cls) || !r.Skip(4) || !r.U16(rdLength))
        return std::nullopt;
    // RDLENGTH must fit in the datagram and cover at least the name count byte.
    if (type != TypeNBSTAT || cls != ClassIN || rdLength > r.Left() || rdLength < 1)
        return std::nullopt;

    // A second reader bounded to the record keeps every later read inside RDLENGTH.
    TReader rdata(r.Here(), rdLength);
    std::uint8_t count = 0;
    rdata.U8(count);
    // All entries are checked up front, so the loop can index e[0] to e[17] and ignore the result
    // of Skip.
    if (rdata.Left() < size_t(count) * NameEntrySize)
        return std::nullopt;
    TNodeStatus status;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t* e = rdata.Here();
        std::string name(reinterpret_cast<const char*>(e), 15);
        // Trailing blanks are padding and are cut; an all-blank name becomes empty.
        const size_t end = name.find_last_not_of(' ');
        name.resize(end == std::string::npos ? 0 : end + 1);
        status.Names.push_back({name, e[15], std::uint16_t(e[16] << 8 | e[17])});
        rdata.Skip(NameEntrySize);
    }
    // The address is set only when six bytes remain after the names. The 18-byte buffer fits
    // "00-0C-29-3A-5B-7C" plus its terminator.
    if (rdata.Left() >= UnitIdSize) {
        const std::uint8_t* u = rdata.Here();
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", u[0], u[1], u[2], u[3], u[4], u[5]);
        status.MacAddress = mac;
    }
    return status;
}

std::string FormatNodeStatus(const TNodeStatus& status)
{
    std::string rows;
    for (const TNodeStatusName& n : status.Names) {
        const std::string name = Printable(n.Name);
        if (Misleading(name))
            continue;
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "<%02X>", n.Suffix);
        // Conflict wins over deregistered when both bits are set.
        const char* state = (n.Flags & FlagConflict)     ? "Conflict"
                            : (n.Flags & FlagDeregister) ? "Deregistered"
                                                         : "Registered";
        rows += "    " + Padded(name, 15) + "  " + suffix + "  " +
                Padded((n.Flags & FlagGroup) ? "GROUP" : "UNIQUE", 6) + "  " + state + "\n";
    }
    // When every name is filtered out and there is no address, the result is empty, and
    // varno-nbtstat then exits 1.
    if (rows.empty() && !status.MacAddress)
        return {};
    std::string out = "\n";
    // Without rows there is no table: the line under the dashes would be
    // taken for the first name.
    if (!rows.empty()) {
        out += "           NetBIOS Remote Machine Name Table\n\n"
               "       Name                 Type      Status\n"
               "    ---------------------------------------------\n";
        out += rows;
        out += "\n";
    }
    if (status.MacAddress)
        out += "    MAC Address = " + *status.MacAddress + "\n";
    out += "\n";
    return out;
}
