// velmora-gui-bench: the real window and the real native pipeline (command
// layer, event pump, state fold, "state-update" events, page bridge) fed by a
// benchmark-only broker instead of a network connector. "Connect" opens a
// session on the reference state (bench/data/state.json); the stream then
// moves one price per event, VELMORA_BENCH_QUOTE_RATE events per second
// (default 100), symbols S0000..S0019 in turn. Each moved quote carries its
// send time (ms since the epoch) as its timestamp, so that the page can tell
// how far behind the market it is. Every event also moves the Level 2 book of
// S0000 (the order bar's symbol in the benchmark) and prints a trade in it, the
// most a simulated market sends for one symbol; VELMORA_BENCH_MARKET=0 leaves
// that out. Orders are answered at once and go nowhere. With
// VELMORA_BENCH_SECONDS the stream goes quiet after that many seconds.
// VELMORA_BENCH_PRICE_STEPS (default 50000) is how many cents a price climbs
// before it starts over: every price shown is new text until then.
//
// Built only with the benchmarks; the program itself has no such broker.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "broker.hpp"
#include "config.hpp"
#include "lib/shell.hpp"
#include "window/app_window.hpp"
#include "window/event_sink.hpp"
#include "../reference_state.hpp"

using namespace velmora;
using nlohmann::json;

