// Fields of files read byte by byte, whatever the machine's own byte order: signatures and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether text of length bytes lies at offset within the size bytes there are.
inline bool holds_at(const unsigned char *bytes, std::size_t size, std::size_t offset, const char *text,
                     std::size_t length)
{
    return size >= offset + length && std::memcmp(bytes + offset, text, length) == 0;
}

// A number of count bytes (at most 4), the most significant first or last.
inline std::uint32_t big_endian(const unsigned char *bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = 0; i < count; i++)
        value = value << 8 | bytes[i];
    return value;
}

inline std::uint32_t little_endian(const unsigned char *bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}
