// How many sources a run reads at once, chosen as it goes. Far servers want many at once: each pair waits
// a few round trips, and only overlapping them gives throughput. A small or busy server, a local disk (the
// work is processor time) and large pictures (memory) want few. So the number starts low and doubles while
// each doubling clearly raises the pairs done per second and the processors are not full; it falls back to
// the last number that paid, probes again now and then, and is cut when a server pushes back or the
// throughput falls.
//
// Pairs done per second are measured as the number at once over the mean time that a pair takes (Little's
// law), over a sample of the pairs begun in a window: counting the pairs that end within a window would
// weigh the window's ends, and pairs of different containers take different numbers of round trips. The
// sample is each reader's first pair in the window, and a window is judged only once every pair of it has
// ended (or the few left have taken three times as long as the others, and count with the time taken so
// far). Against a server that answers one request at a time in no order, the pairs that end first are the
// quick ones, and a reader whose pairs happen to be quick begins more of them: a sample of those would make
// the server look the quicker the more wait on it. After the number changes, a window opens only once the
// pairs begun before have ended: those begun beside them find a server's queue not yet as long as the new
// number makes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

class Pace {
  public:
    using Clock = std::chrono::steady_clock;

    // Processor seconds used so far, by the whole run and by the supervisor alone.
    struct Usage {
        double run = 0, supervisor = 0;
    };
    // Which pairs count, by when they began, and when their reader began the pair before (the clock's
    // earliest time for its first).
    using Counted = std::function<bool(Clock::time_point began, Clock::time_point after)>;
    // The pairs under way that a window counts, and the longest that one of them has taken so far.
    struct UnderWay {
        unsigned pairs = 0;
        double seconds = 0, longest = 0;
    };

    // start: how many at once to begin with; ceiling: the most ever, for what descriptors allow; usage: what
    // the run has used so far; under_way: those of the pairs being read that count; processors: how many it
    // may run on.
    Pace(unsigned start, unsigned ceiling, std::function<Usage()> usage,
         std::function<UnderWay(const Counted &)> under_way, unsigned processors);

    unsigned at_once() const;
    // How long no pair may begin: a while after a server pushed back.
    Clock::duration holding(Clock::time_point now) const;

    // There were fewer pairs to read than readers: what is measured meanwhile says nothing of the number,
    // and the window starts again.
    void short_of_work(Clock::time_point now);

    // A reader began a pair, after the one it began before.
    void pair_begun(Clock::time_point now, Clock::time_point after);
    // A pair is done, begun when its reader began it, after the one before; pushed_back: its server refused or
    // asked for fewer requests; picture_bytes: the size of the picture that it brought, if any.
    void pair_done(Clock::time_point began, Clock::time_point after, Clock::time_point now, bool pushed_back,
                   std::size_t picture_bytes);

  private:
    struct Window {
        Clock::time_point start, processor_since;
        Usage usage;                   // at processor_since
        unsigned begun = 0;            // pairs of the sample begun
        Clock::time_point sample_end;  // when its last pair began, once it has
        bool sampled = false;
        bool any_pair = false;         // too few readers run for a sample of their first pairs alone
        unsigned done = 0;             // pairs of the sample that have ended
        double pair_seconds = 0;       // that they took, together
        double pair_squares = 0;       // and the sum of their squares
        bool telling = true;
        bool cut = false;      // the number was cut as the window began
        bool opening = false;  // pairs begun at the number before are still under way
    };
    void begin_window(Clock::time_point now);
    bool in_sample(Clock::time_point began, Clock::time_point after) const;
    void judge_window(Clock::time_point now, const UnderWay &stragglers);
    void follow(double rate, double noise, double pair_seconds, double processors_busy, double supervisor_busy);
    unsigned memory_allows() const;
    void settle(unsigned level, double rate);

    const unsigned start_;
    const unsigned ceiling_;
    const std::function<Usage()> usage_;
    const std::function<UnderWay(const Counted &)> under_way_;
    const unsigned processors_;
    unsigned level_;
    bool doubling_ = true;       // growing until a doubling does not pay
    unsigned paid_level_ = 0;    // the last number that paid, and the pairs per second it gave
    double paid_rate_ = 0;
    double paid_noise_ = 0;      // of that measure: the standard error of its mean, as a share of it
    double quickest_pair_seconds_ = 0;  // the shortest mean time of a window's pairs so far
    bool settled_ever_ = false;  // once settled or cut, the number only ever doubles
    bool gained_near_twice_ = false;  // the last doubling measured gave near twice as much
    double typical_pair_seconds_ = 0;
    Clock::time_point cut_until_;  // pairs begun before this that push back were begun before the last cut
    double settled_rate_ = 0;    // of the windows since, smoothed
    unsigned settled_windows_ = 0;
    unsigned probe_wait_;        // windows before a settled number is probed
    double largest_picture_ = 0; // of the pairs lately done, decaying
    Window window_;
};
