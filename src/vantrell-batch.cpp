// vantrell-batch: the album art of many sources in one run. Standard input holds pairs, uri NUL filename
// NUL; each pair is what `vantrell uri filename` does, several are read at once, and each pair's lines
// come out together, in input order. Its options choose which pictures each pair writes, and their names.
#include "extractor.h"
#include "platform.h"
#include "supervisor.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char usage[] = "usage: vantrell-batch [--picture=first|front|all] [--name-by-content] < uri NUL filename NUL ...\n";
// What operands have always been answered with, on standard output with status 0.
const char short_usage[] = "usage: vantrell-batch < uri NUL filename NUL ...\n";

const char help[] =
    "Saves the album art of each uri to its filename, for the pairs on standard input.\n"
    "\n"
    "  --picture=first    the first picture that the file stores (the default)\n"
    "  --picture=front    the picture marked as the front cover, else the first\n"
    "  --picture=all      every picture, each to filename with its number before the extension\n"
    "  --name-by-content  each filename's extension as the picture's bytes call for it\n"
    "  --help             this text\n"
    "  --version          the version\n";

bool choose_pictures(const char *which, Choice *choice)
{
    const struct {
        const char *name;
        Which which;
    } choices[] = {{"first", Which::first}, {"front", Which::front}, {"all", Which::all}};
    for (const auto &known : choices) {
        if (std::strcmp(which, known.name) == 0) {
            choice->which = known.which;
            return true;
        }
    }
    std::fprintf(stderr, "vantrell-batch: --picture takes first, front or all, not '%s'\n", which);
    return false;
}

// The options, or false, with a message on standard error, for any that are not. help_text: what --help or
// --version, or an operand, prints instead of a run.
bool read_options(std::vector<std::string> arguments, Choice *choice, const char **help_text)
{
    enum { picture = 'p', name_by_content = 'n', help_option = 'h', version = 'v' };
    const option options[] = {{"picture", required_argument, nullptr, picture},
                              {"name-by-content", no_argument, nullptr, name_by_content},
                              {"help", no_argument, nullptr, help_option},
                              {"version", no_argument, nullptr, version},
                              {nullptr, 0, nullptr, 0}};
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());
    int option;
    while ((option = getopt_long(argc, argv.data(), "", options, nullptr)) != -1) {
        switch (option) {
        case picture:
            if (!choose_pictures(optarg, choice))
                return false;
            break;
        case name_by_content:
            choice->name_by_content = true;
            break;
        case help_option:
            *help_text = help;  // after the usage line
            break;
        case version:
            *help_text = "vantrell-batch " VANTRELL_VERSION "\n";
            break;
        default:
            return false;
        }
    }
    // Pairs come on standard input only: an operand gets the usage line, as it always has.
    if (optind < argc)
        *help_text = short_usage;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
    platform::detach_from_standard_streams();
    platform::keep_process_private();
    platform::reuse_freed_memory();
    platform::binary_standard_input();
    Choice choice;
    const char *help_text = nullptr;
    if (!read_options(arguments, &choice, &help_text)) {
        std::fputs(usage, stderr);
        platform::end_program(2);
    }
    if (help_text) {
        if (help_text == help)
            std::fputs(usage, stdout);
        std::fputs(help_text, stdout);
        platform::end_program();
    }
    start_media_library();
    run_pairs_from_standard_input("vantrell-batch", choice);
    platform::end_program();
}
