/*
 * Refuses a write when the reader found filename among its files or when filename identifies a
 * file that the source reads, writes a lone pair's picture or a regular file at once, and
 * otherwise starts a thread per write. That thread records its result under lock_ and sends a byte
 * on wake_, and collect later joins it and calls done. The destructor joins every thread still
 * under way, so no thread outlives the writer.
 */
#include "file_writer.h"

#include "platform.h"
#include "source_files.h"

namespace {

// Whether writing filename would destroy a file that uri's source reads; a device such as /dev/null holds
// no stored bytes, however many readers it has.
bool is_a_file_of_the_source(const std::string &uri, const std::string &filename)
{
    platform::FileIdentity target;
    return platform::identify_path(filename.c_str(), &target) && !target.character_device && source_reads(uri, target);
}

}  // namespace

// When alone, wake_ stays empty: every write then ends inside write itself, so there is nothing to
// wake on.
FileWriter::FileWriter(bool alone) : wake_(alone ? decltype(wake_)() : platform::connected_pair()), alone_(alone) {}

FileWriter::~FileWriter()
{
    for (InPlace &write : under_way_)
        write.thread.join();
}

void FileWriter::write(const std::string &uri, const std::string &filename, std::string picture, bool read_by_reader,
                       Done done)
{
    if (read_by_reader || is_a_file_of_the_source(uri, filename)) {
        done(false);
        return;
    }
    if (alone_ || !platform::is_special_file(filename.c_str())) {
        done(platform::replace_file(filename.c_str(), picture.data(), picture.size()));
        return;
    }
    under_way_.emplace_back();
    InPlace &write = under_way_.back();
    write.done = std::move(done);
    // Capturing &write holds because std::list elements never move when others are added or
    // erased, and collect erases this one only after joining its thread.
    write.thread = platform::start_thread([this, &write, filename, picture = std::move(picture)] {
        const bool written = platform::replace_file(filename.c_str(), picture.data(), picture.size());
        {
            std::lock_guard<std::mutex> hold(lock_);
            write.written = written;
            write.ended = true;
        }
        const char ended = 1;
        if (wake_.second)
            wake_.second->send(&ended, sizeof ended);
    });
}

void FileWriter::collect()
{
    char ends[64];
    // Reads away every byte waiting on the connection, so that it has news again only when a later
    // write ends.
    while (wake_.first && wake_.first->receive(ends, sizeof ends, false) > 0) {
    }
    for (auto write = under_way_.begin(); write != under_way_.end();) {
        bool ended, written;
        {
            std::lock_guard<std::mutex> hold(lock_);
            ended = write->ended;
            written = write->written;
        }
        if (!ended) {
            ++write;
            continue;
        }
        write->thread.join();
        const Done done = std::move(write->done);
        // The entry is erased before done runs, so a done that starts another write only appends
        // to under_way_, which leaves this iterator valid.
        write = under_way_.erase(write);
        done(written);
    }
}
