// The page bridge in a real web view: commands answered from other threads,
// events sent from several threads at once, and the refusal of foreign pages.

#include <gtest/gtest.h>
// Records in the test states name only the members they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/payloads.hpp"
#include "state.hpp"
#include "window/command_bridge.hpp"
#include "window/event_sink.hpp"
#include "window/window_control.hpp"

namespace velmora::gui::window {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Answers every command from a thread of its own, like the real command layer:
// "echo" returns its arguments, "fail" rejects with args.text, "drop" never
// answers, "close" closes the calling window.
class ThreadedDispatcher final : public CommandDispatcher {
public:
    // Joins the workers, since destroying a joinable std::thread ends the process. Holding the
    // lock meanwhile cannot deadlock, because no worker takes mutex_.
    ~ThreadedDispatcher() override {
        std::lock_guard lock(mutex_);
        for (auto& t : threads_) t.join();
    }

    // Returns at once; the answer comes later through `done`, on the worker started here.
    void invoke(std::string command, std::string args_json, std::shared_ptr<WindowControl> window,
                CommandCallback done) override {
        // Counts on arrival, before the command is looked at, so failed, dropped and unknown
        // commands count as well.
        calls.fetch_add(1);
        std::lock_guard lock(mutex_);
        // The closure owns all it uses, as the worker outlives this call. It is mutable so that
        // the "drop" branch can move `done` out.
        threads_.emplace_back([command = std::move(command), args_json = std::move(args_json),
                               window = std::move(window), done = std::move(done)]() mutable {
            // A delay of 0 to 2999 microseconds, set by the arguments' hash, lets later calls
            // finish before earlier ones, so answers must be matched to calls by something other
            // than arrival order.
            std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(args_json) % 3000));
            if (command == "echo") {
                done(args_json);
            } else if (command == "fail") {
                done(std::unexpected(json::parse(args_json).at("text").get<std::string>()));
            } else if (command == "drop") {
                // The callback dies uncalled at the end of this branch, still on the worker
                // thread; the page is expected to see a rejection instead of waiting for ever.
                CommandCallback dropped = std::move(done);
            } else if (command == "close") {
                window->close();
                done("null");
            } else {
                done(std::unexpected("unknown command " + command));
            }
        });
    }

    std::atomic<int> calls{0};

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Spins the main loop until `done` or a time-out (a test failure).
template <typename Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit independent of changes to the system time.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps the iteration from blocking when nothing is ready, so the deadline is looked
        // at again even if no event ever comes.
        g_main_context_iteration(nullptr, FALSE);
        // Asks again before sleeping, so a condition met by this iteration costs no extra wait,
        // while an idle loop does not use a full core.
        if (!done()) g_usleep(500);
    }
    return true;
}

// Filled in by the completion callback of run_js(); `finished` is what the wait there looks at,
// whether the script returned or threw.
struct JsOutcome {
    bool finished = false;
    std::string json;   // JSON.stringify of the result
    std::string error;  // a thrown exception's message
};

// Runs `body` as an async function in the page; returns its result as JSON.
JsOutcome run_js(WebKitWebView* view, const std::string& body) {
    JsOutcome out;
    // The inner async function lets `body` use both await and return: "return 1;" comes back as
    // the text "1". The closing brackets follow on the same line, so `body` must not end in a //
    // comment.
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    // The callback runs from the main loop, hence only while spin_until() below turns it.
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<JsOutcome*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (v == nullptr) {
                o->error = error ? error->message : "unknown";
                g_clear_error(&error);
            } else {
                // A body that returns nothing makes JSON.stringify give undefined, not a string;
                // the text "null" stands in so that eval() can parse it. Both sources of `s` are
                // released with g_free.
                char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : g_strdup("null");
                o->json = s;
                g_free(s);
                g_object_unref(v);
            }
            o->finished = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.finished; })) << body;
    EXPECT_EQ(out.error, "") << body;
    return out;
}

// Gives a null value when the script threw and left no text, so callers fail on their own
// comparisons rather than on a parse exception.
json eval(WebKitWebView* view, const std::string& body) {
    JsOutcome o = run_js(view, body);
    return o.json.empty() ? json() : json::parse(o.json);
}

