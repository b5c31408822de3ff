// A source over HTTP(S) in ranges on one kept-alive connection, behind a custom I/O context: seeks only move
// the position, and a read asks for what is not at hand.
#include "http_source.h"

#include "http_answer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Most covers and the headers before them fit in the first answer; a source read on beyond it is read in
// ever larger ranges.
constexpr std::int64_t first_request_size = std::int64_t(1) << 20;
constexpr std::int64_t largest_request_size = std::int64_t(8) << 20;
// The unread rest of an answer is read through, rather than the connection dropped for a new one, when it
// is this small (much of it is on its way already), or for as long as a new connection took to answer: at
// worst that spends the time of one connection more than the better choice would have, whatever the link
// does, where a guess from the rate that bytes came so far fails with one pause of a busy server.
constexpr std::int64_t always_read_through = std::int64_t(256) << 10;
constexpr std::int64_t most_read_through = std::int64_t(4) << 20;
constexpr std::int64_t read_through_step = std::int64_t(64) << 10;
// Bytes kept of what came, from the first.
constexpr std::size_t most_kept = std::size_t(first_request_size);
constexpr std::size_t longest_head = std::size_t(64) << 10;
constexpr int context_buffer_size = 32 << 10;

struct ConnectionCloser {
    void operator()(AVIOContext *connection) const { avio_closep(&connection); }
};
using Connection = std::unique_ptr<AVIOContext, ConnectionCloser>;

// The error that the library's own protocol gives for an HTTP error status.
int http_error(int status)
{
    switch (status) {
    case 400: return AVERROR_HTTP_BAD_REQUEST;
    case 401: return AVERROR_HTTP_UNAUTHORIZED;
    case 403: return AVERROR_HTTP_FORBIDDEN;
    case 404: return AVERROR_HTTP_NOT_FOUND;
#ifdef AVERROR_HTTP_TOO_MANY_REQUESTS
    case 429: return AVERROR_HTTP_TOO_MANY_REQUESTS;
#endif
    default: return status < 500 ? AVERROR_HTTP_OTHER_4XX : AVERROR_HTTP_SERVER_ERROR;
    }
}

bool is_plain_text(const char *text)
{
    for (; *text; text++)
        if (static_cast<unsigned char>(*text) <= ' ' || *text == 0x7f)
            return false;
    return true;
}

class HttpSource {
  public:
    HttpSource(std::string address, std::string host, std::string path, const AVIOInterruptCB &interrupt,
               const AVDictionary *options)
        : address_(std::move(address)), host_(std::move(host)), path_(std::move(path)), interrupt_(interrupt)
    {
        av_dict_copy(&options_, options, 0);
    }
    ~HttpSource() { av_dict_free(&options_); }
    HttpSource(const HttpSource &) = delete;
    HttpSource &operator=(const HttpSource &) = delete;

    int start() { return ask(0); }

    int read(std::uint8_t *buffer, int size)
    {
        if (position_ >= size_)
            return AVERROR_EOF;
        if (!is_kept(position_) && (position_ != body_at_ || body_at_ == body_end_)) {
            const int result = move_to(position_);
            if (result < 0)
                return result;
        }
        if (is_kept(position_)) {
            const std::int64_t offset = position_ - kept_at_;
            const int length = static_cast<int>(std::min<std::int64_t>(size, std::int64_t(kept_.size()) - offset));
            std::memcpy(buffer, kept_.data() + offset, static_cast<std::size_t>(length));
            position_ += length;
            return length;
        }
        const int length = receive_body(buffer, static_cast<int>(std::min<std::int64_t>(size, body_end_ - body_at_)));
        if (length > 0)
            position_ += length;
        return length;
    }

    std::int64_t seek(std::int64_t offset, int whence)
    {
        if (whence == AVSEEK_SIZE)
            return size_;
        whence &= ~AVSEEK_FORCE;
        const std::int64_t target = whence == SEEK_SET ? offset
                                    : whence == SEEK_CUR ? position_ + offset
                                    : whence == SEEK_END ? size_ + offset
                                                         : -1;
        if (target < 0)
            return AVERROR(EINVAL);
        position_ = target;
        return target;
    }

  private:
    bool is_kept(std::int64_t at) const { return at >= kept_at_ && at < kept_at_ + std::int64_t(kept_.size()); }

    // Moves the connection to position: ahead within the current answer, by reading on to it; elsewhere, by
    // a request, on this connection once its answer is read through, or on a new one.
    int move_to(std::int64_t position)
    {
        const bool within = position > body_at_ && position < body_end_;
        const std::int64_t until = within ? position : body_end_;
        const Clock::time_point started = Clock::now();
        const auto worth_reading_on = [&] {
            const std::int64_t rest = until - body_at_;
            return whole_ || rest <= always_read_through ||
                   (rest <= most_read_through && Clock::now() - started < opening_time_);
        };
        std::vector<std::uint8_t> scratch;
        while (body_at_ < until && (within || reusable_) && worth_reading_on()) {
            scratch.resize(static_cast<std::size_t>(std::min<std::int64_t>(until - body_at_, read_through_step)));
            if (const int length = receive_body(scratch.data(), static_cast<int>(scratch.size())); length < 0)
                return length;
        }
        if (within && body_at_ == position)
            return 0;
        if (body_at_ < body_end_)
            drop_connection();
        return is_kept(position) ? 0 : ask(position);
    }

