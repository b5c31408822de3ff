// The extractor: opens one source with its network guard, finds the first picture and hands it over, and
// tells whether filename is a file that was read for the source.
#include "extractor.h"

#include "container_kind.h"
#include "http_source.h"
#include "image_kind.h"
#include "picture_names.h"
#include "platform.h"
#include "tag_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct InputCloser {
    void operator()(AVFormatContext *input) const { avformat_close_input(&input); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

using Clock = std::chrono::steady_clock;

// A network source that delivers fewer bytes than this within the span is given up, so that one server,
// silent or dripping a byte now and then, cannot hold a run, or a batch, for long.
constexpr std::int64_t slow_source_bytes = 1024;
constexpr Clock::duration slow_source_span = std::chrono::seconds(30);

bool uses_protocol(const char *url, const char *name)
{
    const char *protocol = avio_find_protocol_name(url);
    return protocol && std::strcmp(protocol, name) == 0;
}

// Files and pipes are the user's own: their producer may take its time.
bool is_local(const char *url) { return uses_protocol(url, "file") || uses_protocol(url, "pipe"); }

// Every connection the library opens for the source verifies its certificate.
void add_network_options(const char *url, AVDictionary **options)
{
    if (is_local(url))
        return;
    av_dict_set(options, "tls_verify", "1", 0);
    if (const char *bundle = platform::ca_bundle())
        av_dict_set(options, "ca_file", bundle, 0);
}

// The file that filename names, when it holds stored bytes that writing would destroy: a device such as
// /dev/null holds none, however many readers it has.
bool identify_stored_file(const char *filename, platform::FileIdentity *identity)
{
    return platform::identify_path(filename, identity) && !identity->character_device;
}

// Answers by which a server says that it has more than it can take: 429 (a 4xx of its own only in newer
// versions of the library), any 5xx, a connection refused or cut.
bool is_push_back(int error)
{
#ifdef AVERROR_HTTP_TOO_MANY_REQUESTS
    if (error == AVERROR_HTTP_TOO_MANY_REQUESTS)
        return true;
#endif
    return error == AVERROR_HTTP_OTHER_4XX || error == AVERROR_HTTP_SERVER_ERROR || error == AVERROR(ECONNREFUSED) ||
           error == AVERROR(ECONNRESET);
}

// One run's state that the library's callbacks see. The interrupt callback may be called from a thread of
// the library's own (the async protocol's), hence the lock; the source's I/O context is read only on the
// thread that opened it, and forgotten before it closes.
struct Run {
    Run(bool network, const char *filename) : network(network), stored(identify_stored_file(filename, &target)) {}

    std::mutex lock;
    const std::thread::id owner = std::this_thread::get_id();
    const bool network;
    const AVIOContext *source = nullptr;
    std::int64_t delivered = 0;
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples;  // one a second, the last span's
    bool failed = false;
    // filename, as the file that it is when the run begins, if it holds stored bytes; whether it is a file
    // read for the source, by whatever protocol or demuxer read it. Only the opening thread looks.
    platform::FileIdentity target;
    const bool stored;
    bool filename_read = false;

    void watch(const AVIOContext *context)
    {
        std::lock_guard<std::mutex> hold(lock);
        source = context;
    }

    void look_for_filename_among_open_files()
    {
        filename_read = filename_read || (stored && platform::is_open_for_reading(target));
    }

    bool too_slow()
    {
        const Clock::time_point now = Clock::now();
        if (samples.empty() || now - samples.back().first >= std::chrono::seconds(1))
            samples.emplace_back(now, delivered);
        while (samples.size() > 1 && now - samples[1].first >= slow_source_span)
            samples.pop_front();
        return now - samples.front().first >= slow_source_span &&
               delivered - samples.front().second < slow_source_bytes;
    }
};

int give_up(void *opaque)
{
    Run *run = static_cast<Run *>(opaque);
    std::lock_guard<std::mutex> hold(run->lock);
    if (!run->failed && run->source && std::this_thread::get_id() == run->owner) {
        // A read that failed, most often a server gone quiet, ends the run at once rather than after a wait
        // on each further read or reconnection that a demuxer tries.
        run->failed = run->source->error < 0;
        run->delivered = run->source->bytes_read;
    }
    if (!run->failed && run->network)
        run->failed = run->too_slow();
    return run->failed;
}

struct SourceCloser {
    Run *run;
    bool ours;  // an HTTP source of our own, rather than one that the library opened
    void operator()(AVIOContext *source) const
    {
        run->watch(nullptr);  // the close frees the context before its connection says goodbye
        if (ours)
            close_http_source(&source);
        else
            avio_closep(&source);
    }
};
using Source = std::unique_ptr<AVIOContext, SourceCloser>;

// What a demuxer opens on its own, such as the parts that a playlist names, is opened as the library
// would open it, with the same network guard, and its files count as the source's.
int open_guarded(AVFormatContext *input, AVIOContext **pb, const char *url, int flags, AVDictionary **options)
{
    AVDictionary *own = nullptr;
    AVDictionary **settings = options ? options : &own;
    add_network_options(url, settings);
    if (input->protocol_whitelist)
        av_dict_set(settings, "protocol_whitelist", input->protocol_whitelist, AV_DICT_DONT_OVERWRITE);
    if (input->protocol_blacklist)
        av_dict_set(settings, "protocol_blacklist", input->protocol_blacklist, AV_DICT_DONT_OVERWRITE);
    const int result = avio_open2(pb, url, flags, &input->interrupt_callback, settings);
    av_dict_free(&own);
    if (result >= 0 && input->interrupt_callback.callback == give_up) {
        Run *run = static_cast<Run *>(input->interrupt_callback.opaque);
        if (std::this_thread::get_id() == run->owner)
            run->look_for_filename_among_open_files();
    }
    return result;
}

// The demuxer that a seekable source's first bytes name beyond doubt, or none: the library would run
// every demuxer's probe over them, which costs more than the rest of a small file's reading, and as much
// again for each doubling of what it reads while an ID3 tag is all that it sees. A local source is also
// looked at past such a tag, where that tag is short enough for the probe to have looked past it too. False
// where the source cannot go back to its start.
template <typename Format> bool find_container(AVIOContext *source, bool local, Format **container)
{
    constexpr std::size_t probed_at_most = 1 << 20;
    *container = nullptr;
    if (!(source->seekable & AVIO_SEEKABLE_NORMAL) || avio_tell(source) != 0)
        return true;
    std::vector<unsigned char> head(container_signature_size);
    int got = avio_read(source, head.data(), static_cast<int>(head.size()));
    const char *name = got > 0 ? demuxer_by_signature(head.data(), static_cast<std::size_t>(got)) : nullptr;
    const std::size_t tag = got > 0 && local ? id3v2_tag_length(head.data(), static_cast<std::size_t>(got)) : 0;
    if (!name && tag > 0 && tag + after_tag_signature_size < probed_at_most &&
        avio_seek(source, static_cast<std::int64_t>(tag), SEEK_SET) == static_cast<std::int64_t>(tag)) {
        head.resize(after_tag_signature_size);
        got = avio_read(source, head.data(), static_cast<int>(head.size()));
        name = got > 0 ? demuxer_after_tag(head.data(), static_cast<std::size_t>(got)) : nullptr;
    }
    if (avio_seek(source, 0, SEEK_SET) != 0)
        return false;
    *container = name ? av_find_input_format(name) : nullptr;
    return true;
}

bool starts_with_word(const char *text, const char *word)
{
    return text && av_strncasecmp(text, word, std::strlen(word)) == 0;
}

// A picture of the source, as libavformat or TagLib shows it.
struct Found {
    const unsigned char *bytes = nullptr;
    std::size_t size = 0;
    bool front = false;
    bool marked = false;    // libavformat marks it as an attached picture: it is taken as it is
    bool at_end = false;    // TagLib's, from a tag after the audio
    bool corrupt = false;   // libavformat read it short
};

Found found_in(const std::string &bytes, bool front, bool at_end = false)
{
    Found found;
    found.bytes = reinterpret_cast<const unsigned char *>(bytes.data());
    found.size = bytes.size();
    found.front = front;
    found.at_end = at_end;
    return found;
}

bool same_bytes(const Found &one, const Found &other)
{
    return one.size == other.size && std::memcmp(one.bytes, other.bytes, one.size) == 0;
}

// libavformat shows a picture's type as the stream's comment (ID3v2, FLAC, Ogg, ASF), an APEv2 item's key,
// or a Matroska attachment's name, cover.* being the front one.
bool is_front_cover(const AVStream *stream)
{
    const AVDictionaryEntry *comment = av_dict_get(stream->metadata, "comment", nullptr, 0);
    const AVDictionaryEntry *name = av_dict_get(stream->metadata, "filename", nullptr, 0);
    return (comment && av_strcasecmp(comment->value, "Cover (front)") == 0) ||
           av_dict_get(stream->metadata, "Cover Art (Front)", nullptr, 0) || (name && starts_with_word(name->value, "cover."));
}

// The pictures that libavformat shows, in the order of its streams: attached pictures, which it marks, and
// those that it shows without marking them: attachments that are cover items or images (an APEv2 cover
// item whose stored name has no image extension, a Matroska attachment of an image type that it does not
// list, or named cover.*), then pictures left in a comment as base64 text (the legacy COVERART), decoded
// into decoded.
std::vector<Found> library_pictures(const AVFormatContext *input, std::deque<std::string> *decoded)
{
    std::vector<Found> pictures;
    for (unsigned i = 0; i < input->nb_streams; i++) {
        const AVStream *stream = input->streams[i];
        const AVCodecParameters *parameters = stream->codecpar;
        Found found;
        found.front = is_front_cover(stream);
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
            if (stream->attached_pic.size <= 0)
                continue;  // an empty picture is no picture at all
            found.bytes = stream->attached_pic.data;
            found.size = static_cast<std::size_t>(stream->attached_pic.size);
            found.marked = true;
            found.corrupt = stream->attached_pic.flags & AV_PKT_FLAG_CORRUPT;
        } else {
            if (parameters->codec_type != AVMEDIA_TYPE_ATTACHMENT || parameters->extradata_size <= 0)
                continue;
            const AVDictionaryEntry *type = av_dict_get(stream->metadata, "mimetype", nullptr, 0);
            const AVDictionaryEntry *name = av_dict_get(stream->metadata, "filename", nullptr, 0);
            if (!av_dict_get(stream->metadata, "Cover Art", nullptr, AV_DICT_IGNORE_SUFFIX) &&
                !(type && starts_with_word(type->value, "image/")) && !(name && starts_with_word(name->value, "cover.")))
                continue;
            found.bytes = parameters->extradata;
            found.size = static_cast<std::size_t>(parameters->extradata_size);
        }
        pictures.push_back(found);
    }
    std::vector<const AVDictionary *> comments = {input->metadata};
    for (unsigned i = 0; i < input->nb_streams; i++)
        comments.push_back(input->streams[i]->metadata);
    for (const AVDictionary *comment : comments) {
        const AVDictionaryEntry *entry = nullptr;
        while ((entry = av_dict_get(comment, "COVERART", entry, 0))) {
            const std::size_t length = std::strlen(entry->value);
            if (length == 0 || length > 4 * (largest_picture / 3 + 1))
                continue;
            std::string bytes(AV_BASE64_DECODE_SIZE(length), '\0');
            const int decoded_size = av_base64_decode(reinterpret_cast<std::uint8_t *>(&bytes[0]), entry->value,
                                                      static_cast<int>(bytes.size()));
            if (decoded_size <= 0)
                continue;
            bytes.resize(static_cast<std::size_t>(decoded_size));
            decoded->push_back(std::move(bytes));
            pictures.push_back(found_in(decoded->back(), false));
        }
    }
    return pictures;
}

