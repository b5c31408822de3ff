// Which demuxer a source's first bytes name, where they name one beyond doubt, and where only the library's
// probe can tell.
#include "unit.h"

#include "container_kind.h"

#include <algorithm>
#include <string>

namespace {

// A literal's bytes, its zeros included.
template <std::size_t size> std::string bytes(const char (&literal)[size]) { return std::string(literal, size - 1); }

// Pads head with zero bytes up to size and never shortens it: a 6-byte Ogg head becomes 64 bytes,
// while a head already longer than size comes back whole.
std::string padded(std::string head, std::size_t size = 64)
{
    head.resize(std::max(size, head.size()), '\0');
    return head;
}

// A FLAC stream's start: its stream information of length, with blocks of 4096 samples at rate.
std::string flac(unsigned length = 34, unsigned rate = 44100)
{
    // Seven bytes: the signature and three zeros. length goes into the eighth byte, and the cast
    // keeps only its low eight bits.
    std::string head("fLaC\0\0\0", 7);
    head += static_cast<char>(length);
    head += std::string("\x10\x00\x10\x00\0\0\0\0\0\0", 10);
    // rate is shifted four bits left with 0x2 in the low bits, and its low 24 bits are stored high
    // byte first. 44100 is 0xAC44, which gives 0xAC442 and so the bytes 0x0A, 0xC4 and 0x42, for a
    // head of 7 + 1 + 10 + 3 = 21 bytes. A rate of 0 leaves only the 0x2.
    const unsigned packed = rate << 4 | 0x2;
    head += {static_cast<char>(packed >> 16), static_cast<char>(packed >> 8), static_cast<char>(packed)};
    return padded(head);
}

// A WAV header, and what a voice recorder's ACT file has at byte 256.
std::string wav(const char *riff = "RIFF", char at_256 = 0)
{
    // riff takes four bytes and the rest of the header 24, 28 in all; a row passes RIFX here
    // instead.
    std::string head = std::string(riff) + bytes("\x24\x10\0\0WAVEfmt \x10\0\0\0\1\0\1\0\x40\x1f\0\0");
    head = padded(head, 512);
    // Byte 256 lies in the zero padding, so at_256 changes only that byte, and the default 0
    // leaves the head as padded made it.
    head[256] = at_256;
    return head;
}

// An EBML header of the given length that names a document type.
std::string ebml(const std::string &document, unsigned length)
{
    // The four-byte signature; the byte after it is length with its top bit set, so length stays
    // below 128 for the OR to keep it.
    std::string head("\x1a\x45\xdf\xa3", 4);
    head += static_cast<char>(0x80 | length);
    // One element follows: two fixed bytes, a size byte made the same way, then the name. Its
    // length is 3 plus the name's: 11 for matroska, 7 for webm and 6 for avi, the numbers the rows
    // pass as length.
    head += "\x42\x82" + std::string(1, static_cast<char>(0x80 | document.size())) + document;
    return head;
}

}  // namespace

UNIT_TEST(containers_by_their_first_bytes)
{
    // Sixteen bytes that the ASF row puts before its text and padding.
    const std::string asf("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16);
    // A null demuxer means the first bytes must name none, which leaves the source to the
    // library's probe.
    struct Row {
        std::string head;
        const char *demuxer;
        const char *what;
    };
    // Most accepted forms sit beside a near miss. flac().substr(0, 20) ends one byte short of the
    // 21 that the rate needs. ebml("matroska", 100) claims 100 bytes where it holds 4 + 1 + 11 =
    // 16, unpadded.
    const Row rows[] = {
        {flac(), "flac", "FLAC"},
        {flac(33), nullptr, "FLAC whose stream information has the wrong length"},
        {flac(34, 0), nullptr, "FLAC at no rate"},
        {flac().substr(0, 20), nullptr, "FLAC cut short of its rate"},
        {padded(std::string("OggS\0\2", 6)), "ogg", "Ogg"},
        {padded(std::string("OggS\1\2", 6)), nullptr, "Ogg of an unknown version"},
        {padded(asf + "header"), "asf", "ASF (WMA)"},
        {padded(bytes("FORM\0\0\1\0AIFFCOMM")), "aiff", "AIFF"},
        {padded(bytes("FORM\0\0\1\0AIFCCOMM")), "aiff", "AIFF-C"},
        {padded(bytes("FORM\0\0\1\0" "8SVXVHDR")), nullptr, "another IFF form"},
        {padded(ebml("matroska", 11)), "matroska", "Matroska"},
        {padded(ebml("webm", 7)), "matroska", "WebM"},
        {padded(ebml("avi", 6)), nullptr, "EBML of another document type"},
        {ebml("matroska", 100), nullptr, "an EBML header longer than the bytes there are"},
        {padded(std::string("wvpk\0\x10\0\0\x10\x04", 10)), "wv", "WavPack"},
        {padded(std::string("wvpk\0\x10\0\0\x01\x04", 10)), nullptr, "WavPack of an unknown version"},
        {wav(), "wav", "WAV"},
        {wav("RIFX"), "wav", "big-endian WAV"},
        {wav("RIFF", '\x84'), nullptr, "a voice recorder's ACT, which begins as a WAV"},
        {wav().substr(0, 32), nullptr, "a WAV header cut short"},
        {padded("RF64\xff\xff\xff\xffWAVEds64"), "wav", "RF64"},
        {padded("RF64\xff\xff\xff\xffWAVEfmt "), nullptr, "RF64 without its sizes"},
        {padded(std::string("\0\0\0\x1c" "ftypM4A \0\0\0\0", 16)), "mov", "M4A"},
        {padded(std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16)), "mov", "MP4"},
        {padded(std::string("\0\0\0\x14" "ftypjp2 \0\0\0\0", 16)), nullptr, "JPEG 2000, an ISO file of a picture"},
        {padded(std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16)), nullptr, "an ISO file of another brand"},
        {padded(std::string("\0\0\0\x04" "ftypM4A \0\0\0\0", 16)), nullptr, "a box too short to be one"},
        {padded(std::string("ID3\4\0\0\0\0\x10\0fLaC", 14)), nullptr, "an ID3 tag first"},
        {padded(std::string("\xff\xfb\x90\x64", 4)), nullptr, "MPEG audio, which only probing tells"},
        {"", nullptr, "nothing"},
    };
    for (const Row &row : rows) {
        const char *found = demuxer_by_signature(reinterpret_cast<const unsigned char *>(row.head.data()), row.head.size());
        // Equal pointers pass, two nulls among them. Otherwise both must be non-null with the same
        // text, since the returned name need not be the row's literal.
        CHECK(found == row.demuxer || (found && row.demuxer && std::string(found) == row.demuxer),
              std::string(row.what) + ": " + (found ? found : "none"));
    }
}

