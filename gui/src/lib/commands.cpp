/*
 * Answers the page's requests for state, settings, order cancels, data subscriptions and short
 * locates. Handlers copy what they need out of the shared GuiState under short locks, then hand
 * keyring, disk and broker calls to run_blocking so the coroutine workers stay free. Broker
 * commands start with take_handle and stop with "Not connected" when it gives null. A blocking
 * result has two layers: the outer one fails when the task itself did not complete (join_error),
 * the inner one when the operation was refused. Settings changes reach the shared config, which
 * the hotkey and trading-option queries read back.
 */
#include "lib/commands.hpp"

#include "credentials.hpp"
#include "json_writer.hpp"
#include "lib/diagnostics.hpp"
#include "lib/quote_symbols.hpp"

namespace velmora::gui {

// Copies the shared_ptr under the lock and lets the lock go on return. The copy keeps the broker
// object alive through a blocking call even if the session's own reference is replaced meanwhile.
boost::asio::awaitable<std::shared_ptr<BrokerHandle>> take_handle(ShellContext& ctx) {
    auto g = co_await ctx.state->handle.async_lock();
    co_return *g;
}

Awaitable cmd_get_state(ShellContext& ctx) {
    // Each guard ends with its block before the next lock is taken, so two fields are never held
    // together here. Without a session state, the account and state fields keep their defaults.
    StatePayload p;
    {
        auto g = co_await ctx.state->connected.async_lock();
        p.connected = *g;
    }
    {
        auto g = co_await ctx.state->state.async_lock();
        if (*g) {
            p.account = (*g)->current_account_id();
            p.state = (*g)->json();
        }
    }
    co_return to_json(p);
}

Awaitable cmd_close_window(std::shared_ptr<WindowControl> window) {
    if (!window) co_return fail("No window to close");
    // An exception from the window becomes the command's error text instead of leaving the
    // coroutine.
    try {
        window->close();
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
    co_return ok_null();
}

Awaitable cmd_get_config(ShellContext& ctx) {
    // The user opened the settings: a locked keyring may ask to be unlocked.
    // That prompt waits for the user, so it runs on a blocking thread and
    // before the config lock is taken, which connect and the hotkeys need.
    auto st = ctx.state;
    // The task captures the shared state pointer rather than ctx, so it owns what it uses on the
    // other thread. Missing credentials give an empty user name and password, not an error.
    auto task = [st] {
        auto creds = load_credentials(Interaction::AllowPrompt);
        std::string user, pass;
        if (creds) {
            user = std::move(creds->username);
            pass = std::move(creds->password);
        }
        auto g = st->config.lock();
        return to_json(config_payload_from(*g, std::move(user), std::move(pass)));
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    co_return std::move(*r);
}

// Works in a fixed order: risk check, credentials, config file, shared config, event. A failure at
// one step returns before the later ones, so a refused risk change stores nothing and a failed
// credential save leaves the config untouched.
Awaitable cmd_save_config(ShellContext& ctx, ConfigPayload payload) {
    // A locked day keeps its loss limit: checked before anything is stored.
    if (payload.risk) {
        std::optional<RiskConfig> was;
        {
            auto g = co_await ctx.state->config.async_lock();
            if (*g) was = (*g)->risk;
        }
        // With no config loaded there is no earlier limit to compare with, so the check is
        // skipped.
        if (was) {
            auto check = [st = ctx.state, was = *was, now = *payload.risk] { return risk_loosening_error(*st, was, now); };
            auto refused = co_await run_blocking(*ctx.blocking, std::move(check));
            if (!refused) co_return join_error(refused.error());
            // The outer value says that the check ran; the inner optional holds a text only when
            // the change is refused.
            if (*refused) co_return fail(std::move(**refused));
        }
    }
    auto store = [user = payload.username, pass = payload.password] {
        return save_credentials(user, pass, Interaction::AllowPrompt);
    };
    auto stored = co_await run_blocking(*ctx.blocking, std::move(store));
    if (!stored) co_return join_error(stored.error());
    if (!*stored) co_return fail(fmt::format("Failed to save credentials: {}", stored->error().to_string()));

    std::optional<Config> held;
    {
        auto g = co_await ctx.state->config.async_lock();
        held = *g;
    }
    // The config held now is passed along with the payload, and is empty on a first save.
    Config next = config_from_payload(payload, held);
    // The task gets its own copy of next, because the original is still needed below and is moved
    // into the shared config after the write.
    auto write = [next] { return Config::save(next); };
    auto written = co_await run_blocking(*ctx.blocking, std::move(write));
    if (!written) co_return join_error(written.error());
    if (!*written) co_return fail(fmt::format("Failed to save config: {}", written->error().to_string()));
    {
        // Replaced only once the file is written, so a failed write leaves the running config as
        // it was.
        auto g = co_await ctx.state->config.async_lock();
        *g = std::move(next);
    }
    // Sent after the lock is released and the new config is in place, so a page that answers by
    // asking for the hotkeys reads the new ones.
    emit_event(*ctx.sink, kHotkeysUpdatedEvent, std::string(kJsonNull));
    co_return ok_null();
}

Awaitable cmd_save_theme(ShellContext& ctx, std::string theme) {
    auto st = ctx.state;
    auto task = [st, theme]() -> Result<void> {
        // Held through the save, so another command cannot replace the config between the theme
        // change and the write. This lock may wait on disk, hence the blocking thread.
        auto g = st->config.lock();
        // Nothing to change without a config; the command still answers success.
        if (!*g) return {};
        // An empty name and "default" both clear the stored theme; another name is stored as
        // given, without a check.
        if (theme.empty() || theme == "default") {
            (*g)->theme.reset();
        } else {
            (*g)->theme = theme;
        }
        return Config::save(**g);
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(fmt::format("Failed to save config: {}", r->error().to_string()));
    co_return ok_null();
}

Awaitable cmd_get_hotkeys(ShellContext& ctx) {
    // Stays empty without a config, so the page gets an empty list rather than an error.
    std::vector<HotkeyBinding> hotkeys;
    {
        auto g = co_await ctx.state->config.async_lock();
        if (*g) hotkeys = (*g)->hotkeys;
    }
    co_return to_json(hotkeys);
}

Awaitable cmd_get_trading_options(ShellContext& ctx) {
    // Delayed quotes count as not allowed until a loaded config says otherwise.
    bool allow_delayed = false;
    {
        auto g = co_await ctx.state->config.async_lock();
        if (*g) allow_delayed = (*g)->trading.allow_delayed_quotes;
    }
    co_return std::string(allow_delayed ? R"({"allow_delayed_quotes":true})" : R"({"allow_delayed_quotes":false})");
}

Awaitable cmd_get_short_locate_destinations(ShellContext& ctx) {
    std::vector<std::string> destinations;
    {
        auto g = co_await ctx.state->state.async_lock();
        if (*g) destinations = (*g)->short_locate_destinations;
    }
    co_return to_json(destinations);
}

// Needs both a session and a current account, and answers the broker's text as a JSON string.
Awaitable cmd_cancel_order(ShellContext& ctx, std::string order_chain_id) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    std::optional<std::string> account;
    {
        auto g = co_await ctx.state->state.async_lock();
        if (*g) account = (*g)->current_account_id();
    }
    if (!account) co_return fail("No account ID available");
    // A bracket's leg cancelled by hand is the trader's doing, not the broker's.
    auto task = [handle, account = *account, order_chain_id, st = ctx.state] {
        // Must come before the cancel: the broker's order report can reach the event pump, which
        // supervises brackets, while cancel_order is still running.
        brackets_cancelling(*st, order_chain_id);
        return handle->cancel_order(account, order_chain_id);
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(r->error().to_string());
    co_return ok_text(**r);
}

Awaitable cmd_subscribe_quotes(ShellContext& ctx, std::vector<std::string> symbols) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    // The page names its own symbols; positions and working orders are added here.
    auto task = [st = ctx.state, handle, symbols] {
        // Replaces the page's earlier list rather than adding to it. The temporary guard ends with
        // this statement, so update_quotes runs without this lock held.
        st->quotes.lock()->page = symbols;
        return update_quotes(*st, handle);
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(fmt::format("Subscribe failed: {}", r->error().to_string()));
    co_return ok_null();
}

Awaitable cmd_subscribe_market_data(ShellContext& ctx, std::optional<std::string> symbol) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    std::optional<std::string> wanted;
    // An absent symbol and an empty one both mean "none"; otherwise it is upper-cased, so "abc"
    // and "ABC" name the same subscription.
    if (symbol && !symbol->empty()) wanted = to_upper(*symbol);
    auto st = ctx.state;
    auto task = [st, handle, wanted]() -> Result<void> {
        // Changes reach the broker one at a time and in the order they were
        // decided here, so a quick run of symbols never leaves one subscribed.
        std::lock_guard serial(st->market_data_changes);
        // Stays empty when the recorded symbol belongs to another session, so this broker is not
        // asked to remove something it never had.
        std::optional<std::string> old;
        {
            auto g = st->market_data.lock();
            // What an earlier session subscribed went with it.
            if (g->handle.lock() == handle) {
                // The broker calls are skipped only if the symbol is unchanged, both streams were
                // accepted and no refusal came later. Choosing a refused symbol again therefore
                // subscribes it again.
                if (g->symbol == wanted && g->subscribed && !g->refused) return {};
                old = g->symbol;
            }
            // Set before the broker is asked: from now on only the new
            // symbol's data reaches the page, also while the calls run.
            *g = MarketDataSymbol{wanted, handle, false, g->change + 1};
        }
        // Moving from "AAA" to "BBB" adds BBB and removes AAA; from "AAA" to none only removes
        // AAA; retrying "AAA" adds it again without a removal.
        std::vector<std::string> add, remove;
        if (wanted) add.push_back(*wanted);
        if (old && old != wanted) remove.push_back(*old);
        // Both calls are made even if the first fails; the errors are looked at only after the
        // outcome is recorded.
        auto depth = handle->subscribe_depth(add, remove);
        auto prints = handle->subscribe_timeandsale(add, remove);
        {
            auto g = st->market_data.lock();
            // The data lock was free during the calls, so the record is marked only if it still
            // describes this session and symbol. One failed stream leaves subscribed false, which
            // lets the next request try again.
            if (g->handle.lock() == handle && g->symbol == wanted) g->subscribed = depth && prints;
        }
        if (!depth) return std::unexpected(depth.error());
        if (!prints) return std::unexpected(prints.error());
        return {};
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r)
        co_return fail(fmt::format("Market data subscribe failed: {}", r->error().to_string()));
    co_return ok_null();
}

Awaitable cmd_request_short_locate(ShellContext& ctx, std::string symbol, std::int64_t quantity,
                                   std::string destination) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    // The captures are copies, so the request does not depend on the coroutine's parameters.
    // Success means only that the broker took the request; the pump forwards locate updates as
    // separate events.
    auto task = [handle, symbol, quantity, destination] {
        return handle->request_short_locate(symbol, quantity, destination);
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(r->error().to_string());
    co_return ok_null();
}

Awaitable cmd_accept_short_locate(ShellContext& ctx, std::string locate_id) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    auto task = [handle, locate_id] { return handle->accept_short_locate(locate_id); };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(r->error().to_string());
    co_return ok_null();
}

Awaitable cmd_decline_short_locate(ShellContext& ctx, std::string locate_id) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    auto task = [handle, locate_id] { return handle->decline_short_locate(locate_id); };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(r->error().to_string());
    co_return ok_null();
}

}  // namespace velmora::gui