    // Gives up the connection, and with it what was left of its answer: the next read asks anew.
    void drop_connection()
    {
        connection_.reset();
        body_end_ = body_at_;
        received_.clear();
        received_at_ = 0;
    }

    int connect()
    {
        AVDictionary *options = nullptr;
        av_dict_copy(&options, options_, 0);
        AVIOContext *connection = nullptr;
        const int result = avio_open2(&connection, address_.c_str(), AVIO_FLAG_READ_WRITE, &interrupt_, &options);
        av_dict_free(&options);
        connection_.reset(result < 0 ? nullptr : connection);
        received_.clear();
        received_at_ = 0;
        return result;
    }

    // Up to size bytes of the connection: those read ahead with an answer's head first.
    int receive(std::uint8_t *buffer, int size)
    {
        if (received_at_ < received_.size()) {
            const int length = static_cast<int>(std::min<std::size_t>(std::size_t(size), received_.size() - received_at_));
            std::memcpy(buffer, received_.data() + received_at_, static_cast<std::size_t>(length));
            received_at_ += static_cast<std::size_t>(length);
            return length;
        }
        if (!connection_)
            return AVERROR(EIO);
        const int length = avio_read_partial(connection_.get(), buffer, size);
        return length == 0 ? AVERROR_EOF : length;
    }

    int receive_body(std::uint8_t *buffer, int size)
    {
        const int length = receive(buffer, size);
        if (length == AVERROR_EOF) {
            av_log(nullptr, AV_LOG_ERROR, "Stream ends prematurely at %lld, should be %lld\n",
                   static_cast<long long>(body_at_), static_cast<long long>(body_end_));
            drop_connection();
            return AVERROR(EIO);
        }
        if (length <= 0)
            return length;
        // The bytes from the first asked for on are kept, as far as they run on unbroken, for the seeks back
        // that demuxers and TagLib make, most of all to the header.
        const std::int64_t kept_end = kept_at_ + std::int64_t(kept_.size());
        if (body_at_ == kept_end && kept_.size() < most_kept)
            kept_.insert(kept_.end(), buffer, buffer + std::min<std::size_t>(std::size_t(length), most_kept - kept_.size()));
        body_at_ += length;
        return length;
    }

    // The head of the next answer, what follows it kept in received_.
    int read_head(std::string *head)
    {
        std::uint8_t chunk[4096];
        for (;;) {
            // The empty line that ends the head, after a line end of either kind.
            const std::size_t bare = head->find("\n\n"), crlf = head->find("\n\r\n");
            const std::size_t last_line_end = std::min(bare, crlf);
            if (last_line_end != std::string::npos) {
                const std::size_t body = last_line_end + (last_line_end == crlf ? 3 : 2);
                received_.assign(head->begin() + static_cast<std::ptrdiff_t>(body), head->end());
                received_at_ = 0;
                head->resize(last_line_end + 1);
                return 0;
            }
            if (head->size() > longest_head)
                return AVERROR_INVALIDDATA;
            const int length = receive(chunk, sizeof chunk);
            if (length < 0)
                return length;
            head->append(reinterpret_cast<const char *>(chunk), static_cast<std::size_t>(length));
        }
    }

    // Asks for the bytes from first on: on the kept connection, or on a new one, also where the server
    // closed the kept one while it waited.
    int ask(std::int64_t first)
    {
        const bool sequel = first == body_end_ && body_end_ > 0;
        request_size_ = sequel ? std::min(2 * request_size_, largest_request_size) : first_request_size;
        const std::int64_t last = size_ < 0 ? first + request_size_ - 1 : std::min(first + request_size_, size_) - 1;
        const std::string request = http_range_request(host_, path_, first, last);
        const Clock::time_point asked = Clock::now();
        std::string head;
        for (bool fresh = !connection_ || !reusable_;; fresh = true) {
            if (fresh) {
                if (const int result = connect(); result < 0)
                    return result;
            }
            avio_write(connection_.get(), reinterpret_cast<const unsigned char *>(request.data()),
                       static_cast<int>(request.size()));
            avio_flush(connection_.get());
            const int result = connection_->error < 0 ? connection_->error : read_head(&head);
            if (result == 0)
                break;
            if (fresh || !head.empty()) {
                drop_connection();
                return result;
            }
        }
        const HttpAnswer answer = parse_http_answer(head);
        if (size_ >= 0)
            return take_later_answer(answer, first);
        // What this reading does not take, the library's own protocol may.
        if (!answer.well_formed)
            return http_source_declined;
        if (answer.status >= 400 && answer.status != 401 && answer.status != 407 && answer.status != 416) {
            av_log(nullptr, AV_LOG_WARNING, "HTTP error %d\n", answer.status);
            return http_error(answer.status);
        }
        // A server may send the whole file rather than a range of it: when that is no more than was asked
        // for, it is all kept, and seeks need no request.
        const bool ranged = answer.status == 206 && answer.range_first == 0 && !answer.framed_otherwise;
        whole_ = answer.status == 200 && answer.content_length > 0 && answer.content_length <= first_request_size &&
                 !answer.framed_otherwise;
        if (!ranged && !whole_)
            return http_source_declined;
        size_ = ranged ? answer.range_total : answer.content_length;
        opening_time_ = Clock::now() - asked;
        return take_body(answer, 0, ranged ? answer.range_last : size_ - 1);
    }

