#include "container_kind.h"

#include "byte_fields.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// Its stream information first, of the size and with the block sizes and rate that the probe checks.
bool is_flac(const unsigned char *head, std::size_t size)
{
    if (size < 21 || !holds_at(head, size, 0, "fLaC", 4))
        return false;
    const std::uint32_t min_block = big_endian(head + 8, 2), max_block = big_endian(head + 10, 2),
                        rate = big_endian(head + 18, 3) >> 4;
    return (head[4] & 0x7f) == 0 && big_endian(head + 5, 3) == 34 && min_block >= 16 && max_block >= min_block &&
           rate != 0 && rate <= 655350;
}

bool is_ogg(const unsigned char *head, std::size_t size)
{
    return holds_at(head, size, 0, "OggS\0", 5) && size > 5 && head[5] <= 7;
}

bool is_asf(const unsigned char *head, std::size_t size)
{
    return holds_at(head, size, 0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16);
}

bool is_aiff(const unsigned char *head, std::size_t size)
{
    return holds_at(head, size, 0, "FORM", 4) && (holds_at(head, size, 8, "AIFF", 4) || holds_at(head, size, 8, "AIFC", 4));
}

// An EBML header that names a Matroska or WebM document within it, as the probe looks for.
bool is_matroska(const unsigned char *head, std::size_t size)
{
    if (size < 5 || big_endian(head, 4) != 0x1A45DFA3)
        return false;
    std::size_t length = 1;
    unsigned marker = 0x80;
    for (; length <= 8 && !(head[4] & marker); length++)
        marker >>= 1;
    if (length > 8 || size < 4 + length)
        return false;
    std::uint64_t total = head[4] & (marker - 1);
    for (std::size_t n = 1; n < length; n++)
        total = total << 8 | head[4 + n];
    if (total + 1 == std::uint64_t(1) << (7 * length))
        total = size - 4 - length;  // of unknown length: what there is
    else if (size - 4 - length < total)
        return false;
    for (const char *type : {"matroska", "webm"}) {
        const std::size_t type_length = std::strlen(type);
        for (std::size_t n = 4 + length; n + type_length <= 4 + length + total; n++) {
            if (std::memcmp(head + n, type, type_length) == 0)
                return true;
        }
    }
    return false;
}

bool is_wavpack(const unsigned char *head, std::size_t size)
{
    if (size <= 32 || !holds_at(head, size, 0, "wvpk", 4))
        return false;
    const std::uint32_t block = little_endian(head + 4, 4), version = little_endian(head + 8, 2);
    return block >= 24 && block <= (1u << 20) && version >= 0x402 && version <= 0x410;
}

// A WAV header also begins the recordings of some voice recorders (ACT), whose own demuxer tells them by a
// byte at 256: such a file is left to the probe.
bool is_wav(const unsigned char *head, std::size_t size)
{
    if (size <= 32 || !holds_at(head, size, 8, "WAVE", 4))
        return false;
    if (holds_at(head, size, 0, "RIFF", 4) || holds_at(head, size, 0, "RIFX", 4))
        return !(little_endian(head + 16, 4) == 16 && size > 256 && head[256] == 0x84);
    return (holds_at(head, size, 0, "RF64", 4) || holds_at(head, size, 0, "BW64", 4)) &&
           holds_at(head, size, 12, "ds64", 4);
}

// An ISO media file that says first that it is audio or video: files of still pictures (JPEG 2000, JPEG
// XL) begin the same way and go to other demuxers.
bool is_mp4(const unsigned char *head, std::size_t size)
{
    static const char *const brands[] = {"M4A ", "M4B ", "M4P ", "M4V ", "mp41", "mp42", "isom", "iso2",
                                         "iso4", "iso5", "iso6", "dash", "avc1", "3gp4", "3gp5", "3gp6",
                                         "3g2a", "qt  ", "f4a ", "f4v "};
    if (size < 16 || big_endian(head, 4) < 16 || !holds_at(head, size, 4, "ftyp", 4))
        return false;
    for (const char *brand : brands) {
        if (holds_at(head, size, 8, brand, 4))
            return true;
    }
    return false;
}

}  // namespace