// Every picture of the source in the order that the file stores them: TagLib's from the tags at its start,
// where the source can be read again; libavformat's that TagLib does not show; TagLib's from the tags at
// its end. One that libavformat does not mark is kept only when it is a whole image.
std::vector<Found> every_picture(const std::vector<Found> &library, const std::vector<TagPicture> &tagged)
{
    std::vector<Found> tag_pictures;
    for (const TagPicture &picture : tagged)
        tag_pictures.push_back(found_in(picture.bytes, picture.front, picture.at_end));
    std::vector<Found> rest;
    std::vector<bool> matched(tag_pictures.size());
    for (const Found &shown : library) {
        std::size_t i = 0;
        while (i < tag_pictures.size() && (matched[i] || !same_bytes(tag_pictures[i], shown)))
            i++;
        if (i == tag_pictures.size()) {
            rest.push_back(shown);
            continue;
        }
        matched[i] = true;
        tag_pictures[i].marked = shown.marked;
        tag_pictures[i].corrupt = shown.corrupt;
        tag_pictures[i].front = tag_pictures[i].front || shown.front;
    }
    const auto at_end = std::find_if(tag_pictures.begin(), tag_pictures.end(), [](const Found &found) { return found.at_end; });
    tag_pictures.insert(at_end, rest.begin(), rest.end());
    std::vector<Found> pictures;
    std::copy_if(tag_pictures.begin(), tag_pictures.end(), std::back_inserter(pictures), [](const Found &found) {
        return found.marked || whole_image_kind(found.bytes, found.size) != ImageKind::none;
    });
    return pictures;
}

