/*
 * Frames the messages between a supervisor and its reader over a platform::Connection: requests go
 * to the reader, and outcomes and pictures come back. Every message opens with a kind byte and two
 * little-endian 64-bit numbers, the pair number and the payload size; outcome and picture messages
 * add an ending byte and a flags byte before the picture bytes. RequestInbox and OutcomeInbox keep
 * bytes not yet parsed in staged_ between calls, so a message split over several receives is
 * parsed once it is whole. In OutcomeInbox, absorb and next share in_picture_ and outcome_: after
 * next reads a header, picture bytes collect until the announced size has arrived.
 */
#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace {

enum Kind : char { request_kind = 'R', outcome_kind = 'O', picture_kind = 'P' };
enum Flags : std::uint8_t { pushed_back_flag = 1, filename_read_flag = 2 };

// Seventeen bytes: the kind at offset 0, the pair number at 1 to 8, the payload size at 9 to 16.
constexpr std::size_t header_size = 1 + 2 * sizeof(std::uint64_t);
constexpr std::size_t outcome_header_size = header_size + 2;  // and the ending and the flags
// What a reader gathers into one send: most outcomes, so that each costs the supervisor one wake-up.
constexpr std::size_t gathered_at_most = 64 * 1024;

// The lowest byte goes first whatever the host's byte order, so 0x0102 becomes 02 01 followed by
// six zero bytes.
void put_number(std::uint64_t value, char *at)
{
    for (std::size_t i = 0; i < sizeof value; i++)
        at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_number(const char *at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof value; i++)
        value |= std::uint64_t(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

std::string header(Kind kind, std::uint64_t number, std::uint64_t size)
{
    std::string bytes(header_size, '\0');
    bytes[0] = kind;
    put_number(number, &bytes[1]);
    put_number(size, &bytes[1 + sizeof number]);
    return bytes;
}

// Zero is never a valid ending or layer, so a zeroed byte is rejected.
bool is_ending(std::uint8_t byte) { return byte >= 1 && byte <= static_cast<std::uint8_t>(Ending::unconfined); }

bool is_layer(std::uint8_t byte) { return byte >= 1 && byte <= static_cast<std::uint8_t>(platform::Unconfined::seccomp); }

// The low two bits hold Which and bit 2 holds name_by_content; a which of 2 with name_by_content
// set gives the byte 6.
enum ChoiceBits : std::uint8_t { which_bits = 3, name_by_content_bit = 4 };

char choice_byte(Choice choice)
{
    return static_cast<char>(static_cast<std::uint8_t>(choice.which) | (choice.name_by_content ? name_by_content_bit : 0));
}

// Rejects a byte with any bit outside the mask, or a which above Which::all.
bool read_choice(char byte, Choice *choice)
{
    const auto bits = static_cast<std::uint8_t>(byte);
    if ((bits & ~(which_bits | name_by_content_bit)) || (bits & which_bits) > static_cast<std::uint8_t>(Which::all))
        return false;
    choice->which = static_cast<Which>(bits & which_bits);
    choice->name_by_content = bits & name_by_content_bit;
    return true;
}

std::uint8_t flags_of(const Extraction &extraction)
{
    return (extraction.pushed_back ? pushed_back_flag : 0) | (extraction.filename_read ? filename_read_flag : 0);
}

std::string outcome_header(std::uint64_t number, Ending ending, std::uint8_t flags, std::size_t size,
                           Kind kind = outcome_kind)
{
    std::string message = header(kind, number, size);
    message += static_cast<char>(ending);
    message += static_cast<char>(flags);
    return message;
}

}  // namespace

bool send_request(platform::Connection &reader, const PairRequest &request)
{
    // The size covers the uri, its NUL, the filename, its NUL and the choice byte: uri "a" and
    // filename "b.png" give 1+1+5+2 = 9.
    std::string message = header(request_kind, request.number, request.uri.size() + 1 + request.filename.size() + 2);
    message += request.uri;
    message += '\0';
    message += request.filename;
    message += '\0';
    message += choice_byte(request.choice);
    return reader.send(message.data(), message.size());
}

namespace {

// A picture of up to 64 KiB rides in the same send as its header, so the supervisor wakes once; a
// larger one goes as a second send and is not copied into the message.
bool send_with_picture(platform::Connection &supervisor, std::string message, const unsigned char *picture,
                       std::size_t size)
{
    if (size <= gathered_at_most) {
        message.append(reinterpret_cast<const char *>(picture), size);
        return supervisor.send(message.data(), message.size());
    }
    return supervisor.send(message.data(), message.size()) && supervisor.send(picture, size);
}

}  // namespace

bool send_outcome(platform::Connection &supervisor, std::uint64_t number, const Extraction &extraction,
                  const unsigned char *picture, std::size_t size)
{
    return send_with_picture(supervisor, outcome_header(number, extraction.ending, flags_of(extraction), size), picture,
                             size);
}

bool send_picture(platform::Connection &supervisor, std::uint64_t number, const Extraction &extraction,
                  const unsigned char *picture, std::size_t size)
{
    // The picture kind carries Ending::picture, which lets next tell an extra picture apart from
    // the pair's final outcome.
    return send_with_picture(supervisor,
                             outcome_header(number, Ending::picture, flags_of(extraction), size, picture_kind), picture,
                             size);
}

bool send_unconfined(platform::Connection &supervisor, std::uint64_t number, platform::Unconfined layer)
{
    // The flags byte carries the layer, and the size is zero, so no picture follows.
    const std::string message = outcome_header(number, Ending::unconfined, static_cast<std::uint8_t>(layer), 0);
    return supervisor.send(message.data(), message.size());
}

// Returns false on a wrong kind, a malformed payload, or an ended or failed connection; bytes of a
// following request that came in the same receive stay in staged_ for the next call.
bool RequestInbox::next(platform::Connection &supervisor, PairRequest *request)
{
    for (;;) {
        if (staged_.size() >= header_size) {
            const std::uint64_t size = get_number(&staged_[1 + sizeof(std::uint64_t)]);
            if (staged_[0] != request_kind)
                return false;
            if (staged_.size() - header_size >= size) {
                const std::size_t end = header_size + static_cast<std::size_t>(size);
                const std::size_t split = staged_.find('\0', header_size);
                // The uri's NUL must come early enough to leave room for the filename's NUL and
                // the choice byte. With size 9 the message ends at 26; uri "a" puts split at 18,
                // 21 <= 26 passes, and the filename is the 5 bytes from 19.
                if (split == std::string::npos || split + 3 > end || staged_[end - 2] != '\0' ||
                    !read_choice(staged_[end - 1], &request->choice))
                    return false;
                request->number = get_number(&staged_[1]);
                request->uri = staged_.substr(header_size, split - header_size);
                request->filename = staged_.substr(split + 1, end - 2 - split - 1);
                staged_.erase(0, header_size + static_cast<std::size_t>(size));
                return true;
            }
        }
        char buffer[16 * 1024];
        const long received = supervisor.receive(buffer, sizeof buffer, true);
        if (received <= 0)
            return false;
        staged_.append(buffer, static_cast<std::size_t>(received));
    }
}

// Does not wait: returns the byte count, 0 once the reader's writing end has closed, or -1 while
// nothing has come.
long OutcomeInbox::receive(platform::Connection &reader)
{
    char buffer[16 * 1024];  // most outcomes whole, in few pages of stack
    const long received = reader.receive(buffer, sizeof buffer, false);
    if (received > 0)
        absorb(buffer, static_cast<std::size_t>(received));
    return received;
}

void OutcomeInbox::absorb(const char *bytes, std::size_t size)
{
    // The picture is filled directly only while nothing is staged; otherwise staged bytes come
    // first and the order would break. What lies past the announced size begins the next message
    // and is staged.
    if (in_picture_ && staged_.empty()) {  // straight into the picture, which has its room already
        const std::size_t used =
            std::min(size, static_cast<std::size_t>(picture_size_) - outcome_.picture.size());
        outcome_.picture.append(bytes, used);
        bytes += used;
        size -= used;
    }
    staged_.append(bytes, size);
}

// The header checks run again on each call until the whole header has come; pictures_ is only
// counted once that has happened.
OutcomeInbox::Result OutcomeInbox::next(std::uint64_t expected, bool many, PairOutcome *outcome, std::string *why)
{
    if (!in_picture_) {
        if (staged_.size() < header_size)
            return Result::waiting;
        const std::uint64_t number = get_number(&staged_[1]), size = get_number(&staged_[1 + sizeof number]);
        only_a_picture_ = staged_[0] == picture_kind;
        if (staged_[0] != outcome_kind && !only_a_picture_) {
            *why = "sent a message that no reader sends";
            return Result::fault;
        }
        if (number != expected) {
            // A number below the expected one is a repeat, a higher one a skip ahead;
            // answered_again_ records which.
            answered_again_ = number < expected;
            *why = "answered pair " + std::to_string(number) +
                   (answered_again_ ? " a second time" : " while it was reading pair " + std::to_string(expected));
            return Result::fault;
        }
        // Checked before reserve, so an announced size never allocates more than largest_picture.
        if (size > largest_picture) {
            *why = "announced a picture of " + std::to_string(size) + " bytes";
            return Result::fault;
        }
        if (staged_.size() < outcome_header_size)
            return Result::waiting;
        const auto ending = static_cast<std::uint8_t>(staged_[header_size]);
        const auto flags = static_cast<std::uint8_t>(staged_[header_size + 1]);
        const bool unconfined = ending == static_cast<std::uint8_t>(Ending::unconfined);
        // The ending must be in range; an unconfined outcome's flags must be a layer, any other's
        // only the two known bits; a picture ending and a nonzero size go together; and a picture
        // message must carry the picture ending.
        if (!is_ending(ending) || (unconfined ? !is_layer(flags) : (flags & ~(pushed_back_flag | filename_read_flag))) ||
            (ending == static_cast<std::uint8_t>(Ending::picture)) != (size > 0) ||
            (only_a_picture_ && ending != static_cast<std::uint8_t>(Ending::picture))) {
            *why = "sent an outcome that no reader gives";
            return Result::fault;
        }
        // pictures_ counts picture messages for one pair and starts over when the pair number
        // changes; without many, any picture message is a fault.
        if (pictures_of_ != number) {
            pictures_of_ = number;
            pictures_ = 0;
        }
        if (only_a_picture_ && (!many || ++pictures_ >= most_pictures)) {
            *why = many ? "sent more than " + std::to_string(most_pictures) + " pictures of one source"
                        : "sent more than one picture where one was asked for";
            return Result::fault;
        }
        outcome_ = PairOutcome();
        outcome_.number = number;
        outcome_.extraction.ending = static_cast<Ending>(ending);
        if (unconfined) {
            outcome_.unconfined = static_cast<platform::Unconfined>(flags);
        } else {
            outcome_.extraction.pushed_back = flags & pushed_back_flag;
            outcome_.extraction.filename_read = flags & filename_read_flag;
        }
        outcome_.picture.reserve(static_cast<std::size_t>(size));  // checked above; pages come as bytes do
        picture_size_ = size;
        in_picture_ = true;
        // Picture bytes already staged behind the header move into the picture, up to its size;
        // the rest stays staged.
        const std::size_t part = std::min(staged_.size() - outcome_header_size, static_cast<std::size_t>(size));
        outcome_.picture.append(staged_, outcome_header_size, part);
        staged_.erase(0, outcome_header_size + part);
    }
    // in_picture_ stays set across calls until absorb has brought the rest of the picture.
    if (outcome_.picture.size() < picture_size_)
        return Result::waiting;
    in_picture_ = false;
    *outcome = std::move(outcome_);
    outcome_ = PairOutcome();
    return only_a_picture_ ? Result::picture : Result::outcome;
}
