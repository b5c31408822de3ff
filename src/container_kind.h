// Which demuxer a source's first bytes name beyond doubt, so that the library need not run every
// demuxer's probe over them.
#pragma once

#include <cstddef>

// How many of a source's first bytes the signatures look at.
constexpr std::size_t container_signature_size = 512;

// The name of the demuxer whose own probe gives these first bytes its highest score, where no other
// demuxer's probe can score as high; nullptr where only probing can tell (an ID3 tag first, say).
const char *demuxer_by_signature(const unsigned char *head, std::size_t size);

// The length of the ID3v2 tag that the bytes begin with, as the library's probe skips it; 0 for none.
std::size_t id3v2_tag_length(const unsigned char *head, std::size_t size);

// How many bytes after such a tag the signatures look at: seven MPEG audio frames at most bit rates.
constexpr std::size_t after_tag_signature_size = 16384;

// The demuxer that the bytes after such a tag name beyond doubt: one of demuxer_by_signature's, or MPEG
// audio, which the probe scores above the rest where seven whole frames follow each other from the start.
// Only for sources that come without a media type, which the probe would also weigh.
const char *demuxer_after_tag(const unsigned char *bytes, std::size_t size);