namespace {

AppState reference_state() {
    return bench::state_of(json::parse(bench::read_file(VELMORA_BENCH_DATA_DIR "/state.json")));
}

class BenchHandle final : public BrokerHandle {
public:
    explicit BenchHandle(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
    Result<std::string> place_order(const std::string&, const std::string&, const std::string&, double,
                                    std::optional<double>, std::optional<double>, const std::string&,
                                    std::optional<std::string>, std::optional<std::string>) override {
        return std::string("OK");
    }
    Result<std::string> cancel_order(const std::string&, const std::string&) override { return std::string("OK"); }
    Result<std::string> close_position(const std::string&, const std::string&) override {
        return std::string("OK");
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
        return std::vector<SymbolSuggest>{};
    }
    Result<Instrument> get_instrument_info(const std::string&) override {
        return std::unexpected(Error::io("no instrument data in the benchmark"));
    }
    Result<void> switch_account(const std::string&) override { return {}; }
    std::string broker_name() const override { return "bench"; }
    void disconnect() override { stop_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> stop_;
};

// The book around a moving inside bid: ten levels a side, one to three makers
// each, sizes varying with `i` so that every book differs from the last.
event::DepthUpdate book_of(const std::string& symbol, double inside_bid, std::int64_t i) {
    static const char* const makers[] = {"NSDQ", "ARCA", "EDGX"};
    auto level = [&](double price, std::int64_t k) {
        event::DepthLevel l;
        l.price = static_cast<double>(static_cast<std::int64_t>(price * 100 + 0.5)) / 100;
        l.size = 100 * (1 + (i + k) % 9);
        for (std::int64_t m = 0; m <= (i + k) % 3; ++m) l.market_makers.push_back({makers[m], 100 * (1 + m)});
        return l;
    };
    event::DepthUpdate d;
    d.symbol = symbol;
    for (std::int64_t k = 0; k < 10; ++k) {
        d.bids.push_back(level(inside_bid - 0.01 * static_cast<double>(k), k));
        d.asks.push_back(level(inside_bid + 0.02 + 0.01 * static_cast<double>(k), k + 5));
    }
    return d;
}

class BenchStreamer final : public BrokerStreamer {
public:
    BenchStreamer(AppState base, double rate, double seconds, bool market, std::int64_t steps,
                  std::shared_ptr<std::atomic<bool>> stop)
        : base_(std::move(base)), rate_(rate), seconds_(seconds), market_(market), steps_(steps), stop_(std::move(stop)) {}

    Result<EventReceiver> start() override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        std::thread([tx = std::move(tx), base = base_, rate = rate_, seconds = seconds_, market = market_,
                     steps = steps_, stop = stop_] {
            using clock = std::chrono::steady_clock;
            const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate));
            auto due = clock::now();
            const std::int64_t count = seconds > 0 ? static_cast<std::int64_t>(seconds * rate) : -1;
            for (std::int64_t i = 0; !stop->load() && i != count; ++i) {
                char sym[8];
                std::snprintf(sym, sizeof sym, "S%04d", static_cast<int>(i % 20));
                PriceQuote q = base.prices.at(sym);
                q.bid = static_cast<double>(static_cast<std::int64_t>(q.bid.value_or(10) * 100) + i % steps) / 100;
                q.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
                if (!tx.send(event::PriceUpdate{q})) break;
                if (market) {
                    const double bid = static_cast<double>(static_cast<std::int64_t>(
                                           base.prices.at("S0000").bid.value_or(10) * 100) + i % steps) / 100;
                    if (!tx.send(book_of("S0000", bid, i))) break;
                    event::Trade t;
                    t.symbol = "S0000";
                    t.time_ms = *q.timestamp;
                    t.price = i % 2 == 0 ? bid + 0.02 : bid;
                    t.size = static_cast<double>(100 * (1 + i % 7));
                    t.exchange = "NSDQ";
                    if (!tx.send(std::move(t))) break;
                }
                due += period;
                std::this_thread::sleep_until(due);
            }
        }).detach();
        return std::move(rx);
    }

private:
    AppState base_;
    double rate_;
    double seconds_;
    bool market_;
    std::int64_t steps_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace

int main(int, char** argv) {
    const char* rate_text = std::getenv("VELMORA_BENCH_QUOTE_RATE");
    const double rate = rate_text ? std::atof(rate_text) : 100.0;
    if (!(rate > 0)) {
        std::fprintf(stderr, "VELMORA_BENCH_QUOTE_RATE must be a positive number\n");
        return 2;
    }
    gui::window::prepare_web_process_environment();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "velmora-gui-bench: cannot open the display\n");
        return 1;
    }
    const char* seconds_text = std::getenv("VELMORA_BENCH_SECONDS");
    const double seconds = seconds_text ? std::atof(seconds_text) : 0;
    const char* market_text = std::getenv("VELMORA_BENCH_MARKET");
    const bool market = !(market_text && std::string(market_text) == "0");
    const char* steps_text = std::getenv("VELMORA_BENCH_PRICE_STEPS");
    const std::int64_t steps = steps_text ? std::atoll(steps_text) : 50000;
    if (steps <= 0) {
        std::fprintf(stderr, "VELMORA_BENCH_PRICE_STEPS must be a positive number\n");
        return 2;
    }
    static const AppState base = reference_state();

    gui::ShellOptions options;
    options.connectors.connectors.clear();
    options.connectors.connectors[BrokerType::dxtrade] = [rate, seconds, market,
                                                          steps](const Config&) -> Result<BrokerSession> {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        return BrokerSession{base, std::make_shared<BenchHandle>(stop),
                             std::make_unique<BenchStreamer>(base, rate, seconds, market, steps, stop)};
    };
    Config config;
    config.hotkeys = {{"F2", "limit_buy", 1.0, 0.05}};
    auto events = std::make_shared<gui::window::PageEventSink>();
    auto dispatcher = gui::make_command_dispatcher(config, events, std::move(options));
    if (!dispatcher) return 1;

    struct Program {
        gui::CommandDispatcher* dispatcher;
        std::shared_ptr<gui::window::PageEventSink> events;
        gui::window::WindowOptions options;
    } program{dispatcher.get(), events, {true}};
    GtkApplication* app = gtk_application_new("com.tarnwick.velmora.bench", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer data) {
                         auto* p = static_cast<Program*>(data);
                         gui::window::open_main_window(a, *p->dispatcher, p->events, p->options);
                     }),
                     &program);
    char* app_argv[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, app_argv);
    g_object_unref(app);
    std::fflush(stderr);
    std::_Exit(status);
}