UNIT_TEST(tags_are_skipped_as_the_probe_skips_them)
{
    struct Row {
        std::string head;
        std::size_t length;
        const char *what;
    };
    // The size bytes 2 and 1 take seven bits each, 2 × 128 + 1 = 257, to which the header adds 10,
    // and 0x10 in the sixth byte a further 10. A size byte with its top bit set (0x82), a version
    // of 0xff, nine bytes or another signature each give 0.
    const Row rows[] = {
        {bytes("ID3\3\0\0\0\0\2\1"), 10 + 257, "an ID3v2.3 tag"},
        {bytes("ID3\4\0\x10\0\0\2\1"), 10 + 257 + 10, "an ID3v2.4 tag with a footer"},
        {bytes("ID3\4\0\0\0\0\x82\1"), 0, "a size that is not synchsafe"},
        {bytes("ID3\xff\0\0\0\0\2\1"), 0, "no version"},
        {bytes("ID3\3\0\0\0\0\2"), 0, "a header cut short"},
        {bytes("TAG\3\0\0\0\0\2\1"), 0, "no tag"},
    };
    for (const Row &row : rows)
        CHECK(id3v2_tag_length(reinterpret_cast<const unsigned char *>(row.head.data()), row.head.size()) == row.length,
              row.what);
}

UNIT_TEST(mpeg_audio_after_a_tag)
{
    // MPEG-1 Layer III at 128 kbit/s and 44.1 kHz: frames of 417 bytes.
    const auto frames = [](int count, const char *header = "\xff\xfb\x90\x64", int repeats = 0) {
        // 417 bytes a frame: four of header and 413 zeros.
        std::string frame = std::string(header, 4) + std::string(413, '\0');
        // repeats copies the header into the frame's own body at bytes 8, 16 and 24, one place for
        // each repeat.
        for (int i = 0; i < repeats; i++)
            frame.replace(8 + 8 * static_cast<std::size_t>(i), 4, header, 4);
        std::string all;
        for (int i = 0; i < count; i++)
            all += frame;
        // Four zero bytes close the run, so seven frames take 7 × 417 + 4 = 2923 bytes; the
        // cut-short row keeps 2922, three of those four.
        return all + std::string(4, '\0');
    };
    struct Row {
        std::string after;
        const char *demuxer;
        const char *what;
    };
    // Seven frames are the fewest accepted, and zero padding before them is passed over. The
    // free-format row differs from the first only in the third header byte (0x00), and the row of
    // no layer only in the second (0xf9).
    const Row rows[] = {
        {frames(7), "mp3", "seven frames"},
        {std::string(100, '\0') + frames(7), "mp3", "seven frames after padding"},
        {frames(6), nullptr, "six frames"},
        {frames(7).substr(0, 7 * 417 + 3), nullptr, "seven frames, the last cut short"},
        {frames(7, "\xff\xfb\x90\x64", 2), "mp3", "frames that hold their own header twice"},
        {frames(7, "\xff\xfb\x90\x64", 3), nullptr, "frames that hold their own header three times"},
        {frames(7, "\xff\xfb\x00\x64"), nullptr, "frames of free format, which state no length"},
        {frames(7, "\xff\xf9\x90\x64"), nullptr, "ADTS-like headers of no layer"},
        {flac(), "flac", "FLAC"},
        {"", nullptr, "nothing"},
    };
    for (const Row &row : rows) {
        const char *found = demuxer_after_tag(reinterpret_cast<const unsigned char *>(row.after.data()), row.after.size());
        CHECK(found == row.demuxer || (found && row.demuxer && std::string(found) == row.demuxer),
              std::string(row.what) + ": " + (found ? found : "none"));
    }
}