class BridgeTest : public ::testing::Test {
protected:
    // A window with a bridged view showing a page at `base_uri`.
    WebKitWebView* open(const char* base_uri) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // GLib sets window_ to null once the window is disposed of. The closing test waits for
        // that, and TearDown() uses it to avoid destroying the window twice.
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        // The bridge and the event sink are put in place before load(), so they are there for the
        // first document.
        install_command_bridge(content, view_, dispatcher_, std::make_shared<GtkWindowControl>(window_));
        // The view holds its own reference to the content manager, so the one from its creation is
        // given up.
        g_object_unref(content);
        events_->attach(view_);
        // The container takes over the view's floating reference; view_ is a borrowed pointer that
        // lives only as long as the window.
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(GTK_WIDGET(window_));
        load(base_uri);
        return view_;
    }

    // Loads the test page afresh: a new document with a new bridge.
    void load(const char* base_uri) {
        bool loaded = false;
        // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs.
        // Connecting before the load starts means the finish cannot be missed.
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                             if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                         }),
                         &loaded);
        // The HTML comes from memory and `base_uri` only serves as the document's address, so a
        // test can pose as a foreign page without any network.
        webkit_web_view_load_html(view_, "<!DOCTYPE html><title>t</title><p>bridge test</p>", base_uri);
        EXPECT_TRUE(spin_until([&] { return loaded; }));
        // The handler points at the local `loaded`; left connected, it would write to a dead
        // variable on the next load() of the same view.
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
    }

    // Destroys the window if the test has not, then lets queued main loop work run out, for two
    // seconds at most, while dispatcher_ and events_ still exist.
    void TearDown() override {
        if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
        spin_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    }

    // Declared first and so destroyed last: its destructor joins the workers after events_ has
    // been released.
    ThreadedDispatcher dispatcher_;
    std::shared_ptr<PageEventSink> events_ = std::make_shared<PageEventSink>();
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

// Each of 200 overlapping calls compares its answer with its own arguments as text. The keys stand
// in the order z, a, m, so an answer with sorted members would fail, as would one that belongs to
// another call.
TEST_F(BridgeTest, ConcurrentCallsGetTheirOwnAnswersInWrittenOrder) {
    WebKitWebView* view = open("velmora://app/index.html");
    json r = eval(view, R"JS(
        const calls = [];
        for (let i = 0; i < 200; i++) {
          const args = { z: i, a: [i, 'x\u2028"</script>'], m: { y: null, b: true } };
          calls.push(window.invoke('echo', args).then((v) => JSON.stringify(v) === JSON.stringify(args)));
        }
        const echoed = await Promise.all(calls);
        const noArgs = await window.invoke('echo');
        let failure;
        try { await window.invoke('fail', { text: 'Failed to save config: "x" \u00e9' }); }
        catch (e) { failure = [typeof e, e]; }
        let dropped;
        try { await window.invoke('drop'); } catch (e) { dropped = e; }
        return { echoed: echoed.every(Boolean), noArgs, failure, dropped };
    )JS");
    EXPECT_EQ(r["echoed"], true);
    // A call without arguments reaches the dispatcher as an empty object, which echo hands back.
    EXPECT_EQ(r["noArgs"], json::object());
    // A rejection carries the bare message as a string, not an Error object.
    EXPECT_EQ(r["failure"], json::array({"string", "Failed to save config: \"x\" \u00e9"}));
    EXPECT_EQ(r["dropped"], "Command was dropped");
    // 200 echoes in the loop, one without arguments, one "fail" and one "drop" make 203.
    EXPECT_EQ(dispatcher_.calls.load(), 203);
}

