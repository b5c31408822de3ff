// How many pairs at once, against servers simulated pair by pair: a batch of as many pairs as the pace asks
// for begins together, and each takes what the server makes it take.
#include "unit.h"

#include "pace.h"

#include <algorithm>
#include <string>

namespace {

// The most at once that the pace asks for over rounds of pairs, where a pair takes fixed seconds plus
// per_pair_at_once times the number at once (a server that answers one request at a time), and the first
// round's pairs also wait start_up seconds for their readers.
unsigned most_at_once(double fixed, double per_pair_at_once, double start_up, int rounds)
{
    Pace pace(8, 512, [] { return Pace::Usage{}; },
              [](Pace::Clock::time_point, Pace::Clock::time_point) { return Pace::UnderWay{}; }, 2);
    auto now = Pace::Clock::now();
    unsigned most = 0;
    for (int round = 0; round < rounds; round++) {
        const unsigned at_once = pace.at_once();
        most = std::max(most, at_once);
        const double seconds = fixed + per_pair_at_once * at_once + (round == 0 ? start_up : 0);
        const auto began = now;
        now += std::chrono::duration_cast<Pace::Clock::duration>(std::chrono::duration<double>(seconds));
        for (unsigned pair = 0; pair < at_once; pair++)
            pace.pair_done(began, now, false, 0);
    }
    return most;
}

}  // namespace

UNIT_TEST(pace_follows_the_server)
{
    struct Row {
        double fixed, per_pair_at_once, start_up;
        unsigned least, most;
        const char *what;
    };
    const Row rows[] = {
        {0, 0.01, 0, 8, 16, "a server that answers one request at a time"},
        {0, 0.01, 0.08, 8, 16, "the same, its first pairs waiting as long again for readers to start"},
        {0, 0.01, 0.3, 8, 16, "the same, readers starting on a very busy machine"},
        {0.2, 0, 0, 64, 512, "a far server"},
        {0.2, 0, 0.2, 64, 512, "a far server, readers slow to start"},
    };
    for (const Row &row : rows) {
        const unsigned most = most_at_once(row.fixed, row.per_pair_at_once, row.start_up, 40);
        CHECK(most >= row.least && most <= row.most, std::string(row.what) + ": " + std::to_string(most) + " at once");
    }
}
