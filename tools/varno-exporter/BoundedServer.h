#pragma once
// cpp-httplib's server with a bound on what one request may send.
//
// The library limits the request line and each header line (8 KiB), but
// not the number of header lines: a client could send header lines until
// the process runs out of memory. Here every request may send at most
// MaxRequestBytes in all and must arrive within RequestSeconds, or
// the connection is dropped; a client that dribbles a byte every few
// seconds is cut off as surely as one that floods. Parsing, routing and
// responses stay the library's.

#include <httplib.h>

#include <cstddef>
#include <ctime>

class TBoundedServer : public httplib::Server {
public:
    static constexpr std::size_t MaxRequestBytes = 64 * 1024;
    static constexpr time_t RequestSeconds = 10;

private:
    bool process_and_close_socket(socket_t sock) override;
};
