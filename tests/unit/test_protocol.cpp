// What the supervisor takes from a reader: the outcome of the pair it reads, once, in an honest form, and
// nothing else, whatever comes and however it is cut.
#include "unit.h"

#include "protocol.h"

#include <cstdint>
#include <string>

namespace {

// Writes value as 8 bytes, least significant first, whatever the host's byte order; 1 becomes 0x01
// followed by seven zero bytes.
std::string number(std::uint64_t value)
{
    std::string bytes;
    for (int i = 0; i < 8; i++)
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

// An outcome as the wire carries it, written here by hand rather than by the code under test.
std::string outcome(std::uint64_t pair, std::uint8_t ending, std::uint8_t flags, const std::string &picture,
                    char kind = 'O', std::uint64_t size = UINT64_MAX)
{
    // The layout is a kind byte, an 8-byte pair number, an 8-byte size, an ending byte, a flags
    // byte, then the picture: a 19-byte head. UINT64_MAX means "use picture.size()", so other
    // sizes can announce bytes that never follow.
    return std::string(1, kind) + number(pair) + number(size == UINT64_MAX ? picture.size() : size) +
           static_cast<char>(ending) + static_cast<char>(flags) + picture;
}

// These are wire values written by hand; rows pair them with the Ending each should decode to.
const std::uint8_t no_picture = 1, header_failed = 3, picture = 4, unconfined = 6;

// expected is the pair number the caller waits for. ending and picture are checked only when a
// row's result is outcome or picture.
struct Row {
    const char *name;
    std::string bytes;
    std::uint64_t expected;
    OutcomeInbox::Result result;
    Ending ending;
    std::string picture;
    bool many = false;  // the pair asks for all its pictures
};

}  // namespace

UNIT_TEST(outcomes_honest_and_otherwise)
{
    const std::string jpeg = "\xff\xd8\xff" + std::string(5000, 'j');
    // A 10-byte prefix is short of the 19-byte head, and 900 bytes are short of the 5003-byte
    // picture, so both wait. The oversized rows cut at 17 bytes, before the ending, so the
    // announced size alone must raise the fault. A pair number other than expected is a fault
    // whether higher or lower. unconfined is accepted with flags 3 but not 0. 'P' is accepted only
    // when many is set, for the expected pair, with a picture ending.
    const Row rows[] = {
        {"a picture", outcome(1, picture, 0, jpeg), 1, OutcomeInbox::Result::outcome, Ending::picture, jpeg},
        {"no picture", outcome(3, no_picture, 0, ""), 3, OutcomeInbox::Result::outcome, Ending::no_picture, ""},
        {"a header that broke off, its server pushing back", outcome(2, header_failed, 1, ""), 2,
         OutcomeInbox::Result::outcome, Ending::header_failed, ""},
        {"half a header", outcome(1, picture, 0, jpeg).substr(0, 10), 1, OutcomeInbox::Result::waiting,
         Ending::no_picture, ""},
        {"a picture not yet whole", outcome(1, picture, 0, jpeg).substr(0, 900), 1, OutcomeInbox::Result::waiting,
         Ending::no_picture, ""},
        {"another pair's outcome", outcome(2, no_picture, 0, ""), 1, OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"an outcome of a pair already answered", outcome(4, picture, 0, jpeg), 5, OutcomeInbox::Result::fault,
         Ending::no_picture, ""},
        {"a kind that no reader sends", outcome(1, no_picture, 0, "", 'L'), 1, OutcomeInbox::Result::fault,
         Ending::no_picture, ""},
        {"a request, as the supervisor sends", outcome(1, no_picture, 0, "", 'R'), 1, OutcomeInbox::Result::fault,
         Ending::no_picture, ""},
        {"a gigabyte announced, none sent", outcome(1, picture, 0, "", 'O', std::uint64_t(1) << 30).substr(0, 17), 1,
         OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"a picture one byte over the largest", outcome(1, picture, 0, "", 'O', largest_picture + 1).substr(0, 17), 1,
         OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"an ending that does not exist", outcome(1, 9, 0, ""), 1, OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"an ending of zero", outcome(1, 0, 0, ""), 1, OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"a flag that does not exist", outcome(1, no_picture, 4, ""), 1, OutcomeInbox::Result::fault,
         Ending::no_picture, ""},
        {"a picture without bytes", outcome(1, picture, 0, ""), 1, OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"bytes without a picture", outcome(1, no_picture, 0, "text"), 1, OutcomeInbox::Result::fault,
         Ending::no_picture, ""},
        {"a reader that could not take Landlock's rules", outcome(1, unconfined, 3, ""), 1,
         OutcomeInbox::Result::outcome, Ending::unconfined, ""},
        {"unconfined in no layer", outcome(1, unconfined, 0, ""), 1, OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"one of all the pictures asked for", outcome(1, picture, 2, jpeg, 'P'), 1, OutcomeInbox::Result::picture,
         Ending::picture, jpeg, true},
        {"one of several pictures where one was asked for", outcome(1, picture, 0, jpeg, 'P'), 1,
         OutcomeInbox::Result::fault, Ending::no_picture, ""},
        {"one of several pictures of another pair", outcome(2, picture, 0, jpeg, 'P'), 1, OutcomeInbox::Result::fault,
         Ending::no_picture, "", true},
        {"one of several pictures, without a picture", outcome(1, no_picture, 0, "", 'P'), 1,
         OutcomeInbox::Result::fault, Ending::no_picture, "", true},
        {"one of several pictures, that ended otherwise", outcome(1, header_failed, 0, jpeg, 'P'), 1,
         OutcomeInbox::Result::fault, Ending::no_picture, "", true},
    };
    for (const Row &row : rows) {
        // Whole, and a byte at a time: the answer is the same, and nothing is taken before the bytes decide.
        for (const bool byte_by_byte : {false, true}) {
            // A fresh inbox each pass keeps the whole and byte-at-a-time runs from sharing
            // leftover bytes.
            OutcomeInbox inbox;
            PairOutcome taken;
            std::string why;
            OutcomeInbox::Result result = OutcomeInbox::Result::waiting;
            if (byte_by_byte) {
                // Feeding stops at the first result other than waiting. In the 17-byte rows, the
                // fault must therefore come by the 17th byte, and later bytes are never given.
                for (std::size_t i = 0; i < row.bytes.size() && result == OutcomeInbox::Result::waiting; i++) {
                    inbox.absorb(&row.bytes[i], 1);
                    // next is called after every byte, so a partial outcome must return waiting
                    // and take nothing.
                    result = inbox.next(row.expected, row.many, &taken, &why);
                }
            } else {
                inbox.absorb(row.bytes.data(), row.bytes.size());
                result = inbox.next(row.expected, row.many, &taken, &why);
            }
            const std::string name = std::string(row.name) + (byte_by_byte ? ", a byte at a time" : "");
            CHECK(result == row.result, name + ": result " + std::to_string(static_cast<int>(result)));
            CHECK(result != OutcomeInbox::Result::fault || !why.empty(), name + ": a fault says why");
            // taken is compared only when something was taken and it is the result the row
            // expects; otherwise its fields are left unchecked.
            if (result != OutcomeInbox::Result::waiting && result != OutcomeInbox::Result::fault && row.result == result) {
                CHECK(taken.number == row.expected, name + ": pair number");
                CHECK(taken.extraction.ending == row.ending, name + ": ending");
                CHECK(taken.picture == row.picture, name + ": picture");
            }
        }
    }
}

UNIT_TEST(outcomes_one_after_another)
{
    OutcomeInbox inbox;
    // Flags 2 on the first outcome are read as filename_read. The lone "O" after them is the kind
    // byte of a third outcome that is not yet complete.
    const std::string bytes = outcome(1, picture, 2, "\x89PNG") + outcome(2, no_picture, 0, "") + "O";
    inbox.absorb(bytes.data(), bytes.size());
    PairOutcome first, second, third;
    std::string why;
    CHECK(inbox.next(1, false, &first, &why) == OutcomeInbox::Result::outcome && first.picture == "\x89PNG" &&
              first.extraction.filename_read,
          "the first outcome, with its flag");
    CHECK(inbox.next(2, false, &second, &why) == OutcomeInbox::Result::outcome, "the second outcome");
    CHECK(inbox.holds_bytes(), "a byte after them is kept, for the caller to judge");
    CHECK(inbox.next(3, false, &third, &why) == OutcomeInbox::Result::waiting, "and is no outcome yet");
    // The bytes after the leftover "O" complete an outcome for pair 2 while 3 is expected.
    // answered_again tells this repeat apart from an outcome for some other pair.
    const std::string again = outcome(2, no_picture, 0, "").substr(1);
    inbox.absorb(again.data(), again.size());
    CHECK(inbox.next(3, false, &third, &why) == OutcomeInbox::Result::fault && inbox.answered_again(),
          "a second outcome for pair 2 is a fault, over pair 2");
}

// most_pictures - 1 'P' messages for pair 1 come first, then its 'O' outcome carrying the last
// picture, then a 'P' for pair 2.
UNIT_TEST(pictures_before_their_outcome)
{
    OutcomeInbox inbox;
    PairOutcome taken;
    std::string why;
    std::string bytes;
    for (std::size_t i = 1; i < most_pictures; i++)
        bytes += outcome(1, picture, 0, "GIF89a" + std::to_string(i), 'P');
    bytes += outcome(1, picture, 0, "GIF89a last") + outcome(2, picture, 0, "GIF89a", 'P');
    inbox.absorb(bytes.data(), bytes.size());
    std::size_t pictures = 0;
    // The loop counts picture results and stops when the 'O' returns outcome, leaving taken with
    // that outcome's picture.
    while (inbox.next(1, true, &taken, &why) == OutcomeInbox::Result::picture)
        pictures++;
    CHECK(pictures == most_pictures - 1 && taken.picture == "GIF89a last", "every picture of a source, then its outcome");
    // Pair 2's picture is accepted, so the count of pictures starts again for each pair.
    CHECK(inbox.next(2, true, &taken, &why) == OutcomeInbox::Result::picture, "the next pair counts its own");
    const std::string again = outcome(1, picture, 0, "GIF89a", 'P');
    inbox.absorb(again.data(), again.size());
    CHECK(inbox.next(2, true, &taken, &why) == OutcomeInbox::Result::fault && inbox.answered_again(),
          "a picture of a pair already answered is a fault, over that pair");

    // most_pictures 'P' messages with no outcome: the last is a fault, so a source may send at
    // most most_pictures - 1 before the outcome that carries its final picture.
    OutcomeInbox flooded;
    std::string flood;
    for (std::size_t i = 0; i < most_pictures; i++)
        flood += outcome(1, picture, 0, "GIF89a", 'P');
    flooded.absorb(flood.data(), flood.size());
    OutcomeInbox::Result result;
    pictures = 0;
    while ((result = flooded.next(1, true, &taken, &why)) == OutcomeInbox::Result::picture)
        pictures++;
    CHECK(result == OutcomeInbox::Result::fault && pictures == most_pictures - 1,
          "more pictures than a source may give are a fault");
}
