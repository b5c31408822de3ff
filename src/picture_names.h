// The names that pictures are written to, from the filename that a pair gives: with --picture=all each
// picture's number stands before the extension, and with --name-by-content the extension is the one that
// the picture's bytes call for.
#pragma once

#include "image_kind.h"

#include <cstddef>
#include <string>

// filename with number (counted from 1; 0 for none) before its extension, and that extension replaced by
// kind's, or added where filename has none; kind none keeps the extension as it is.
std::string picture_filename(const std::string &filename, std::size_t number, ImageKind kind);
