// Reading an HTTP answer's head; anything that does not parse leaves it not well formed, for the caller to
// refuse.
#include "http_answer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

bool parse_count(const std::string &text, std::int64_t *count)
{
    // At most 18 digits fit in an int64 with room to spare, so strtoll cannot overflow, and digits
    // only means no sign, space or empty text; "0123" gives 123.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *count = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "bytes FIRST-LAST/TOTAL", TOTAL a number: a range of a file whose length is known.
bool parse_content_range(const std::string &value, HttpAnswer *answer)
{
    const std::size_t dash = value.find('-'), slash = value.find('/');
    if (value.compare(0, 6, "bytes ") != 0 || dash == std::string::npos || slash == std::string::npos || dash > slash)
        return false;
    return parse_count(value.substr(6, dash - 6), &answer->range_first) &&
           parse_count(value.substr(dash + 1, slash - dash - 1), &answer->range_last) &&
           parse_count(value.substr(slash + 1), &answer->range_total) && answer->range_first <= answer->range_last &&
           answer->range_last < answer->range_total;
}

std::string trimmed(const std::string &text)
{
    // A trailing \r is dropped as well, so CRLF lines trim like bare ones; text of blanks alone
    // trims to empty.
    const std::size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

HttpAnswer parse_http_answer(const std::string &head)
{
    HttpAnswer answer;
    std::size_t at = head.find('\n');
    const std::string status_line = head.substr(0, at);
    int minor = 0;
    char after = 0;
    // The minor version takes one digit and the status three, followed by a space, a \r or
    // nothing. "HTTP/1.1 206 Partial" gives 1 and 206, while "HTTP/1.1 2060" stops at '0' and is
    // refused.
    if (std::sscanf(status_line.c_str(), "HTTP/1.%1d %3d%c", &minor, &answer.status, &after) < 2 ||
        answer.status < 100 || (after && after != ' ' && after != '\r'))
        return answer;
    // HTTP/1.0 defaults to closing and 1.1 to keeping the connection; a Connection header may
    // override either.
    answer.keep_alive = minor >= 1;
    while (at != std::string::npos) {
        const std::size_t next = head.find('\n', at + 1);
        const std::string line = head.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        const std::size_t colon = line.find(':');
        if (trimmed(line).empty())
            continue;
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            return answer;  // no name, or a folded line that HTTP/1.1 no longer allows
        const std::string name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
        const auto is = [&name](const char *wanted) { return av_strcasecmp(name.c_str(), wanted) == 0; };
        if (is("Content-Length")) {
            std::int64_t length = -1;
            // Repeated Content-Length headers must agree; differing ones leave the answer not well
            // formed.
            if (!parse_count(value, &length) || (answer.content_length >= 0 && answer.content_length != length))
                return answer;
            answer.content_length = length;
        } else if (is("Content-Range")) {
            if (!parse_content_range(value, &answer))
                return answer;
        } else if (is("Transfer-Encoding") || (is("Content-Encoding") && av_strcasecmp(value.c_str(), "identity"))) {
            answer.framed_otherwise = true;
        } else if (is("Connection")) {
            // "close" is checked first, so a value that names both closes.
            if (av_stristr(value.c_str(), "close"))
                answer.keep_alive = false;
            else if (av_stristr(value.c_str(), "keep-alive"))
                answer.keep_alive = true;
        }
    }
    // Reached only after every header line has parsed.
    answer.well_formed = true;
    return answer;
}

std::string http_range_request(const std::string &host, const std::string &path, std::int64_t first, std::int64_t last)
{
    char range[64];
    // Both ends are inclusive: first 0 and last 1048575 ask for exactly 1 MiB as
    // "bytes=0-1048575".
    std::snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, first, last);
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Lavf/" AV_STRINGIFY(LIBAVFORMAT_VERSION) "\r\n"
           "Accept: */*\r\nRange: " + range + "\r\nConnection: keep-alive\r\n\r\n";
}