const Found *first_front(const std::vector<Found> &pictures)
{
    const auto front = std::find_if(pictures.begin(), pictures.end(), [](const Found &found) { return found.front; });
    return front == pictures.end() ? nullptr : &*front;
}

// The pictures that choice asks for. libavformat's first marked picture, or first marked front cover, is
// taken at once; only where it has none does TagLib read the source, one that can be read again. tagged
// keeps what TagLib found.
std::vector<Found> chosen_pictures(const std::vector<Found> &library, AVIOContext *source, const char *uri,
                                   Which which, std::vector<TagPicture> *tagged)
{
    std::vector<Found> marked;
    std::copy_if(library.begin(), library.end(), std::back_inserter(marked), [](const Found &found) { return found.marked; });
    if (which == Which::first && !marked.empty())
        return {marked.front()};
    if (which == Which::front && first_front(marked))
        return {*first_front(marked)};
    if (source && (source->seekable & AVIO_SEEKABLE_NORMAL))
        *tagged = pictures_in_tags(source, uri);
    std::vector<Found> pictures = every_picture(library, *tagged);
    if (which == Which::all || pictures.empty())
        return pictures;
    if (which == Which::front && first_front(pictures))
        return {*first_front(pictures)};
    return {marked.empty() ? pictures.front() : marked.front()};
}

