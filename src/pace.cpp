#include "pace.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A doubling pays when the pairs done per second rise by at least this much; twice as many at once gives
// up to twice as many where pairs wait on a far server, and nothing where a server or the processors are
// already full.
constexpr double clear_gain = 1.5;
// Throughput that falls below this share of what the number gave when it was chosen means a server that
// slows down under the load.
constexpr double fall = 0.5;
// Processors busier than this share gain nothing from more at once; nor does a supervisor busier than
// this share of one processor: it writes every file, and on a local disk it is the first to be full.
constexpr double processors_full = 0.75;
constexpr double supervisor_full = 0.3;
// Only a doubling that gave nearly twice as much is followed by another: the pairs took no longer, so
// nothing queued for a server or the processors. A settled number is probed again, by one doubling, after
// this many windows, and only while pairs take no longer than the quickest that the run has seen: a
// server that makes pairs wait for each other is never probed past what it was seen to bear.
constexpr double near_double = 1.6;
constexpr double no_longer = 1.2;
constexpr unsigned probe_after_windows = 3;
// A probe that did not pay waits twice as long for the next, up to this many windows.
constexpr unsigned longest_probe_wait = 96;
// With processors to spare after two doublings in a row that gave twice as much or all but, two doublings
// at once: a far server is reached in fewer steps.
constexpr double fully_double = 1.9;
constexpr double processors_spare = 0.5;
// A window lasts for as many pairs as run at once, at least this many, and at least this long, so that
// one pair's luck does not decide.
constexpr unsigned fewest_pairs_judged = 8;
// The pairs of a window's sample are waited for, unless they take this many times as long as the others
// and are no more than one in this many: a server that answers in no order keeps many waiting long, and
// to count them with the time taken so far would make it look quick.
constexpr double straggling = 3;
constexpr unsigned most_straggling = 8;
constexpr auto shortest_window = std::chrono::milliseconds(50);
// Pictures in flight: a reader holds one, and its copy travels to the supervisor, so a number at once whose
// largest pictures would take more than this is not run, beyond the number to start with (which large
// pictures have always had, and which going below would only start readers anew as pictures come and go).
constexpr double picture_memory = 256.0 * 1024 * 1024;

}  // namespace

Pace::Pace(unsigned start, unsigned ceiling, std::function<Usage()> usage,
           std::function<UnderWay(const Counted &)> under_way, unsigned processors)
    : start_(std::max(1u, std::min(start, ceiling))), ceiling_(std::max(1u, ceiling)), usage_(std::move(usage)),
      under_way_(std::move(under_way)), processors_(std::max(1u, processors)), level_(start_),
      probe_wait_(probe_after_windows)
{
    doubling_ = level_ < ceiling_;
    begin_window(Clock::now());
    // The first window's pairs wait for readers that are still starting, which on a busy machine made a
    // server that answers one request at a time look as if twice as many gave twice as much: it tells
    // nothing, and the next, at the same number, is the first judged.
    window_.telling = false;
}

unsigned Pace::at_once() const { return std::min(level_, memory_allows()); }

Pace::Clock::duration Pace::holding(Clock::time_point now) const
{
    return cut_until_ > now ? cut_until_ - now : Clock::duration::zero();
}

unsigned Pace::memory_allows() const
{
    if (largest_picture_ <= 0)
        return ceiling_;
    return std::max(start_, static_cast<unsigned>(std::min<double>(ceiling_, picture_memory / (2 * largest_picture_))));
}

void Pace::begin_window(Clock::time_point now)
{
    window_ = Window();
    window_.start = window_.processor_since = now;
    window_.usage = usage_();
}

void Pace::short_of_work(Clock::time_point now)
{
    window_.start = now;
    window_.begun = window_.done = 0;
    window_.sampled = window_.any_pair = false;
    window_.pair_seconds = window_.pair_squares = 0;
}

// Each reader's first pair in the window, or where too few readers run for a sample of those, any pair.
bool Pace::in_sample(Clock::time_point began, Clock::time_point after) const
{
    return !window_.opening && began >= window_.start && (!window_.sampled || began <= window_.sample_end) &&
           (after < window_.start || window_.any_pair);
}

void Pace::pair_begun(Clock::time_point now, Clock::time_point after)
{
    if (window_.opening) {
        // New readers' first pairs wait for them to start, meanwhile the others find a server less busy.
        const Clock::time_point change = window_.start;
        const auto before_the_number = [change](Clock::time_point began, Clock::time_point previous) {
            return began < change || previous == Clock::time_point::min();
        };
        if (under_way_(before_the_number).pairs > 0)
            return;
        window_.opening = false;
        window_.start = now;
    }
    if (window_.sampled)
        return;
    // A reader that begins its second pair before every reader has begun one ends the sample, once it is
    // large enough to judge.
    if (!in_sample(now, after)) {
        if (window_.begun < fewest_pairs_judged) {
            window_.any_pair = true;
        } else {
            window_.sampled = true;
            window_.sample_end = now;
            return;
        }
    }
    if (++window_.begun < std::max(fewest_pairs_judged, at_once()))
        return;
    window_.sampled = true;
    window_.sample_end = now;
}

