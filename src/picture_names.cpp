#include "picture_names.h"

#include "platform.h"

std::string picture_filename(const std::string &filename, std::size_t number, ImageKind kind)
{
    // The extension is what follows the last dot of the last name in the path, unless that dot begins the
    // name, as in ".cover".
    const std::size_t folder_end = filename.find_last_of(platform::path_separators());
    const std::size_t name_start = folder_end == std::string::npos ? 0 : folder_end + 1;
    const std::size_t dot = filename.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > name_start;
    const std::size_t stem_end = has_extension ? dot : filename.size();
    std::string name = filename.substr(0, stem_end);
    if (number > 0)
        name += '.' + std::to_string(number);
    name += kind == ImageKind::none ? filename.substr(stem_end) : std::string(extension_of(kind));
    return name;
}
