// A source over HTTP or HTTPS, read in ranges over one connection that the server keeps alive: the seeks
// that a demuxer or TagLib makes, to tags at the end of a file and back, cost a request on it, or nothing
// where the bytes came with an earlier answer, rather than a connection of their own, as every version of
// the library's own HTTP protocol that we build with makes them.
#pragma once

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

// What open_http_source returns for a URL or an answer that the library's own protocol is for: a proxy,
// credentials, a redirect, a body that is compressed or sent in chunks, a server that asks for
// authentication, an empty file.
constexpr int http_source_declined = FFERRTAG('V', 'H', 'D', 'C');

// Opens uri, an http: or https: URL, its connections made with interrupt and options (those that check
// certificates). 0 and the source in *source, an AVERROR of the connection or of the server's answer, or
// http_source_declined.
int open_http_source(AVIOContext **source, const char *uri, const AVIOInterruptCB &interrupt,
                     const AVDictionary *options);
void close_http_source(AVIOContext **source);
