// The head of an HTTP/1.x answer, as a source read in ranges needs it: what it says of the body that
// follows and of the connection that carries it.
#pragma once

#include <cstdint>
#include <string>

struct HttpAnswer {
    bool well_formed = false;
    int status = 0;
    bool keep_alive = false;              // the connection may carry the next request
    std::int64_t content_length = -1;     // -1: not given
    std::int64_t range_first = -1, range_last = -1, range_total = -1;  // Content-Range, -1: not given
    bool framed_otherwise = false;        // a Transfer-Encoding or Content-Encoding: the body is not the file's bytes
};

// Parses head, the status line and header lines up to and not including the empty line that ends them.
HttpAnswer parse_http_answer(const std::string &head);

// The request for bytes first to last of path on host (with its port where the URL gives one).
std::string http_range_request(const std::string &host, const std::string &path, std::int64_t first, std::int64_t last);