// The local file that uri names, if it names one: a path or file: URL by name, pipe:N by descriptor.
bool identify_named_source(const char *uri, platform::FileIdentity *identity)
{
    if (uses_protocol(uri, "file"))
        return platform::identify_path(std::strncmp(uri, "file:", 5) == 0 ? uri + 5 : uri, identity);
    if (uses_protocol(uri, "pipe")) {
        const char *number = std::strchr(uri, ':');
        char *end = nullptr;
        const long fd = number ? std::strtol(number + 1, &end, 10) : 0;
        return platform::identify_descriptor(number && end != number + 1 && !*end ? static_cast<int>(fd) : 0,
                                             identity);
    }
    return false;
}

// Whether target is the file that uri itself names; the files read for it are the run's to find.
bool is_the_named_source(const char *uri, const platform::FileIdentity &target)
{
    platform::FileIdentity named;
    return identify_named_source(uri, &named) && named == target;
}

// Whether name, a file other than the pair's filename, is one that the source reads: open while it is, or
// named by uri itself.
bool is_read_for_source(const char *uri, const std::string &name)
{
    platform::FileIdentity target;
    return identify_stored_file(name.c_str(), &target) &&
           (platform::is_open_for_reading(target) || is_the_named_source(uri, target));
}

// On a terminal, where vantrell-batch keeps a status line, each line of the library's begins by clearing
// that line, so that the two never run together; the status line comes back below it. Whether the last
// message ended its line is the one thing carried from message to message, and messages come from any
// thread.
void log_on_a_line_of_its_own(void *context, int level, const char *format, va_list arguments)
{
    static std::atomic<bool> at_line_start{true};
    if (level > av_log_get_level())
        return;
    va_list copy;
    va_copy(copy, arguments);
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    const bool ends_line = length > 0 && static_cast<std::size_t>(length) < sizeof text && text[length - 1] == '\n';
    if (at_line_start.exchange(ends_line))
        std::fputs(platform::line_clearing(), stderr);
    av_log_default_callback(context, level, format, arguments);
}

}  // namespace

