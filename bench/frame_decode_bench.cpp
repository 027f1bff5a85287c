// Push-channel frame decoding: parse_atmosphere_frame + into_broker_events over
// the reference workload (bench/data/frames.txt, one frame per line).

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dxtrade/messages.hpp"

namespace {

// The file is read on the first call and kept for the rest of the run, so disk access stays out of
// the timed loop. A file that can't be opened leaves the list empty, which BM_FrameDecode turns
// into a skipped benchmark.
const std::vector<std::string>& frames() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        std::ifstream in(std::string(VELMORA_BENCH_DATA_DIR) + "/frames.txt");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(std::move(line));
        return out;
    }();
    return lines;
}

void BM_FrameDecode(benchmark::State& state) {
    const auto& fs = frames();
    std::size_t bytes = 0;
    for (const auto& f : fs) bytes += f.size();
    if (fs.empty()) {
        state.SkipWithError("bench/data/frames.txt not found");
        return;
    }
    // One vector serves all frames: clear() drops the events but keeps the capacity, so the loop
    // does not pay for growing a new vector per frame.
    std::vector<velmora::BrokerEvent> events;
    std::size_t count = 0;
    for (auto _ : state) {
        for (const auto& f : fs) {
            // Parsing belongs inside the timed loop: into_broker_events is called on moved
            // messages, so each pass needs freshly parsed ones.
            auto parsed = velmora::dxtrade::parse_atmosphere_frame(f);
            for (auto& m : parsed.messages) std::move(m).into_broker_events(events);
            count += events.size();
            events.clear();
        }
    }
    benchmark::DoNotOptimize(count);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * fs.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameDecode)->Unit(benchmark::kMillisecond);

}  // namespace
