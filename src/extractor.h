// The extractor: the first attached picture of a media source, handed over byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Starts the library's network layer and, where the library needs it, registers its formats.
void start_media_library();
// What the library sets up on first use in a process (each format's probe and what it builds for it, the
// symbols that the dynamic linker binds as they are first called), done on bytes that are no source's.
void warm_up_media_library();

// How reading a source ended; the supervisor turns it into the pair's lines.
enum class Ending : std::uint8_t {
    no_picture = 1,         // the source opened and holds no picture
    open_failed = 2,        // the source could not be opened, or is not media that the library knows
    header_failed = 3,      // the source broke off inside its header, or inside its picture
    picture = 4,            // the picture went to the sink
    picture_too_large = 5,  // the source holds a picture larger than any that is written
    unconfined = 6,         // not read: the reader could not be confined
};

// Which of a source's pictures are wanted, and what they are to be called.
enum class Which : std::uint8_t {
    first = 0,  // the first that the file stores
    front = 1,  // the first marked as the front cover, else the first
    all = 2,    // every one, in the file's order
};
struct Choice {
    Which which = Which::first;
    bool name_by_content = false;  // each file's extension is the one that the picture's bytes call for
};

// Pictures of one source at most, with Which::all: no file holds so many covers, and it bounds the files
// that a hostile one makes.
constexpr std::size_t most_pictures = 64;

// Pictures larger than this are not written: no cover comes near it, and it bounds what a reader may send.
constexpr std::size_t largest_picture = std::size_t(64) << 20;

struct Extraction {
    Ending ending = Ending::no_picture;
    // A server that refused the source or asked for fewer requests (429, a 5xx answer, a connection refused
    // or reset): a sign to read fewer sources at once.
    bool pushed_back = false;
    // filename is a file that the library read for the source, whichever protocol or demuxer opened it.
    bool filename_read = false;
};

// Receives each picture chosen of a source, while the source that holds it is still open, with how the
// reading ended and whether the picture's own file (picture_names.h) is one that was read for the source;
// last: no picture follows.
using PictureSink =
    std::function<void(const Extraction &extraction, const unsigned char *picture, std::size_t size, bool last)>;

// Opens uri and finds the pictures that choice asks for, which go to save while the source is still open.
Extraction retrieve_album_art(const char *uri, const char *filename, Choice choice, const PictureSink &save);