const char *demuxer_by_signature(const unsigned char *head, std::size_t size)
{
    static const struct {
        bool (*matches)(const unsigned char *, std::size_t);
        const char *demuxer;
    } containers[] = {{is_flac, "flac"},         {is_ogg, "ogg"},   {is_asf, "asf"},  {is_aiff, "aiff"},
                      {is_matroska, "matroska"}, {is_wavpack, "wv"}, {is_wav, "wav"}, {is_mp4, "mov"}};
    for (const auto &container : containers) {
        if (container.matches(head, size))
            return container.demuxer;
    }
    return nullptr;
}

std::size_t id3v2_tag_length(const unsigned char *head, std::size_t size)
{
    if (size < 10 || !holds_at(head, size, 0, "ID3", 3) || head[3] == 0xff || head[4] == 0xff ||
        ((head[6] | head[7] | head[8] | head[9]) & 0x80))
        return 0;
    const std::size_t length = (head[6] & 0x7fu) << 21 | (head[7] & 0x7fu) << 14 | (head[8] & 0x7fu) << 7 | (head[9] & 0x7fu);
    return 10 + length + ((head[5] & 0x10) ? 10 : 0);  // the header, and a footer where the flags say so
}

namespace {

// The length of the MPEG audio frame that a header begins, as the library reckons it; 0 where it is no
// header or states no length (free format).
std::size_t mpeg_audio_frame_length(std::uint32_t header)
{
    static const unsigned bit_rates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const unsigned rates[3] = {44100, 48000, 32000};
    if ((header & 0xffe00000) != 0xffe00000 || (header & (3u << 19)) == 1u << 19 || (header & (3u << 17)) == 0 ||
        (header & (15u << 12)) == 15u << 12 || (header & (3u << 10)) == 3u << 10)
        return 0;
    const bool mpeg1 = header & (1u << 20) && header & (1u << 19), mpeg25 = !(header & (1u << 20));
    const unsigned low_rate = mpeg1 ? 0 : 1, layer = 4 - ((header >> 17) & 3), padding = (header >> 9) & 1;
    const unsigned rate = rates[(header >> 10) & 3] >> (low_rate + (mpeg25 ? 1 : 0));
    const unsigned bit_rate = bit_rates[low_rate][layer - 1][(header >> 12) & 15];
    if (bit_rate == 0)
        return 0;
    if (layer == 1)
        return (bit_rate * 12000 / rate + padding) * 4;
    return bit_rate * 144000 / (layer == 2 ? rate : rate << low_rate) + padding;
}

// Seven whole frames in a row from the first byte that is not zero, none of which holds its own header's
// pattern more than twice, as the probe counts them.
bool is_mpeg_audio(const unsigned char *bytes, std::size_t size)
{
    constexpr std::uint32_t pattern = 0xFFFE0CCF;
    std::size_t at = 0;
    while (at < size && bytes[at] == 0)
        at++;
    for (int frames = 0; frames < 7; frames++) {
        if (at + 4 > size)
            return false;
        const std::uint32_t header = big_endian(bytes + at, 4);
        const std::size_t length = mpeg_audio_frame_length(header);
        if (length == 0 || at + length + 4 > size)
            return false;
        int repeats = 0;
        for (std::size_t next = at + 4; next < at + length; next++)
            repeats += (big_endian(bytes + next, 4) & pattern) == (header & pattern);
        if (repeats > 2)
            return false;
        at += length;
    }
    return true;
}

}  // namespace

const char *demuxer_after_tag(const unsigned char *bytes, std::size_t size)
{
    if (const char *demuxer = demuxer_by_signature(bytes, size))
        return demuxer;
    return is_mpeg_audio(bytes, size) ? "mp3" : nullptr;
}