TEST_F(BridgeTest, EventsFromManyThreadsArriveInOrderCoalescedAndIntact) {
    WebKitWebView* view = open("velmora://app/index.html");
    // The first event of a delivery queues a microtask, which runs only when the page's current
    // script has ended. Events handed over by one script therefore count as one batch.
    eval(view, R"JS(
        window.got = [];
        window.batches = 0;
        let open = false;
        window.listen('tick', (e) => {
          if (!open) { open = true; queueMicrotask(() => { open = false; window.batches++; }); }
          window.got.push(e.payload);
        });
        window.listen('never-sent', () => { throw new Error('not sent'); });
        return null;
    )JS");
    constexpr int kThreads = 3;
    constexpr int kPerThread = 2000;
    // Holds what could end or alter a script around it: a closing tag, all three quote marks, a
    // backslash, a template placeholder, both Unicode line separators and a four-byte UTF-8
    // character.
    const std::string tricky = "</script>\"'\\`${x}\u2028\u2029\xf0\x9f\x93\x88";
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                events_->emit("tick", json{{"t", t}, {"i", i}, {"s", tricky}}.dump());
            }
        });
    }
    // While this thread waits here its main loop stands still, so events pile up and reach the
    // page together later.
    for (auto& s : senders) s.join();
    constexpr int kTotal = kThreads * kPerThread;
    // The page gives up after 15 seconds, before the 20 of spin_until(), so missing events show up
    // as a wrong count rather than as a time-out.
    json r = eval(view, R"JS(
        const t0 = Date.now();
        while (window.got.length < )JS" + std::to_string(kTotal) + R"JS( && Date.now() - t0 < 15000) {
          await new Promise((r) => setTimeout(r, 10));
        }
        return { got: window.got, batches: window.batches };
    )JS");
    ASSERT_EQ(r["got"].size(), static_cast<std::size_t>(kTotal));
    // next[t] is the number expected from thread t. Order is only required within a thread:
    // (t0,0), (t1,0), (t0,1) passes, while (t0,1) before (t0,0) fails.
    std::vector<int> next(kThreads, 0);
    for (const json& p : r["got"]) {
        int t = p["t"];
        ASSERT_EQ(p["i"], next[t]) << "thread " << t << " out of order";
        ASSERT_EQ(p["s"], tricky);
        ++next[t];
    }
    // 6000 events must arrive in fewer than 3000 batches, more than two to a batch on average.
    EXPECT_LT(r["batches"].get<int>(), kTotal / 2) << "pending events go to the page together";
}

// A state whose text holds what a script literal could read differently from
// JSON, each in a member of its own: a "__proto__" member (instruments), line
// separators (status); and closing script tags.
AppState awkward_state() {
    AppState s;
    s.current_account = Account{.id = "A1", .accountCode = std::string("P\"1</script>")};
    s.accounts = {*s.current_account};
    s.positions = {Position{.quantity = -0.0, .symbol = std::string("X")}};
    s.orders = {Order{.status = "WORKING", .orderChainId = "1"}};
    s.instruments = {Instrument{.symbol = std::string("X"),
                                .additionalFields = std::map<std::string, std::string>{
                                    {"__proto__", "p"}, {"VELOCITY_EASY_TO_BORROW", "true"}}},
                     Instrument{.symbol = std::string("Y</script>")}};
    // JavaScript prints numbers from 1e21 upwards with an exponent, so the ask checks that values
    // are compared and not their spelling.
    s.prices["X"] = PriceQuote{.symbol = "X", .bid = 1.25, .ask = 1e21};
    s.connected = true;
    s.status = "Connected \u2028 </script>";
    // The fields were set directly and not through apply(), so the state is told of the change
    // before json() is used.
    s.json_changed();
    return s;
}

// The text a page should end up with for the state as it is now; take it before the next apply().
std::string payload_of(AppState& s) { return to_json(StateUpdatePayload{s.json()}); }

