// What the head of a server's answer says of its body and its connection.
#include "unit.h"

#include "http_answer.h"

#include <string>

// Each row is parsed by parse_http_answer and checked for well_formed first. Only rows the parser
// should accept have their other fields compared, so the status, keep_alive and -1 values in
// rejected rows are never checked.
UNIT_TEST(answers_to_a_range_request)
{
    struct Row {
        std::string head;
        bool well_formed;
        int status;
        bool keep_alive;
        // -1 marks a value the head does not give. The 200 rows have -1 for all three range
        // fields, and the chunked row has -1 for its length. For a range, length is last - first +
        // 1: "bytes 0-99/1000" gives 100.
        long long length, first, last, total;
        // The rows expect this true for chunked transfer and for gzip content encoding, even when
        // a Content-Length is given. An identity encoding leaves it false.
        bool framed_otherwise;
        const char *what;
    };
    // Rejected ranges include a total of "*", a last byte before the first, and a negative first.
    // They also include a last byte equal to the total, as in 0-1000 of 1000, where the bytes run
    // 0 to 999. Other rejected heads have lengths that differ, overflow a long long or carry a
    // sign, or have folded or nameless lines, a foreign protocol, a four-digit status, or nothing
    // at all.
    const Row rows[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\nContent-Length: 100", true, 206, true, 100, 0, 99,
         1000, false, "a range, kept alive"},
        {"HTTP/1.1 206 x\ncontent-range: bytes 900-999/1000\ncontent-length: 100", true, 206, true, 100, 900, 999, 1000,
         false, "bare line ends, names in any case"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close", true, 200, false, 5000, -1, -1, -1, false,
         "the whole file, the connection closed after it"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5", true, 200, false, 5, -1, -1, -1, false, "HTTP/1.0 closes"},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5", true, 200, true, 5, -1, -1, -1, false,
         "HTTP/1.0 kept alive on request"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", true, 200, true, -1, -1, -1, -1, true, "chunks"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5", true, 200, true, 5, -1, -1, -1, true,
         "compressed"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 5", true, 200, true, 5, -1, -1, -1, false,
         "an encoding that is none"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9", true, 404, true, 9, -1, -1, -1, false, "an error"},
        {"HTTP/1.1 206 x\r\nContent-Range: bytes 0-99/*", false, 206, true, -1, -1, -1, -1, false,
         "a range of a file of unknown length"},
        {"HTTP/1.1 206 x\r\nContent-Range: bytes 99-0/1000", false, 206, true, -1, -1, -1, -1, false, "a range backwards"},
        {"HTTP/1.1 206 x\r\nContent-Range: bytes 0-1000/1000", false, 206, true, -1, -1, -1, -1, false,
         "a range past the end"},
        {"HTTP/1.1 206 x\r\nContent-Range: bytes -5-99/1000", false, 206, true, -1, -1, -1, -1, false,
         "a negative first byte"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6", false, 200, true, 5, -1, -1, -1, false,
         "two lengths that differ"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999", false, 200, true, -1, -1, -1, -1, false,
         "a length beyond any file"},
        {"HTTP/1.1 200 OK\r\nContent-Length: +5", false, 200, true, -1, -1, -1, -1, false, "a length with a sign"},
        {"HTTP/1.1 200 OK\r\n folded: line", false, 200, true, -1, -1, -1, -1, false, "a folded line"},
        {"HTTP/1.1 200 OK\r\nno colon", false, 200, true, -1, -1, -1, -1, false, "a line without a name"},
        {"ICY 200 OK\r\nContent-Length: 5", false, 0, false, -1, -1, -1, -1, false, "not HTTP"},
        {"HTTP/1.1 2000 OK", false, 0, false, -1, -1, -1, -1, false, "a status of four digits"},
        {"", false, 0, false, -1, -1, -1, -1, false, "nothing"},
    };
    for (const Row &row : rows) {
        const HttpAnswer answer = parse_http_answer(row.head);
        CHECK(answer.well_formed == row.well_formed, row.what);
        if (!row.well_formed)
            continue;
        CHECK(answer.status == row.status && answer.keep_alive == row.keep_alive, row.what);
        CHECK(answer.content_length == row.length && answer.framed_otherwise == row.framed_otherwise, row.what);
        CHECK(answer.range_first == row.first && answer.range_last == row.last && answer.range_total == row.total,
              row.what);
    }
}

// The request is checked piece by piece rather than as a whole string, so other header lines and
// their order after Host are left free.
UNIT_TEST(range_requests)
{
    // The host is a bracketed IPv6 address with a port, and the target has a percent escape and a
    // query. 1024 to 2047 is an inclusive range of 1024 bytes.
    const std::string request = http_range_request("[::1]:8080", "/a%20b.mp3?x=1", 1024, 2047);
    // The 34 bytes are "GET " (4), the target (14), " HTTP/1.1" (9), CRLF (2) and "Host:" (5). So
    // the target is sent unchanged, and Host is the first header line.
    CHECK(request.compare(0, 34, "GET /a%20b.mp3?x=1 HTTP/1.1\r\nHost:") == 0, request);
    CHECK(request.find("\r\nHost: [::1]:8080\r\n") != std::string::npos, request);
    CHECK(request.find("\r\nRange: bytes=1024-2047\r\n") != std::string::npos, request);
    // The size guard keeps size() - 4 from wrapping around before compare runs.
    CHECK(request.size() > 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0, request);
}
