/*
 * Tells an image's kind from its leading signature, and whether the bytes hold that image whole by
 * checking the format's end marker or stated length against the size. whole_image_kind starts from
 * image_kind_by_signature, so any kind it returns also begins with that signature; extension_of
 * turns a kind into a file extension.
 */
#include "image_kind.h"

#include "byte_fields.h"

#include <cstring>

namespace {

bool ends_with(const unsigned char *bytes, std::size_t size, const char *suffix, std::size_t length)
{
    return size >= length && std::memcmp(bytes + size - length, suffix, length) == 0;
}

// Some tag writers pad a JPEG after its end marker: a little padding of zeros is allowed.
bool jpeg_ends(const unsigned char *bytes, std::size_t size)
{
    // Looks for the end marker at up to 64 trailing zeros, and gives up at the first nonzero byte
    // that is not it: for "... FF D9 00 00", paddings 0 and 1 fail on zeros and padding 2 matches.
    for (std::size_t padding = 0; padding <= 64 && padding + 2 <= size; padding++) {
        if (ends_with(bytes, size - padding, "\xff\xd9", 2))
            return true;
        if (bytes[size - padding - 1] != 0)
            return false;
    }
    return false;
}

// A TIFF's first directory lies after its header and within its bytes.
bool tiff_directory_within(std::uint32_t offset, std::size_t size) { return offset >= 8 && offset < size; }

}  // namespace

ImageKind image_kind_by_signature(const unsigned char *bytes, std::size_t size)
{
    if (holds_at(bytes, size, 0, "\xff\xd8\xff", 3))
        return ImageKind::jpeg;
    if (holds_at(bytes, size, 0, "\x89PNG\r\n\x1a\n", 8))
        return ImageKind::png;
    if (holds_at(bytes, size, 0, "GIF87a", 6) || holds_at(bytes, size, 0, "GIF89a", 6))
        return ImageKind::gif;
    if (holds_at(bytes, size, 0, "RIFF", 4) && size >= 15 && std::memcmp(bytes + 8, "WEBPVP8", 7) == 0)
        return ImageKind::webp;
    if (holds_at(bytes, size, 0, "BM", 2) && size >= 26)
        return ImageKind::bmp;
    if (holds_at(bytes, size, 0, "II*\0", 4) || holds_at(bytes, size, 0, "MM\0*", 4))
        return ImageKind::tiff;
    return ImageKind::none;
}

ImageKind whole_image_kind(const unsigned char *bytes, std::size_t size)
{
    const ImageKind kind = image_kind_by_signature(bytes, size);
    switch (kind) {
    case ImageKind::jpeg:
        // The search starts past the 3-byte signature, so the start marker's own FF cannot be read
        // as part of the end marker; size >= 5 leaves at least those two bytes.
        return size >= 5 && jpeg_ends(bytes + 3, size - 3) ? kind : ImageKind::none;
    case ImageKind::png:  // it ends with its IEND chunk: no data, then that name's fixed checksum
        return size >= 8 + 12 && ends_with(bytes, size, "\0\0\0\0IEND\xae\x42\x60\x82", 12) ? kind : ImageKind::none;
    case ImageKind::gif:
        return size > 13 && bytes[size - 1] == 0x3b ? kind : ImageKind::none;
    case ImageKind::webp:
        // RIFF's size counts the bytes after its first 8: a whole 100-byte file states 92.
        return size >= 16 && little_endian(bytes + 4, 4) == size - 8 ? kind : ImageKind::none;
    case ImageKind::bmp:
        // The stated file size must equal size exactly, and the pixel data's offset must lie
        // within it.
        return little_endian(bytes + 2, 4) == size && little_endian(bytes + 10, 4) < size ? kind : ImageKind::none;
    case ImageKind::tiff:
        // 'I' marks little-endian byte order and 'M' big-endian.
        return size >= 8 && tiff_directory_within(bytes[0] == 'I' ? little_endian(bytes + 4, 4) : big_endian(bytes + 4, 4), size)
                   ? kind
                   : ImageKind::none;
    default:
        return ImageKind::none;
    }
}

const char *extension_of(ImageKind kind)
{
    // In the order of ImageKind.
    static const char *const extensions[] = {"", ".jpg", ".png", ".gif", ".webp", ".bmp", ".tiff"};
    return extensions[static_cast<std::size_t>(kind)];
}
