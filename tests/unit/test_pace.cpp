// How many pairs at once, against servers simulated pair by pair: as the pace allows, a pair begins as soon as
// another ends, goes to the server, waits there for its turn if the server answers one request at a time,
// and comes back.
#include "unit.h"

#include "pace.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// The most at once that a simulated run allows: far servers are shown to climb to it.
constexpr unsigned simulated_ceiling = 128;

struct Server {
    double latency;  // there and back
    double service;  // per request, one at a time; 0: any number at once
    bool any_order;  // waiting requests are answered in no order (as threads take a lock), not first come first
    unsigned most_requests;  // a pair makes from one to this many, one after the other
};

// The most at once that the pace asks for over a run of pairs against server, where each new reader takes
// start_up seconds before its first pair reaches the server; draw: where the server's choices begin.
unsigned most_at_once(const Server &server, double start_up, int pairs, unsigned draw)
{
    struct Pair {
        Pace::Clock::time_point began, after;
        double arrives, done = -1;
        unsigned reader, requests;
    };
    std::vector<Pair> flight;
    std::vector<Pace::Clock::time_point> last_began;  // of each reader
    std::vector<unsigned> idle;
    double now = 0, server_free = 0;
    unsigned most = 0;
    Pace::Clock::time_point base;
    const auto at = [&base](double seconds) {
        return base + std::chrono::duration_cast<Pace::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    Pace pace(8, simulated_ceiling, [] { return Pace::Usage{}; },
              [&](const Pace::Counted &counted) {
                  Pace::UnderWay under_way;
                  for (const Pair &pair : flight) {
                      if (!counted(pair.began, pair.after))
                          continue;
                      const double seconds = std::chrono::duration<double>(at(now) - pair.began).count();
                      under_way.pairs++;
                      under_way.seconds += seconds;
                      under_way.longest = std::max(under_way.longest, seconds);
                  }
                  return under_way;
              },
              2);
    base = Pace::Clock::now();
    // A request answered: the pair's next goes out, or it is done.
    const auto answered = [&](Pair &pair, double when) {
        if (--pair.requests > 0)
            pair.arrives = when + server.latency;
        else
            pair.done = when + server.latency / 2;
    };
    for (int begun = 0; begun < pairs || !flight.empty();) {
        for (; begun < pairs && flight.size() < pace.at_once(); begun++) {
            double waits = 0;
            if (idle.empty()) {
                idle.push_back(static_cast<unsigned>(last_began.size()));
                last_began.push_back(Pace::Clock::time_point::min());
                waits = start_up;
            }
            const unsigned reader = idle.back();
            idle.pop_back();
            Pair pair{at(now), std::exchange(last_began[reader], at(now)), now + waits + server.latency / 2, -1, reader,
                      1 + static_cast<unsigned>(begun) % server.most_requests};
            if (server.service == 0)
                pair.done = pair.arrives + (pair.requests - 0.5) * server.latency;
            flight.push_back(pair);
            pace.pair_begun(flight.back().began, flight.back().after);
        }
        most = std::max(most, pace.at_once());
        if (server.service > 0 && server_free <= now) {
            std::vector<Pair *> waiting;
            for (Pair &pair : flight)
                if (pair.done < 0 && pair.arrives <= now)
                    waiting.push_back(&pair);
            if (!waiting.empty()) {
                draw = draw * 1103515245 + 12345;
                Pair *next = server.any_order ? waiting[(draw >> 16) % waiting.size()] : waiting.front();
                server_free = now + server.service;
                answered(*next, server_free);
            }
        }
        double next = 1e9;
        for (const Pair &pair : flight)
            next = std::min(next, pair.done >= 0 ? pair.done : std::max(pair.arrives, server_free));
        now = next;
        for (;;) {
            const auto ended = std::min_element(flight.begin(), flight.end(), [](const Pair &a, const Pair &b) {
                return (a.done < 0 ? 1e9 : a.done) < (b.done < 0 ? 1e9 : b.done);
            });
            if (ended == flight.end() || ended->done < 0 || ended->done > now)
                break;
            const Pair pair = *ended;
            flight.erase(ended);
            idle.push_back(pair.reader);
            pace.pair_done(pair.began, pair.after, at(pair.done), false, 0);
        }
    }
    return most;
}

}  // namespace

UNIT_TEST(pace_follows_the_server)
{
    struct Row {
        Server server;
        double start_up;
        unsigned least, most;
        const char *what;
    };
    const Row rows[] = {
        {{0.001, 0.01, false, 1}, 0, 8, 16, "a server that answers one request at a time, first come first"},
        {{0.001, 0.01, false, 3}, 0, 8, 16, "the same, pairs of one to three requests"},
        {{0.001, 0.01, true, 2}, 0, 8, 16, "the same in no order, pairs of one or two requests"},
        {{0.001, 0.01, true, 2}, 0.02, 8, 16, "the same, readers taking a while to start"},
        {{0.001, 0.01, true, 3}, 0.08, 8, 16, "in no order, pairs of one to three requests, readers slow to start"},
        {{0.001, 0.01, true, 3}, 0.3, 8, 16, "the same, readers starting on a very busy machine"},
        {{0.1, 0, false, 1}, 0, 64, simulated_ceiling, "a far server"},
        {{0.1, 0, false, 3}, 0, 64, simulated_ceiling, "a far server, pairs of one to three requests"},
        {{0.1, 0, false, 3}, 0.2, 64, simulated_ceiling, "the same, readers slow to start"},
    };
    // Each row over runs whose servers choose differently: the most and the least that a run reached.
    for (const Row &row : rows) {
        unsigned most = 0, least = simulated_ceiling;
        for (unsigned run = 1; run <= 8; run++) {
            const unsigned reached = most_at_once(row.server, row.start_up, 1000, run * 7919);
            most = std::max(most, reached);
            least = std::min(least, reached);
        }
        CHECK(least >= row.least && most <= row.most,
              std::string(row.what) + ": " + std::to_string(least) + " to " + std::to_string(most) + " at once");
    }
}
