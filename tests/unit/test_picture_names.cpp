// The names that pictures go to: numbered for --picture=all, and with the extension that their bytes call
// for under --name-by-content.
#include "unit.h"

#include "image_kind.h"
#include "picture_names.h"

#include <string>

// Each row gives a source filename, a picture number and a detected kind, with the name
// picture_filename should make.
UNIT_TEST(pictures_named_by_number_and_content)
{
    struct Row {
        std::string filename;
        std::size_t number;
        ImageKind kind;
        std::string name;
    };
    // Number 0 adds no number, and n adds ".n" before the extension of the last path component.
    // Only the last dot counts: "cover.tar.gz" becomes "cover.tar.1.gif". A kind replaces the
    // extension with its own (jpeg gives "jpg"), while none keeps the original. Dots in a
    // directory name or at the start of a name are not extensions, and a trailing dot stays as
    // "cover.1.".
    const Row rows[] = {
        {"cover.jpg", 0, ImageKind::none, "cover.jpg"},
        {"cover.jpg", 1, ImageKind::none, "cover.1.jpg"},
        {"cover.jpg", 12, ImageKind::none, "cover.12.jpg"},
        {"cover", 2, ImageKind::none, "cover.2"},
        {"cover.jpg", 0, ImageKind::png, "cover.png"},
        {"cover.jpg", 0, ImageKind::jpeg, "cover.jpg"},
        {"cover", 0, ImageKind::webp, "cover.webp"},
        {"cover.JPG", 3, ImageKind::tiff, "cover.3.tiff"},
        {"art/cover.tar.gz", 1, ImageKind::gif, "art/cover.tar.1.gif"},
        {"album.d/cover", 1, ImageKind::bmp, "album.d/cover.1.bmp"},
        {"album.d/cover", 0, ImageKind::none, "album.d/cover"},
        {".cover", 1, ImageKind::png, ".cover.1.png"},
        {"art/.cover", 0, ImageKind::jpeg, "art/.cover.jpg"},
        {"cover.", 1, ImageKind::none, "cover.1."},
    };
    // The message repeats the call, so a failure shows the name actually produced.
    for (const Row &row : rows)
        CHECK(picture_filename(row.filename, row.number, row.kind) == row.name,
              row.filename + " " + std::to_string(row.number) + " gives " + picture_filename(row.filename, row.number, row.kind));
}

UNIT_TEST(images_named_by_their_first_bytes)
{
    struct Row {
        std::string bytes;
        ImageKind kind;
    };
    // The literal constructor stops at the first NUL, so rows holding zero bytes are built with
    // explicit lengths. "BM" alone gives none while "BM" plus 24 zero bytes gives bmp, so that
    // kind needs more than its two leading bytes. A RIFF container is webp only with the WEBP tag,
    // and the JPEG row shows that bytes after the signature do not matter.
    const Row rows[] = {
        {"\xff\xd8\xff\xe0 cut off", ImageKind::jpeg},
        {std::string("\x89PNG\r\n\x1a\n", 8), ImageKind::png},
        {"GIF87a", ImageKind::gif},
        {std::string("RIFF\0\0\0\0WEBPVP8L", 16), ImageKind::webp},
        {std::string("RIFF\0\0\0\0WAVEfmt ", 16), ImageKind::none},
        {std::string("BM", 2) + std::string(24, '\0'), ImageKind::bmp},
        {"BM", ImageKind::none},
        {std::string("MM\0*", 4), ImageKind::tiff},
        {"<html>", ImageKind::none},
    };
    // The function takes unsigned bytes and a length, so the string's data is cast, and its size
    // bounds the read.
    for (const Row &row : rows)
        CHECK(image_kind_by_signature(reinterpret_cast<const unsigned char *>(row.bytes.data()), row.bytes.size()) == row.kind,
              row.bytes);
}
