// The writing of files: a picture goes into filename whole or not at all, and never into a file that the
// pair's source reads, whatever its reader says. A name that is no regular file (a FIFO, a device) is
// written in place by a thread of its own, so that whoever reads it at its own pace holds up only its pair;
// the run's only pair has no other to hold up, and is written at once.
#pragma once

#include "platform.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class FileWriter {
  public:
    using Done = std::function<void(bool written)>;

    // alone: every write is of the run's only pair.
    explicit FileWriter(bool alone);
    ~FileWriter();
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // Writes picture to filename, the picture of uri's source; read_by_reader: the reader found filename
    // among the files it read, which refuses the write as well. done(written) is called now, or from
    // collect once a write in place is over.
    void write(const std::string &uri, const std::string &filename, std::string picture, bool read_by_reader,
               Done done);
    // Calls done for the writes in place that have ended.
    void collect();
    bool writing() const { return !under_way_.empty(); }
    // Has news when a write in place has ended, for the caller to wait on beside its other connections;
    // null where the system gave no connection for it, and the caller looks again now and then.
    platform::Connection *ended() const { return wake_.first.get(); }

  private:
    struct InPlace {
        std::thread thread;
        Done done;
        bool ended = false, written = false;
    };
    // Each thread that writes in place sends a byte when it ends, so that collect is called at once.
    std::pair<std::unique_ptr<platform::Connection>, std::unique_ptr<platform::Connection>> wake_;
    std::mutex lock_;  // over each InPlace's ended and written, which its thread sets
    std::list<InPlace> under_way_;
    const bool alone_;
};
