// The hot path of a busy session: fold each broker event into the state and,
// when it changed, write the whole state as JSON for the page.
//
// Starting state: bench/data/state.json (2 accounts, 20 positions, 200 orders,
// 500 instruments, 100 prices). Event stream: the quotes and account metrics
// of bench/data/frames.txt (decoded before timing; decoding is measured
// elsewhere), with order-list updates every 25th event and position-list
// updates every 200th, as a trading session produces them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json_writer.hpp"
#include "reference_state.hpp"
#include "state.hpp"

using namespace velmora;
using nlohmann::json;
using bench::must;
using bench::opt_int;
using bench::opt_num;
using bench::read_file;

namespace {

const AppState& reference_state() {
    static const AppState state = [] {
        const json j = json::parse(read_file(VELMORA_BENCH_DATA_DIR "/state.json"));
        AppState s = bench::state_of(j);
        // Our own JSON of it must say the same as the reference file.
        if (json::parse(to_json_string(s)) != j) {
            std::fprintf(stderr, "state.json does not round-trip through AppState\n");
            std::exit(1);
        }
        return s;
    }();
    return state;
}

std::vector<BrokerEvent> event_stream() {
    const AppState& base = reference_state();
    std::vector<BrokerEvent> events;
    std::istringstream lines(read_file(VELMORA_BENCH_DATA_DIR "/frames.txt"));
    std::size_t n = 0;
    auto push = [&](BrokerEvent ev) {
        events.push_back(std::move(ev));
        ++n;
        if (n % 25 == 0) {
            // The broker re-sends the account's orders with one of them changed.
            auto orders = base.orders;
            auto& o = orders[n % orders.size()];
            o.status = "FILLED";
            o.filledQuantity = o.quantity;
            o.version = o.version.value_or(0) + 1;
            events.push_back(event::Orders{"A1", std::move(orders)});
        }
        if (n % 200 == 0) {
            auto positions = base.positions;
            positions[n % positions.size()].quantity = static_cast<double>(n);
            events.push_back(event::Positions{"A1", std::move(positions)});
        }
    };
    for (std::string line; std::getline(lines, line);) {
        std::size_t p = 0;
        while (p < line.size()) {
            const std::size_t bar = line.find('|', p);
            const std::size_t len = std::stoul(line.substr(p, bar - p));
            const json msg = json::parse(line.substr(bar + 1, len));
            p = bar + 1 + len + 1;
            const std::string type = msg["type"].get<std::string>();
            if (type == "QUOTE") {
                for (const auto& q : msg["body"]) {
                    PriceQuote quote;
                    quote.symbol = q["symbol"].get<std::string>();
                    quote.bid = opt_num(q, "bid");
                    quote.ask = opt_num(q, "ask");
                    quote.timestamp = opt_int(q, "date");
                    push(event::PriceUpdate{std::move(quote)});
                }
            } else if (type == "ACCOUNT_METRICS") {
                push(event::AccountMetrics{msg["accountId"].get<std::string>(),
                                           must(account_metrics_from_json(msg["body"]["allMetrics"]), "metrics")});
            }
        }
    }
    return events;
}

const std::vector<BrokerEvent>& events() {
    static const std::vector<BrokerEvent> ev = event_stream();
    return ev;
}

// FoldSerialize is what the shell does: the state keeps its JSON pieces and
// writes only what the event changed. FoldFullSerialize writes the whole state
// afresh each time; FoldCopySerialize also copies it first.
enum class Mode { FoldOnly, FoldSerialize, FoldFullSerialize, FoldCopySerialize };

// One benchmark iteration = one pass over the whole event stream.
void run_stream(benchmark::State& st, Mode mode) {
    AppState s = reference_state();
    std::size_t bytes = 0, emitted = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<BrokerEvent> batch = events();  // apply consumes its event
        st.ResumeTiming();
        for (auto& ev : batch) {
            if (!s.apply(std::move(ev)) || mode == Mode::FoldOnly) continue;
            std::string text;
            if (mode == Mode::FoldCopySerialize) {
                const AppState copy = s;
                text = to_json_string(copy);
            } else if (mode == Mode::FoldFullSerialize) {
                text = to_json_string(s);
            } else {
                text = s.json().text();
            }
            bytes += text.size();
            ++emitted;
            benchmark::DoNotOptimize(text.data());
        }
    }
    // Seconds per event (printed with its SI prefix, e.g. 480us), from CPU time.
    st.counters["time_per_event"] = benchmark::Counter(
        static_cast<double>(events().size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.counters["events"] = static_cast<double>(events().size());
    if (emitted) st.counters["json_bytes_per_state"] = static_cast<double>(bytes) / static_cast<double>(emitted);
}

void BM_FoldOnly(benchmark::State& st) { run_stream(st, Mode::FoldOnly); }
void BM_FoldAndSerialize(benchmark::State& st) { run_stream(st, Mode::FoldSerialize); }
void BM_FoldAndFullSerialize(benchmark::State& st) { run_stream(st, Mode::FoldFullSerialize); }
void BM_FoldCopyAndSerialize(benchmark::State& st) { run_stream(st, Mode::FoldCopySerialize); }

void BM_SerializeReferenceState(benchmark::State& st) {
    const AppState& s = reference_state();
    std::size_t size = 0;
    for (auto _ : st) {
        std::string text = to_json_string(s);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    st.counters["json_bytes"] = static_cast<double>(size);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
}

// What the shell pays to take the state out of its lock.
void BM_CopyReferenceState(benchmark::State& st) {
    const AppState& s = reference_state();
    for (auto _ : st) {
        AppState copy = s;
        benchmark::DoNotOptimize(&copy);
    }
}

}  // namespace

BENCHMARK(BM_FoldOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldAndSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldAndFullSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldCopyAndSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeReferenceState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyReferenceState)->Unit(benchmark::kMicrosecond);