    // An answer after the first must be the range asked for, of a file of the same length.
    int take_later_answer(const HttpAnswer &answer, std::int64_t first)
    {
        if (!answer.well_formed || answer.status != 206 || answer.framed_otherwise || answer.range_first != first ||
            answer.range_total != size_) {
            av_log(nullptr, AV_LOG_ERROR, "HTTP status %d to a request for bytes from %lld of a file of %lld\n",
                   answer.status, static_cast<long long>(first), static_cast<long long>(size_));
            drop_connection();
            return AVERROR(EIO);
        }
        return take_body(answer, first, answer.range_last);
    }

    int take_body(const HttpAnswer &answer, std::int64_t first, std::int64_t last)
    {
        if (answer.content_length >= 0 && answer.content_length != last - first + 1) {
            drop_connection();
            return AVERROR_INVALIDDATA;
        }
        body_at_ = first;
        body_end_ = last + 1;
        // Without a length, the body ends where the connection does.
        reusable_ = answer.keep_alive && answer.content_length >= 0;
        return 0;
    }

    const std::string address_, host_, path_;
    const AVIOInterruptCB interrupt_;
    AVDictionary *options_ = nullptr;
    Connection connection_;
    std::vector<std::uint8_t> received_;  // read with an answer's head, ahead of what was asked
    std::size_t received_at_ = 0;
    bool reusable_ = false;  // the server keeps the connection for the next request
    std::int64_t size_ = -1;
    bool whole_ = false;  // the first answer was the whole file
    std::int64_t position_ = 0;                 // the next byte that read hands over
    std::int64_t body_at_ = 0, body_end_ = 0;   // the current answer's next byte on the connection, and its end
    Clock::duration opening_time_{};            // from the first connection's start to its answer
    std::int64_t request_size_ = first_request_size;
    std::vector<std::uint8_t> kept_;            // bytes that came, from kept_at_ on, for a seek back
    std::int64_t kept_at_ = 0;
};

int read_packet(void *opaque, std::uint8_t *buffer, int size)
{
    return static_cast<HttpSource *>(opaque)->read(buffer, size);
}

std::int64_t seek_packet(void *opaque, std::int64_t offset, int whence)
{
    return static_cast<HttpSource *>(opaque)->seek(offset, whence);
}

}  // namespace

int open_http_source(AVIOContext **source, const char *uri, const AVIOInterruptCB &interrupt,
                     const AVDictionary *options)
{
    char scheme[16], credentials[256], host[256], path[4096];
    int port = -1;
    if (std::strlen(uri) >= sizeof path)
        return http_source_declined;
    av_url_split(scheme, sizeof scheme, credentials, sizeof credentials, host, sizeof host, &port, path, sizeof path, uri);
    const bool secure = std::strcmp(scheme, "https") == 0;
    // The library's protocol takes a plain HTTP source through the proxy that http_proxy names; TLS, ours
    // too, through its own.
    const char *proxy = std::getenv("http_proxy");
    if ((!secure && std::strcmp(scheme, "http") != 0) || (!secure && proxy && *proxy) || *credentials || !*host ||
        !is_plain_text(host) || !is_plain_text(path))
        return http_source_declined;
    const std::string bracketed = std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
    const std::string address = (secure ? "tls://" : "tcp://") + bracketed + ":" + std::to_string(port >= 0 ? port : secure ? 443 : 80);
    auto http = std::make_unique<HttpSource>(address, port >= 0 ? bracketed + ":" + std::to_string(port) : bracketed,
                                             *path ? path : "/", interrupt, options);
    if (const int result = http->start(); result < 0)
        return result;
    auto *buffer = static_cast<unsigned char *>(av_malloc(context_buffer_size));
    AVIOContext *context =
        buffer ? avio_alloc_context(buffer, context_buffer_size, 0, http.get(), read_packet, nullptr, seek_packet) : nullptr;
    if (!context) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    context->seekable = AVIO_SEEKABLE_NORMAL;
    http.release();
    *source = context;
    return 0;
}

void close_http_source(AVIOContext **source)
{
    if (!*source)
        return;
    delete static_cast<HttpSource *>((*source)->opaque);
    av_freep(&(*source)->buffer);
    avio_context_free(source);
}
