// Which demuxer a source's first bytes name beyond doubt, so that the library need not run every
// demuxer's probe over them.
#pragma once

#include <cstddef>

// How many of a source's first bytes the signatures look at.
constexpr std::size_t container_signature_size = 512;

// The name of the demuxer whose own probe gives these first bytes its highest score, where no other
// demuxer's probe can score as high; nullptr where only probing can tell (an ID3 tag first, say).
const char *demuxer_by_signature(const unsigned char *head, std::size_t size);