void Pace::pair_done(Clock::time_point began, Clock::time_point after, Clock::time_point now, bool pushed_back,
                     std::size_t picture_bytes)
{
    largest_picture_ = std::max(static_cast<double>(picture_bytes), largest_picture_ * 63 / 64);
    level_ = std::min(level_, memory_allows());
    if (pushed_back && began >= cut_until_) {
        // As TCP halves once a round trip: pairs begun before a cut, or so soon after it that the server
        // still had those, may well push back too; only those begun later tell that it was not enough.
        settle(std::max(1u, level_ / 2), 0);
        // Meanwhile no pair begins: a refusal comes at once, and a reader that took pair after pair while the
        // server still had those begun before would see each refused.
        const double drain_seconds = std::min(typical_pair_seconds_ > 0 ? typical_pair_seconds_ : 0.2, 1.0);
        cut_until_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drain_seconds));
        begin_window(now);
        window_.cut = true;
        window_.telling = false;
    }
    // A refusal is quick and brings nothing: it says only that the server has too much.
    if (pushed_back)
        return;
    const double seconds = std::chrono::duration<double>(now - began).count();
    typical_pair_seconds_ = typical_pair_seconds_ > 0 ? (7 * typical_pair_seconds_ + seconds) / 8 : seconds;
    if (in_sample(began, after)) {
        window_.done++;
        window_.pair_seconds += seconds;
        window_.pair_squares += seconds * seconds;
    }
    if (!window_.sampled || window_.done == 0 || now - window_.start < shortest_window)
        return;
    const UnderWay stragglers = under_way_(
        [this](Clock::time_point other, Clock::time_point previous) { return in_sample(other, previous); });
    if (stragglers.pairs == 0 || (stragglers.pairs * most_straggling <= window_.done + stragglers.pairs &&
                                  stragglers.longest > straggling * window_.pair_seconds / window_.done))
        judge_window(now, stragglers);
}

void Pace::judge_window(Clock::time_point now, const UnderWay &stragglers)
{
    const double seconds = std::chrono::duration<double>(now - window_.processor_since).count();
    const Usage used = usage_();
    const double pair_seconds =
        std::max((window_.pair_seconds + stragglers.seconds) / (window_.done + stragglers.pairs), 1e-6);
    const double rate = at_once() / pair_seconds;
    const double processors_busy = (used.run - window_.usage.run) / (seconds * processors_);
    const double supervisor_busy = (used.supervisor - window_.usage.supervisor) / seconds;
    const double mean = window_.pair_seconds / window_.done;
    const double spread = std::sqrt(std::max(0.0, window_.pair_squares / window_.done - mean * mean));
    const double noise = spread / mean / std::sqrt(window_.done);
    const bool telling = window_.telling;
    begin_window(now);
    if (!telling)
        return;
    const unsigned before = at_once();
    follow(rate, noise, pair_seconds, processors_busy, supervisor_busy);
    window_.opening = at_once() != before;
}

// A window's measure, and what the number becomes.
void Pace::follow(double rate, double noise, double pair_seconds, double processors_busy, double supervisor_busy)
{
    quickest_pair_seconds_ = quickest_pair_seconds_ > 0 ? std::min(quickest_pair_seconds_, pair_seconds) : pair_seconds;
    const unsigned most = std::min(ceiling_, memory_allows());
    const bool may_grow = processors_busy < processors_full && supervisor_busy < supervisor_full && level_ * 2 <= most;
    if (doubling_) {
        // A gain counts for what is left of it once the noise of both windows is taken off: pairs that wait
        // for a server's turn in no order take times as unlike as a coin's throws, and one window's luck
        // must not read as a server that bears more.
        const double gain =
            paid_rate_ > 0 ? rate / paid_rate_ * std::max(0.0, 1 - std::hypot(noise, paid_noise_)) : 0;
        if (paid_rate_ > 0 && gain < clear_gain) {
            settle(paid_level_, paid_rate_);  // the doubling did not pay
            probe_wait_ = std::min(2 * probe_wait_, longest_probe_wait);
            return;
        }
        paid_level_ = level_;
        paid_rate_ = rate;
        paid_noise_ = noise;
        if (!may_grow || (gain > 0 && gain < near_double)) {
            settle(level_, rate);
            return;
        }
        // The first gain may rest on a first window measured slow (readers starting, a busy machine): only a
        // second that also gave near twice as much shows a server far enough for four times as many.
        const bool far = gained_near_twice_ && !settled_ever_ && gain >= fully_double &&
                         processors_busy < processors_spare && level_ * 4 <= most;
        gained_near_twice_ = gain >= near_double;
        level_ *= far ? 4 : 2;
        return;
    }
    settled_rate_ = settled_rate_ > 0 ? (3 * settled_rate_ + rate) / 4 : rate;
    paid_rate_ = paid_rate_ > 0 ? paid_rate_ : settled_rate_;
    if (settled_rate_ < paid_rate_ * fall && level_ > start_) {
        // The fixed number that served before is safe enough; pushing back is what goes lower.
        settle(std::max(start_, level_ * 3 / 4), 0);
    } else if (++settled_windows_ >= probe_wait_ && may_grow &&
               pair_seconds <= quickest_pair_seconds_ * no_longer) {
        paid_level_ = level_;
        paid_rate_ = settled_rate_;
        paid_noise_ = noise;
        level_ *= 2;
        doubling_ = true;
    }
}

void Pace::settle(unsigned level, double rate)
{
    level_ = level;
    doubling_ = false;
    settled_ever_ = true;
    paid_level_ = level;
    paid_rate_ = settled_rate_ = rate;
    settled_windows_ = 0;
}
