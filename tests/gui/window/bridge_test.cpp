// The page bridge in a real web view: commands answered from other threads,
// events sent from several threads at once, and the refusal of foreign pages.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/command_bridge.hpp"
#include "window/event_sink.hpp"
#include "window/window_control.hpp"

namespace velmora::gui::window {
namespace {

using nlohmann::json;

// Answers every command from a thread of its own, like the real command layer:
// "echo" returns its arguments, "fail" rejects with args.text, "drop" never
// answers, "close" closes the calling window.
class ThreadedDispatcher final : public CommandDispatcher {
public:
    ~ThreadedDispatcher() override {
        std::lock_guard lock(mutex_);
        for (auto& t : threads_) t.join();
    }

    void invoke(std::string command, std::string args_json, std::shared_ptr<WindowControl> window,
                CommandCallback done) override {
        calls.fetch_add(1);
        std::lock_guard lock(mutex_);
        threads_.emplace_back([command = std::move(command), args_json = std::move(args_json),
                               window = std::move(window), done = std::move(done)]() mutable {
            std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(args_json) % 3000));
            if (command == "echo") {
                done(args_json);
            } else if (command == "fail") {
                done(std::unexpected(json::parse(args_json).at("text").get<std::string>()));
            } else if (command == "drop") {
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
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) g_usleep(500);
    }
    return true;
}

struct JsOutcome {
    bool finished = false;
    std::string json;   // JSON.stringify of the result
    std::string error;  // a thrown exception's message
};

// Runs `body` as an async function in the page; returns its result as JSON.
JsOutcome run_js(WebKitWebView* view, const std::string& body) {
    JsOutcome out;
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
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

json eval(WebKitWebView* view, const std::string& body) {
    JsOutcome o = run_js(view, body);
    return o.json.empty() ? json() : json::parse(o.json);
}

class BridgeTest : public ::testing::Test {
protected:
    // A window with a bridged view showing a page at `base_uri`.
    WebKitWebView* open(const char* base_uri) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        install_command_bridge(content, view_, dispatcher_, std::make_shared<GtkWindowControl>(window_));
        g_object_unref(content);
        events_->attach(view_);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(GTK_WIDGET(window_));
        bool loaded = false;
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                             if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                         }),
                         &loaded);
        webkit_web_view_load_html(view_, "<!DOCTYPE html><title>t</title><p>bridge test</p>", base_uri);
        EXPECT_TRUE(spin_until([&] { return loaded; }));
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
        return view_;
    }

    void TearDown() override {
        if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
        spin_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    }

    ThreadedDispatcher dispatcher_;
    std::shared_ptr<PageEventSink> events_ = std::make_shared<PageEventSink>();
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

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
    EXPECT_EQ(r["noArgs"], json::object());
    EXPECT_EQ(r["failure"], json::array({"string", "Failed to save config: \"x\" \u00e9"}));
    EXPECT_EQ(r["dropped"], "Command was dropped");
    EXPECT_EQ(dispatcher_.calls.load(), 203);
}

TEST_F(BridgeTest, EventsFromManyThreadsArriveInOrderCoalescedAndIntact) {
    WebKitWebView* view = open("velmora://app/index.html");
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
    const std::string tricky = "</script>\"'\\`${x}\u2028\u2029\xf0\x9f\x93\x88";
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                events_->emit("tick", json{{"t", t}, {"i", i}, {"s", tricky}}.dump());
            }
        });
    }
    for (auto& s : senders) s.join();
    constexpr int kTotal = kThreads * kPerThread;
    json r = eval(view, R"JS(
        const t0 = Date.now();
        while (window.got.length < )JS" + std::to_string(kTotal) + R"JS( && Date.now() - t0 < 15000) {
          await new Promise((r) => setTimeout(r, 10));
        }
        return { got: window.got, batches: window.batches };
    )JS");
    ASSERT_EQ(r["got"].size(), static_cast<std::size_t>(kTotal));
    std::vector<int> next(kThreads, 0);
    for (const json& p : r["got"]) {
        int t = p["t"];
        ASSERT_EQ(p["i"], next[t]) << "thread " << t << " out of order";
        ASSERT_EQ(p["s"], tricky);
        ++next[t];
    }
    EXPECT_LT(r["batches"].get<int>(), kTotal / 2) << "pending events go to the page together";
}

TEST_F(BridgeTest, AnotherPageMayNotRunCommands) {
    WebKitWebView* view = open("https://example.test/");
    json r = eval(view, R"JS(
        try { await window.invoke('echo', {}); return 'answered'; } catch (e) { return e; }
    )JS");
    EXPECT_EQ(r, "Command refused: not the app's page");
    EXPECT_EQ(dispatcher_.calls.load(), 0);
}

TEST_F(BridgeTest, CloseFromAWorkerClosesTheCallingWindow) {
    WebKitWebView* view = open("velmora://app/index.html");
    webkit_web_view_evaluate_javascript(view, "window.invoke('close')", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    EXPECT_TRUE(spin_until([&] { return window_ == nullptr; }));
}

}  // namespace
}  // namespace velmora::gui::window

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