void start_media_library()
{
    if (platform::standard_error_is_terminal())
        av_log_set_callback(log_on_a_line_of_its_own);
    avformat_network_init();
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(58, 9, 100)
    av_register_all();
#endif
}

void warm_up_media_library()
{
    constexpr int size = 2048;
    std::vector<std::uint8_t> blank(size + AVPROBE_PADDING_SIZE);
    AVProbeData probe = {};
    probe.filename = "";
    probe.buf = blank.data();
    probe.buf_size = size;
    int score = 0;
    av_probe_input_format3(&probe, 1, &score);
}

Extraction retrieve_album_art(const char *uri, const char *filename, Choice choice, const PictureSink &save)
{
    Extraction extraction;
    // The source is opened here rather than by the format open, so that it outlives the format context
    // and the interrupt callback only ever looks at memory that is still there.
    Run run(!is_local(uri), filename);
    const AVIOInterruptCB interrupt = {give_up, &run};
    AVIOContext *reader = nullptr;
    AVDictionary *options = nullptr;
    add_network_options(uri, &options);
    // HTTP sources keep one connection for the seeks to their tags, unless they need what only the
    // library's own protocol does.
    int read_result = uses_protocol(uri, "http") || uses_protocol(uri, "https")
                          ? open_http_source(&reader, uri, interrupt, options)
                          : http_source_declined;
    const bool ours = read_result != http_source_declined;
    if (!ours)
        read_result = avio_open2(&reader, uri, AVIO_FLAG_READ, &interrupt, &options);
    av_dict_free(&options);  // what no protocol took: a plain HTTP source has no use for the TLS ones
    Source source(read_result < 0 ? nullptr : reader, SourceCloser{&run, ours});
    run.watch(source.get());

    // The open frees this context itself when it fails.
    decltype(av_find_input_format("")) container = nullptr;  // const from libavformat 59 on
    AVFormatContext *opened = source && find_container(source.get(), is_local(uri), &container) ? avformat_alloc_context() : nullptr;
    if (opened) {
        opened->pb = source.get();
        opened->interrupt_callback = interrupt;
        opened->io_open = open_guarded;
    }
    Input input(opened && avformat_open_input(&opened, uri, container, nullptr) == 0 ? opened : nullptr);

    std::deque<std::string> decoded;
    const std::vector<Found> library = input ? library_pictures(input.get(), &decoded) : std::vector<Found>();
    // A source that stopped early leaves an I/O error behind, or a picture marked as read short.
    if (input && input->pb && input->pb->error < 0) {
        extraction.ending = Ending::header_failed;
        return extraction;
    }
    std::vector<TagPicture> tagged;
    std::vector<Found> pictures = chosen_pictures(library, source.get(), uri, choice.which, &tagged);
    if (std::any_of(pictures.begin(), pictures.end(), [](const Found &found) { return found.corrupt; })) {
        extraction.ending = Ending::header_failed;
        return extraction;
    }
    if (pictures.empty()) {
        if (!input) {
            extraction.ending = Ending::open_failed;
            extraction.pushed_back = is_push_back(read_result);
        } else if (source->error < 0) {
            extraction.ending = Ending::header_failed;
        }
        return extraction;
    }
    const auto too_large = [](const Found &found) { return found.size > largest_picture; };
    if (choice.which == Which::all && !std::all_of(pictures.begin(), pictures.end(), too_large))
        pictures.erase(std::remove_if(pictures.begin(), pictures.end(), too_large), pictures.end());
    if (too_large(pictures.front())) {
        extraction.ending = Ending::picture_too_large;
        return extraction;
    }
    if (pictures.size() > most_pictures)
        pictures.resize(most_pictures);
    run.look_for_filename_among_open_files();  // the source's files, whichever protocols hold them
    extraction.ending = Ending::picture;
    for (std::size_t i = 0; i < pictures.size(); i++) {
        const Found &picture = pictures[i];
        const std::string name = picture_filename(
            filename, choice.which == Which::all ? i + 1 : 0,
            choice.name_by_content ? image_kind_by_signature(picture.bytes, picture.size) : ImageKind::none);
        extraction.filename_read = name == filename ? run.stored && (run.filename_read || is_the_named_source(uri, run.target))
                                                    : is_read_for_source(uri, name);
        save(extraction, picture.bytes, picture.size, i + 1 == pictures.size());
    }
    return extraction;
}