// Whole states, members unchanged since the last one named rather than sent
// again, reach the page's handlers as their JSON text reads (values and
// member order), in order with the other events; a page loaded afresh, which
// keeps nothing, still gets whole states.
TEST_F(BridgeTest, StatesReadAsTheirTextWithUnchangedMembersNotSentAgain) {
    WebKitWebView* view = open("velmora://app/index.html");
    // `ownProto` tells a real member called "__proto__" from one that a script literal would take
    // as the prototype. `kept` compares object identity with the previous state's instruments, so
    // an equal copy does not pass.
    const std::string record = R"JS(
        window.got = [];
        for (const name of ['state-update', 'short-locate-update']) {
          window.listen(name, (e) => {
            const st = e.payload && e.payload.state;
            const fields = st && st.instruments[0] && st.instruments[0].additionalFields;
            window.got.push({ name, text: JSON.stringify(e.payload),
                              ownProto: fields ? Object.getOwnPropertyNames(fields).includes('__proto__') : null,
                              frozen: st ? Object.isFrozen(st.instruments) : null,
                              kept: st ? st.instruments === window.lastInstruments : null });
            if (st) window.lastInstruments = st.instruments;
          });
        }
        return null;)JS";
    const std::string wait_for = R"JS(
        const t0 = Date.now();
        while (window.got.length < N && Date.now() - t0 < 15000) await new Promise((r) => setTimeout(r, 10));
        return window.got;)JS";
    // Waits for n events since the recorder was installed and returns all of them, not just the
    // new ones. The first capital N in the script is its placeholder: for n = 4 the loop reads
    // "length < 4".
    auto received = [&](std::size_t n) {
        std::string body = wait_for;
        body.replace(body.find('N'), 1, std::to_string(n));
        json r = eval(view, body);
        EXPECT_EQ(r.size(), n);
        return r;
    };
    eval(view, record);

    AppState s = awkward_state();
    std::vector<std::string> sent;
    sent.push_back(payload_of(s));
    events_->emit_state_update(s.json());
    ASSERT_EQ(received(1).size(), 1u);  // delivered alone: the next states name its members

    s.apply(event::PriceUpdate{PriceQuote{.symbol = "X", .bid = 1.5}});
    sent.push_back(payload_of(s));
    events_->emit_state_update(s.json());
    // A plain event between two states, at index 2 of `sent`, shows that both kinds share one
    // order.
    events_->emit("short-locate-update", R"({"id":"L1"})");
    sent.push_back(R"({"id":"L1"})");
    s.apply(event::Orders{"", {Order{.status = "FILLED", .orderChainId = "1"}}});
    sent.push_back(payload_of(s));
    events_->emit_state_update(s.json());

    json got = received(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // ordered_json makes member order count, which plain json would lose by sorting keys;
        // parsing both sides leaves differences in number spelling out of it.
        EXPECT_EQ(ordered_json::parse(got[i]["text"].get<std::string>()), ordered_json::parse(sent[i])) << i;
        // Index 2 is the plain event, which has no state for the recorder to look into.
        if (i != 2) {
            EXPECT_EQ(got[i]["ownProto"], true) << i;
            EXPECT_EQ(got[i]["frozen"], true) << i;
            // Unchanged since the first state: named, so the very same value.
            EXPECT_EQ(got[i]["kept"], i != 0) << i;
        }
    }

    // The writer names what the page keeps: only the moved quote goes again.
    DeliveryWriter writer;
    AppState t = awkward_state();
    const std::string whole = writer.script({{"state-update", "", t.json()}});
    t.apply(event::PriceUpdate{PriceQuote{.symbol = "X", .bid = 2.5}});
    const std::string next = writer.script({{"state-update", "", t.json()}});
    EXPECT_NE(whole.find("VELOCITY_EASY_TO_BORROW"), std::string::npos);
    // The marker text occurs only in the instruments, so its absence shows that they were not
    // written again for a price change.
    EXPECT_EQ(next.find("VELOCITY_EASY_TO_BORROW"), std::string::npos);
    EXPECT_NE(next.find("2.5"), std::string::npos);

    // A new document keeps nothing: the next state, which would name the
    // members sent before, arrives whole all the same.
    load("velmora://app/index.html");
    // The listeners and window.got went with the old document, so the recorder is installed again
    // and counting restarts at one.
    eval(view, record);
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "X", .bid = 1.75}});
    events_->emit_state_update(s.json());
    got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ordered_json::parse(got[0]["text"].get<std::string>()), ordered_json::parse(payload_of(s)));
    EXPECT_EQ(got[0]["kept"], false);
}

TEST_F(BridgeTest, AnotherPageMayNotRunCommands) {
    WebKitWebView* view = open("https://example.test/");
    json r = eval(view, R"JS(
        try { await window.invoke('echo', {}); return 'answered'; } catch (e) { return e; }
    )JS");
    EXPECT_EQ(r, "Command refused: not the app's page");
    // The refusal comes before the dispatcher is reached, so not even a harmless echo is counted.
    EXPECT_EQ(dispatcher_.calls.load(), 0);
}

TEST_F(BridgeTest, CloseFromAWorkerClosesTheCallingWindow) {
    WebKitWebView* view = open("velmora://app/index.html");
    // Started without a completion callback, unlike eval(), because the view may be gone before a
    // result could come back.
    webkit_web_view_evaluate_javascript(view, "window.invoke('close')", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    EXPECT_TRUE(spin_until([&] { return window_ == nullptr; }));
}

}  // namespace
}  // namespace velmora::gui::window

// GTK has to be initialised before a fixture creates a window, hence a main of its own.
// gtk_init_check reports a missing display where gtk_init would end the process, and the run then
// fails with a hint.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
