/*
 * Keeps bracket orders (an entry, its stop and an optional target) moving from placement to their
 * end. A state machine per bracket decides what to do; the code here feeds it order reports and
 * broker answers, journals its progress, shows the list to the page and carries out the actions it
 * returns. Control runs in a circle: a report or answer changes the machine under the book's lock,
 * publish saves and sends the result, dispatch hands the actions to a worker, and execute calls
 * the broker and feeds its answer back. The state's lock and the book's lock are taken one after
 * the other, not nested, and no broker call is made under either.
 */
#include "lib/brackets.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "debug.hpp"
#include "lib/commands.hpp"
#include "lib/diagnostics.hpp"
#include "lib/gui_state.hpp"
#include "lib/journal_db.hpp"

namespace velmora::gui {

using bracket::Action;
using bracket::Actions;
using bracket::Leg;
using bracket::Machine;

// Each leg has the same four columns, matching the fields of a leg snapshot. IF NOT EXISTS leaves
// a table that is already there untouched, so a column added here does not reach existing
// databases by itself.
const char* const kCreateBracketsTable =
    "CREATE TABLE IF NOT EXISTS brackets ("
    "id TEXT PRIMARY KEY, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at TEXT, "
    "account_id TEXT, "
    "symbol TEXT NOT NULL, "
    "side TEXT NOT NULL, "
    "quantity REAL NOT NULL, "
    "entry_type TEXT NOT NULL, "
    "entry_price REAL, "
    "stop_price REAL NOT NULL, "
    "target_price REAL, "
    "risk REAL, "
    "target_r REAL, "
    "native INTEGER NOT NULL, "
    "phase TEXT NOT NULL, "
    "released INTEGER NOT NULL DEFAULT 0, "
    "filled REAL NOT NULL DEFAULT 0, "
    "entry_chain_id TEXT, entry_live INTEGER, entry_lost INTEGER, entry_filled_before REAL, "
    "stop_chain_id TEXT, stop_live INTEGER, stop_lost INTEGER, stop_filled_before REAL, "
    "target_chain_id TEXT, target_live INTEGER, target_lost INTEGER, target_filled_before REAL, "
    "unprotected TEXT)";

namespace {

constexpr std::string_view kOrderAlertEvent = "order-alert";
constexpr Leg kLegs[] = {Leg::Entry, Leg::Stop, Leg::Target};

// The leg's enum value is its slot in an entry's `shown` ids, so reordering the enum also moves
// those slots.
int index_of(Leg leg) { return static_cast<int>(leg); }

// Expects upper-case text: any side other than exactly "BUY" counts as a sell and is closed with a
// BUY.
std::string closing_side(const bracket::Plan& p) { return p.side == "BUY" ? "SELL" : "BUY"; }

// Takes the best figure the report offers, without its sign. A reported filled quantity wins;
// otherwise -100 ordered with -40 remaining gives 60, never less than zero; otherwise a filled or
// completed order counts in full. A report with none of these counts as 0.
double filled_of(const Order& o) {
    if (o.filledQuantity) return std::fabs(*o.filledQuantity);
    if (o.quantity && o.remainingQuantity) return std::max(0.0, std::fabs(*o.quantity) - std::fabs(*o.remainingQuantity));
    if (o.quantity && (o.status == "FILLED" || o.status == "COMPLETED")) return std::fabs(*o.quantity);
    return 0;
}

// The first instrument with this symbol decides, and it may itself have no id. Callers pass an
// empty result on to the broker call rather than refuse the order.
std::optional<std::string> instrument_id_for(const AppState& state, const std::string& symbol) {
    for (const auto& inst : state.instruments)
        if (inst.symbol == symbol) return inst.id;
    return std::nullopt;
}

// The state's order known to a bracket by `id` (its chain id, or the order id
// a broker that keeps brackets answered).
const Order* order_by_id(const AppState& state, const std::string& id) {
    for (const auto& o : state.orders)
        if (o.orderChainId == id || o.orderId == id) return &o;
    return nullptr;
}

nlohmann::json opt(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Serves both the page's list and the comparison text in save_changed_locked, so a member added
// here also triggers journal writes when it changes.
nlohmann::json record_json(const BracketBook::Entry& e) {
    const Machine& m = e.machine;
    const bracket::Plan& p = m.plan();
    auto chain = [&](Leg leg) {
        // The id that the order reports show is preferred over the one the machine follows, so the
        // page can match the leg to a row in its order list.
        const auto& shown = e.shown[index_of(leg)];
        return opt(shown ? shown : m.chain(leg));
    };
    return {{"id", e.id},
            {"account", opt(e.account)},
            {"symbol", p.symbol},
            {"side", p.side},
            {"quantity", p.quantity},
            {"entryType", p.entry_type},
            {"entryPrice", opt(p.entry_price)},
            {"stopPrice", p.stop_price},
            {"targetPrice", opt(p.target_price)},
            {"risk", opt(p.risk)},
            {"targetR", opt(p.target_r)},
            {"entryChainId", chain(Leg::Entry)},
            {"stopChainId", chain(Leg::Stop)},
            {"targetChainId", chain(Leg::Target)},
            {"filled", m.entry_filled()},
            {"phase", std::string(bracket::to_string(m.phase()))},
            {"native", m.native()},
            {"unprotected", opt(m.unprotected())}};
}

using journal::bind_real;
using journal::bind_text;
using journal::Stmt;
std::optional<std::string> col_text(sqlite3_stmt* s, int i) { return journal::column_text(s, i); }
std::optional<double> col_real(sqlite3_stmt* s, int i) { return journal::column_real(s, i); }

}  // namespace

// ---- journal ------------------------------------------------------------------

BracketJournal::~BracketJournal() {
    if (db_) sqlite3_close_v2(db_);
}

// Opens on first use and does nothing once open. A failed attempt leaves db_ empty, so the next
// save or read tries again.
std::expected<void, std::string> BracketJournal::open() {
    if (db_) return {};
    auto db = journal::open_db(path_, {kCreateBracketsTable}, "brackets table");
    if (!db) return std::unexpected(db.error());
    db_ = *db;
    return {};
}

// Inserts a bracket the first time and afterwards updates only its progress: phase, released,
// filled, the legs and the unprotected text. The plan, account and native columns keep what the
// first insert wrote, so a change to those in memory would not reach an existing row. created_at
// is left to its default and survives updates, which keeps the reading order stable.
std::expected<void, std::string> BracketJournal::save(const Row& row) {
    if (auto o = open(); !o) return o;
    Stmt st;
    const char* sql =
        "INSERT INTO brackets (id, account_id, symbol, side, quantity, entry_type, entry_price, stop_price, "
        "target_price, risk, target_r, native, phase, released, filled, "
        "entry_chain_id, entry_live, entry_lost, entry_filled_before, "
        "stop_chain_id, stop_live, stop_lost, stop_filled_before, "
        "target_chain_id, target_live, target_lost, target_filled_before, unprotected, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
        "?22, ?23, ?24, ?25, ?26, ?27, ?28, datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET phase = excluded.phase, released = excluded.released, "
        "filled = excluded.filled, entry_chain_id = excluded.entry_chain_id, entry_live = excluded.entry_live, "
        "entry_lost = excluded.entry_lost, entry_filled_before = excluded.entry_filled_before, "
        "stop_chain_id = excluded.stop_chain_id, stop_live = excluded.stop_live, stop_lost = excluded.stop_lost, "
        "stop_filled_before = excluded.stop_filled_before, target_chain_id = excluded.target_chain_id, "
        "target_live = excluded.target_live, target_lost = excluded.target_lost, "
        "target_filled_before = excluded.target_filled_before, unprotected = excluded.unprotected, "
        "updated_at = excluded.updated_at";
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK)
        return std::unexpected(fmt::format("Failed to write a bracket: {}", sqlite3_errmsg(db_)));
    const auto& p = row.plan;
    const auto& s = row.snapshot;
    bind_text(st.s, 1, row.id);
    bind_text(st.s, 2, row.account);
    bind_text(st.s, 3, p.symbol);
    bind_text(st.s, 4, p.side);
    bind_real(st.s, 5, p.quantity);
    bind_text(st.s, 6, p.entry_type);
    bind_real(st.s, 7, p.entry_price);
    bind_real(st.s, 8, p.stop_price);
    bind_real(st.s, 9, p.target_price);
    bind_real(st.s, 10, p.risk);
    bind_real(st.s, 11, p.target_r);
    sqlite3_bind_int(st.s, 12, row.native ? 1 : 0);
    bind_text(st.s, 13, std::string(bracket::to_string(s.phase)));
    sqlite3_bind_int(st.s, 14, s.released ? 1 : 0);
    bind_real(st.s, 15, row.filled);
    // Each leg takes four parameters in the order of the column list: entry 16 to 19, stop 20 to
    // 23, target 24 to 27. The text bound after the loop is therefore fixed at 28, and a further
    // leg field would shift it.
    int i = 16;
    for (const bracket::LegSnapshot* l : {&s.entry, &s.stop, &s.target}) {
        bind_text(st.s, i++, l->chain);
        sqlite3_bind_int(st.s, i++, l->live ? 1 : 0);
        sqlite3_bind_int(st.s, i++, l->lost ? 1 : 0);
        bind_real(st.s, i++, l->filled_before);
    }
    bind_text(st.s, 28, row.unprotected);
    if (sqlite3_step(st.s) != SQLITE_DONE)
        return std::unexpected(fmt::format("Failed to write a bracket: {}", sqlite3_errmsg(db_)));
    return {};
}

// Reads only the brackets still in phase entering or open, oldest first; the id breaks ties
// between rows created in the same second. An error part-way returns no rows at all, not the ones
// read so far.
std::expected<std::vector<BracketJournal::Row>, std::string> BracketJournal::open_rows() {
    if (auto o = open(); !o) return std::unexpected(o.error());
    Stmt st;
    const char* sql =
        "SELECT id, account_id, symbol, side, quantity, entry_type, entry_price, stop_price, target_price, risk, "
        "target_r, native, phase, released, filled, "
        "entry_chain_id, entry_live, entry_lost, entry_filled_before, "
        "stop_chain_id, stop_live, stop_lost, stop_filled_before, "
        "target_chain_id, target_live, target_lost, target_filled_before, unprotected "
        "FROM brackets WHERE phase IN ('entering', 'open') ORDER BY created_at, id";
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK)
        return std::unexpected(fmt::format("Failed to read the brackets: {}", sqlite3_errmsg(db_)));
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        Row r;
        r.id = col_text(st.s, 0).value_or("");
        r.account = col_text(st.s, 1);
        r.plan.symbol = col_text(st.s, 2).value_or("");
        r.plan.side = col_text(st.s, 3).value_or("");
        r.plan.quantity = col_real(st.s, 4).value_or(0);
        r.plan.entry_type = col_text(st.s, 5).value_or("");
        r.plan.entry_price = col_real(st.s, 6);
        r.plan.stop_price = col_real(st.s, 7).value_or(0);
        r.plan.target_price = col_real(st.s, 8);
        r.plan.risk = col_real(st.s, 9);
        r.plan.target_r = col_real(st.s, 10);
        r.native = sqlite3_column_int(st.s, 11) != 0;
        // A phase text that phase_from does not know is taken as Entering, so the row is still
        // followed instead of being lost.
        r.snapshot.phase = bracket::phase_from(col_text(st.s, 12).value_or("")).value_or(bracket::Phase::Entering);
        r.snapshot.released = sqlite3_column_int(st.s, 13) != 0;
        r.filled = col_real(st.s, 14).value_or(0);
        // Result columns count from 0 while the parameters in save count from 1, so the same legs
        // start at 15 here and the last column is 27. The SELECT list and these numbers must
        // change together.
        int i = 15;
        for (bracket::LegSnapshot* l : {&r.snapshot.entry, &r.snapshot.stop, &r.snapshot.target}) {
            l->chain = col_text(st.s, i++);
            l->live = sqlite3_column_int(st.s, i++) != 0;
            l->lost = sqlite3_column_int(st.s, i++) != 0;
            l->filled_before = col_real(st.s, i++).value_or(0);
        }
        r.unprotected = col_text(st.s, 27);
        rows.push_back(std::move(r));
    }
    // The loop ends on anything that is not a row, so the last code has to be checked to tell the
    // end of the table from a read error.
    if (rc != SQLITE_DONE) return std::unexpected(fmt::format("Failed to read the brackets: {}", sqlite3_errmsg(db_)));
    return rows;
}

// ---- the book -----------------------------------------------------------------

void BracketBook::attach(std::shared_ptr<EventSink> sink, Runner runner) {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
    runner_ = std::move(runner);
}

// From here on run returns false and dispatch logs each action as not sent. The sink is kept, so
// the page can still be told.
void BracketBook::detach() {
    std::lock_guard lk(mu_);
    runner_ = nullptr;
}

// Dropping the open journal makes the next save or load open the new path.
void BracketBook::set_db_path(std::filesystem::path p) {
    std::lock_guard lk(mu_);
    db_path_ = std::move(p);
    journal_.reset();
}

std::shared_ptr<EventSink> BracketBook::sink() const {
    std::lock_guard lk(mu_);
    return sink_;
}

// The runner is copied out and called without the lock, so a slow runner does not hold up the book
// and one that calls back into it does not deadlock. False means there was no runner or it refused
// the task.
bool BracketBook::run(std::function<void()> task) const {
    Runner runner;
    {
        std::lock_guard lk(mu_);
        runner = runner_;
    }
    return runner && runner(std::move(task));
}

std::string BracketBook::next_id() {
    // Unique across restarts too: the journal keeps earlier sessions' ids.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The counter keeps two ids made in the same millisecond apart, for example b1700000000000-1
    // and b1700000000000-2. This takes the lock itself, so it must not be called with the lock
    // held.
    std::lock_guard lk(mu_);
    return fmt::format("b{}-{}", now, ++counter_);
}

std::string BracketBook::json_locked() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries_) list.push_back(record_json(e));
    return list.dump();
}

// Writes only the brackets whose text differs from the one last saved, so calling it after every
// small change is cheap. The caller holds the lock.
void BracketBook::save_changed_locked() {
    for (auto& e : entries_) {
        const bracket::Snapshot snap = e.machine.snapshot();
        nlohmann::json key = record_json(e);
        // The page's record leaves out each leg's live, lost and filled-before values and the
        // released flag. They are added to the comparison text because the journal stores them;
        // otherwise a change in only one of them would not be saved and a restart would resume
        // from old values.
        for (const bracket::LegSnapshot* l : {&snap.entry, &snap.stop, &snap.target})
            key["legs"].push_back({opt(l->chain), l->live, l->lost, l->filled_before});
        key["released"] = snap.released;
        std::string text = key.dump();
        if (text == e.saved) continue;
        if (!journal_) {
            std::optional<std::filesystem::path> path = db_path_;
            if (!path) {
                auto cfg = default_config_path();
                if (!cfg) {
                    log_line(fmt::format("[bracket] not journalled: {}", cfg.error().to_string()));
                    // Returns rather than going on to the next bracket, since the missing path
                    // would stop all of them alike.
                    return;
                }
                path = cfg->replace_filename("orders.db");
            }
            journal_ = std::make_unique<BracketJournal>(*path);
        }
        BracketJournal::Row row{e.id, e.account, e.machine.plan(), snap, e.machine.native(), e.machine.entry_filled(),
                                e.machine.unprotected()};
        if (auto w = journal_->save(row); !w) {
            log_line(fmt::format("[bracket] {}", w.error()));
            // The saved text stays as it was, so this bracket is tried again at the next publish,
            // and the others are still written.
            continue;
        }
        e.saved = std::move(text);
    }
}

// Returns the journal's unfinished brackets that the book does not hold yet. A journal that cannot
// be read gives an empty list, so the program starts without resumed brackets rather than failing.
std::vector<BracketJournal::Row> BracketBook::load_open() {
    std::lock_guard lk(mu_);
    if (!journal_) {
        std::optional<std::filesystem::path> path = db_path_;
        if (!path) {
            auto cfg = default_config_path();
            if (!cfg) return {};
            path = cfg->replace_filename("orders.db");
        }
        journal_ = std::make_unique<BracketJournal>(*path);
    }
    auto rows = journal_->open_rows();
    if (!rows) {
        log_line(fmt::format("[bracket] {}", rows.error()));
        return {};
    }
    std::vector<BracketJournal::Row> out;
    for (auto& r : *rows) {
        // Brackets already in memory are newer than their rows. Without this test a second resume
        // would add them twice, and each copy would act on the same orders.
        const bool held = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == r.id; });
        if (!held) out.push_back(std::move(r));
    }
    return out;
}

// ---- running the machine --------------------------------------------------------

namespace {

// Declared early because the calls form a loop: answer calls dispatch, dispatch starts execute,
// and execute ends in answer.
void dispatch(GuiState& st, const std::string& id, const Actions& actions);

// After a change under the book's lock: journal it, and tell the page when
// the list changed. Call without the lock.
void publish(GuiState& st) {
    std::optional<std::string> text;
    {
        // Saving and building the list happen under one hold of the lock, so the journal and the
        // page see the same state. Once a list has been sent, an emptied book is still published,
        // as an empty list.
        std::lock_guard lk(st.brackets.mutex());
        // A session that never had a bracket sends no list.
        if (st.brackets.entries().empty() && !st.brackets.last_sent_json) return;
        st.brackets.save_changed_locked();
        std::string now = st.brackets.json_locked();
        if (st.brackets.last_sent_json != now) {
            st.brackets.last_sent_json = now;
            text = std::move(now);
        }
    }
    if (!text) return;
    // Sent after the lock is released, so the sink cannot block other threads that need the book.
    if (auto sink = st.brackets.sink()) emit_event(*sink, kBracketsEvent, std::move(*text));
}

// The caller holds the book's lock for as long as it uses the pointer. An unknown id gives null,
// which callers treat as a bracket that is gone.
BracketBook::Entry* find_entry(GuiState& st, const std::string& id) {
    for (auto& e : st.brackets.entries())
        if (e.id == id) return &e;
    return nullptr;
}

void raise_unprotected(GuiState& st, const std::string& id, const Action& a) {
    std::string symbol;
    std::optional<std::string> chain;
    {
        std::lock_guard lk(st.brackets.mutex());
        if (auto* e = find_entry(st, id)) {
            symbol = e->machine.plan().symbol;
            // Names the order of the leg the alert is about and falls back to the entry. A stop
            // that was never accepted has no id of its own, so the alert then points to the entry
            // it should have protected.
            for (Leg leg : {a.leg, Leg::Entry}) {
                chain = e->shown[index_of(leg)] ? e->shown[index_of(leg)] : e->machine.chain(leg);
                if (chain) break;
            }
        }
    }
    log_line(fmt::format("[order] {}", a.text));
    nlohmann::json alert = {
        {"kind", "unprotected"}, {"symbol", symbol}, {"orderChainId", opt(chain)}, {"text", a.text}};
    if (auto sink = st.brackets.sink()) emit_event(*sink, kOrderAlertEvent, alert.dump());
}

// Feeds one answer to the bracket `id` and runs what follows from it.
std::vector<bracket::LegOrder> leg_orders(BracketBook::Entry& e, const std::vector<Order>& orders);

// What has been reported already of the bracket's orders.
std::vector<bracket::LegOrder> reported_locked(GuiState& st, BracketBook::Entry& e) {
    // Looks up each leg's current id among the reports kept by supervise_brackets, and passes
    // those found through leg_orders. Legs without an id, or not yet reported, are left out.
    std::vector<Order> known;
    for (Leg leg : kLegs) {
        if (auto chain = e.machine.chain(leg)) {
            if (auto it = st.brackets.recent.find(*chain); it != st.brackets.recent.end()) known.push_back(it->second);
        }
    }
    return leg_orders(e, known);
}

// Under the lock, fn changes the machine and returns what follows; it must not take the book's
// lock or call the broker. Reports that came before the answer are then replayed: if order 77 was
// reported filled before the broker's answer named it, the machine first learns the id 77 from fn
// and then sees the fill. If the bracket is gone, fn is not run.
template <class Fn>
void answer(GuiState& st, const std::string& id, Fn fn) {
    Actions next;
    {
        std::lock_guard lk(st.brackets.mutex());
        if (auto* e = find_entry(st, id)) {
            next = fn(e->machine);
            // The order the answer names may have been reported before it.
            if (auto reports = reported_locked(st, *e); !reports.empty()) {
                auto more = e->machine.observe(reports);
                next.insert(next.end(), more.begin(), more.end());
            }
        }
    }
    // Publishing comes before dispatching, so the journal save is tried before the next broker
    // call. Both need the lock free.
    publish(st);
    dispatch(st, id, next);
}

// The latest report of the bracket's order `chain`: the state's, else the
// one the bracket saw last.
std::optional<Order> latest(GuiState& st, const std::string& id, const std::string& chain) {
    {
        // The state's order list is preferred because it is the fresher source. The copy in `seen`
        // covers an order that has since left that list. Returning a copy lets the caller keep it
        // after the lock is gone.
        auto g = st.state.lock();
        if (*g) {
            if (const Order* o = order_by_id(**g, chain)) return *o;
        }
    }
    std::lock_guard lk(st.brackets.mutex());
    if (auto* e = find_entry(st, id)) {
        if (auto it = e->seen.find(chain); it != e->seen.end()) return it->second;
    }
    return std::nullopt;
}

// The id the broker cancels `leg` by: the chain id its orders show, where a
// broker answered the bracket with order ids.
std::string cancel_id(GuiState& st, const std::string& id, Leg leg, const std::string& known_as) {
    // The shown id is used only while the leg is still known by the given id. After a replacement
    // it could belong to a different order, and then the given id is used as it is.
    std::lock_guard lk(st.brackets.mutex());
    if (auto* e = find_entry(st, id); e && e->shown[index_of(leg)] && e->machine.chain(leg) == known_as)
        return *e->shown[index_of(leg)];
    return known_as;
}

// An order nothing is known about counts as not final, so a failed broker call on it is reported
// as a failure.
bool shows_final(GuiState& st, const std::string& id, const std::string& chain) {
    const auto o = latest(st, id, chain);
    return o && order_is_final(*o);
}

// One action against the broker, on the calling (blocking) thread.
void execute(GuiState& st, const std::string& id, const Action& a) {
    // The copy keeps the connection object alive through the call, even if the shared handle is
    // cleared meanwhile. Plan and account are copied below for the same reason: the lock is not
    // held while the broker answers.
    std::shared_ptr<BrokerHandle> handle = *st.handle.lock();
    std::optional<bracket::Plan> plan;
    std::optional<std::string> account;
    {
        std::lock_guard lk(st.brackets.mutex());
        if (auto* e = find_entry(st, id)) {
            plan = e->machine.plan();
            account = e->account;
        }
    }
    if (!plan) return;
    const Leg leg = a.leg;
    // Being offline is fed to the machine as a failure, so that it can react to a missing exit
    // instead of waiting for an answer.
    if (!handle) {
        answer(st, id, [&](Machine& m) { return m.failed(leg, std::string(kNotConnected)); });
        return;
    }
    debug_line(fmt::format("[bracket] {} {} {} qty={} chain={}", id,
                           a.kind == Action::Kind::Place    ? "place"
                           : a.kind == Action::Kind::Resize ? "resize"
                                                            : "cancel",
                           bracket::to_string(leg), a.quantity, debug_opt(a.chain_id)));
    switch (a.kind) {
        case Action::Kind::Place: {
            // Held from the account check until the order is out, so the account cannot be
            // switched between the two. The check applies only when both accounts are known; an
            // exit must not land on an account other than its entry's.
            std::shared_lock switching(st.gate.switching());
            if (auto on = st.gate.account(); on && account && *on != *account) {
                answer(st, id, [&](Machine& m) { return m.failed(leg, account_changed_text(*on, *account)); });
                return;
            }
            std::optional<std::string> instrument_id;
            {
                auto g = st.state.lock();
                if (*g) instrument_id = instrument_id_for(**g, plan->symbol);
            }
            const bool stop = leg == Leg::Stop;
            // Only exits are placed here. For a BUY of 100 with stop 9.5 and target 11, the stop
            // leg becomes a SELL STOP_MARKET with stop price 9.5 and no limit, and the target leg
            // a SELL LIMIT at 11. The quantity comes from the action, not the plan, since the
            // machine may ask for less than the full size.
            auto sent = handle->place_order(plan->symbol, closing_side(*plan), stop ? "STOP_MARKET" : "LIMIT",
                                            a.quantity, stop ? std::nullopt : plan->target_price,
                                            stop ? std::optional<double>(plan->stop_price) : std::nullopt, "DAY",
                                            std::string("CLOSING"), instrument_id);
            // The order is out, so an account switch need not wait for the journal write and
            // events that follow.
            switching.unlock();
            if (!sent) {
                const std::string why = sent.error().to_string();
                answer(st, id, [&](Machine& m) { return m.failed(leg, why); });
                return;
            }
            const SentOrderRef ref = sent_order_ref(*sent);
            // The chain id is preferred and the order id stands in for it. With neither, later
            // reports could not be matched to the leg, so this counts as a failure although the
            // broker took the order.
            const auto chain = ref.chain_id ? ref.chain_id : ref.order_id;
            if (!chain) {
                answer(st, id, [&](Machine& m) { return m.failed(leg, "the broker's answer names no order"); });
                return;
            }
            answer(st, id, [&](Machine& m) { return m.placed(leg, *chain); });
            return;
        }
        case Action::Kind::Resize: {
            const std::string chain = a.chain_id.value_or("");
            std::optional<Order> working = latest(st, id, chain);
            if (working && order_is_final(*working)) working.reset();
            std::optional<std::string> on_account;
            {
                // Read before the change is sent, so that a replacement is logged under the
                // account selected at that moment.
                auto g = st.state.lock();
                if (*g) on_account = (*g)->current_account_id();
            }
            // Ended meanwhile: the reports settle the leg.
            if (!working) {
                answer(st, id, [&](Machine& m) { return m.resized(leg, chain); });
                return;
            }
            OrderChange change;
            change.quantity = a.quantity;
            auto changed = handle->modify_order(*working, change);
            if (!changed) {
                const Error& e = changed.error();
                const bool gone = e.kind() == Error::Kind::NotReplaced;
                // An order can fill or be cancelled while the change is under way. If the latest
                // report shows it final, the error is no failed resize, and its own report tells
                // the machine how it ended. NotReplaced skips this test and is passed on with the
                // gone flag set.
                if (!gone && shows_final(st, id, chain)) {
                    answer(st, id, [&](Machine& m) { return m.resized(leg, chain); });
                    return;
                }
                const std::string why = gone ? e.detail() : e.to_string();
                answer(st, id, [&](Machine& m) { return m.failed(leg, why, gone); });
                return;
            }
            constexpr std::string_view kReplacedPrefix = "Replaced: new order ";
            std::string now_chain = chain;
            // Some changes are carried out by replacing the order, and the answer then carries the
            // new ids after this prefix. The machine must follow the new id, or it would miss all
            // later reports. Any other answer, or one without ids, keeps the old id.
            if (changed->starts_with(kReplacedPrefix)) {
                const SentOrderRef ref = sent_order_ref(std::string_view(*changed).substr(kReplacedPrefix.size()));
                if (ref.chain_id || ref.order_id) {
                    now_chain = ref.chain_id ? *ref.chain_id : *ref.order_id;
                    auto g = st.order_logger.lock();
                    if (*g) (*g)->log_replacement(on_account.value_or(""), chain, ref.chain_id, ref.order_id);
                }
            }
            answer(st, id, [&](Machine& m) { return m.resized(leg, now_chain); });
            return;
        }
        case Action::Kind::Cancel: {
            const std::string chain = a.chain_id.value_or("");
            std::optional<std::string> on_account;
            {
                auto g = st.state.lock();
                if (*g) on_account = (*g)->current_account_id();
            }
            auto done = handle->cancel_order(on_account.value_or(account.value_or("")), cancel_id(st, id, leg, chain));
            // A refused cancel is fine when the order has already ended, because nothing is left
            // working. It is a failure only when the order is not known to be final.
            if (!done && !shows_final(st, id, chain)) {
                const std::string why = done.error().to_string();
                answer(st, id, [&](Machine& m) { return m.failed(leg, why); });
                return;
            }
            answer(st, id, [&](Machine& m) { return m.cancelled(leg); });
            return;
        }
        // Alerts are raised by dispatch and release_brackets and do not reach the broker.
        case Action::Kind::Alert:
            return;
    }
}

// Alerts go out at once on the calling thread; the rest is handed to the runner in list order.
// Call it without the book's lock, since raising an alert takes it.
void dispatch(GuiState& st, const std::string& id, const Actions& actions) {
    for (const Action& a : actions) {
        if (a.kind == Action::Kind::Alert) {
            raise_unprotected(st, id, a);
            continue;
        }
        GuiState* s = &st;
        // The id and action are captured by copy because the list is gone by the time a worker
        // runs. The state is captured as a bare pointer and must outlive the tasks, so detach the
        // runner before tearing it down.
        if (!st.brackets.run([s, id, a] { execute(*s, id, a); })) {
            // No worker to run it (the program is closing): said, not dropped silently.
            log_line(fmt::format("[bracket] {} {} not sent: no worker", id, bracket::to_string(a.leg)));
        }
    }
}

// The bracket's orders as the state shows them.
std::vector<bracket::LegOrder> leg_orders(BracketBook::Entry& e, const std::vector<Order>& orders) {
    std::vector<bracket::LegOrder> out;
    for (const auto& o : orders) {
        std::optional<std::string> id;
        std::optional<Leg> leg;
        // The chain id is tried first, then the order id, and the one the machine recognises
        // becomes the leg's name in the report. Orders that match neither belong to something else
        // and are skipped.
        for (const auto* candidate : {&o.orderChainId, &o.orderId}) {
            if (!*candidate) continue;
            if ((leg = e.machine.leg_of(**candidate))) {
                id = **candidate;
                break;
            }
        }
        if (!leg) continue;
        // If a broker answered with order id 77 and the report carries chain 900 and order 77, the
        // match is made on 77 and 900 is remembered for display and cancelling. An id that is no
        // longer the leg's current one leaves the remembered value alone.
        if (o.orderChainId && e.machine.chain(*leg) == id) e.shown[index_of(*leg)] = o.orderChainId;
        e.seen[*id] = o;
        // Short quantities may be negative in a report, so sizes are passed on without their sign.
        out.push_back(bracket::LegOrder{*id, std::fabs(o.quantity.value_or(0)), filled_of(o), order_is_final(o),
                                        o.status.value_or(""), o.rejectReason});
    }
    return out;
}

std::vector<std::pair<std::string, Actions>> observe_locked(GuiState& st, const std::vector<Order>& orders,
                                                            const std::optional<std::string>& account) {
    // Actions are collected rather than run, because the caller holds the lock that dispatch and
    // execute need. A bracket is skipped when its account is known to differ from the one these
    // orders came from, as its own orders are not in the list.
    std::vector<std::pair<std::string, Actions>> work;
    for (auto& e : st.brackets.entries()) {
        if (e.account && account && *e.account != *account) continue;
        if (e.machine.finished()) continue;
        auto reports = leg_orders(e, orders);
        if (reports.empty()) continue;
        auto actions = e.machine.observe(reports);
        if (!actions.empty()) work.emplace_back(e.id, std::move(actions));
    }
    return work;
}

}  // namespace

// Run this after the state's orders change. It copies the orders out, so the state's lock is free
// again before the machines work through them. Without a state nothing happens, not even a
// publish.
void supervise_brackets(GuiState& st) {
    std::vector<Order> orders;
    std::optional<std::string> account;
    {
        auto g = st.state.lock();
        if (!*g) return;
        orders = (*g)->orders;
        account = (*g)->current_account_id();
    }
    std::vector<std::pair<std::string, Actions>> work;
    {
        std::lock_guard lk(st.brackets.mutex());
        // Reports are remembered even while the book is empty: an entry can fill before
        // cmd_place_bracket has added its bracket, and answer then finds the fill here. Both ids
        // are keys because the broker's answer may name either one.
        for (const auto& o : orders) {
            if (o.orderChainId) st.brackets.recent[*o.orderChainId] = o;
            if (o.orderId) st.brackets.recent[*o.orderId] = o;
        }
        if (st.brackets.entries().empty()) return;
        work = observe_locked(st, orders, account);
    }
    publish(st);
    for (const auto& [id, actions] : work) dispatch(st, id, actions);
}

namespace {

// Applies fn under the lock to each bracket that knows this order id, then publishes and
// dispatches what it returned. An order that belongs to no bracket changes nothing, so callers
// need not check first.
template <class Fn>
void on_leg(GuiState& st, const std::string& chain, Fn fn) {
    std::vector<std::pair<std::string, Actions>> work;
    {
        std::lock_guard lk(st.brackets.mutex());
        for (auto& e : st.brackets.entries()) {
            if (!e.machine.leg_of(chain)) continue;
            auto actions = fn(e.machine);
            if (!actions.empty()) work.emplace_back(e.id, std::move(actions));
        }
    }
    publish(st);
    for (const auto& [id, actions] : work) dispatch(st, id, actions);
}

}  // namespace

// Tells the machine that its order is being cancelled from outside the bracket. The empty action
// list means no broker call follows from this step.
void brackets_cancelling(GuiState& st, const std::string& chain_id) {
    on_leg(st, chain_id, [&](Machine& m) {
        m.cancelling(chain_id);
        return Actions{};
    });
}

void brackets_replacing(GuiState& st, const std::string& chain_id) {
    on_leg(st, chain_id, [&](Machine& m) {
        m.replacing(chain_id);
        return Actions{};
    });
}

// Moves the leg to the new id. Unlike the two steps before it, this can return actions, and they
// are dispatched.
void brackets_replaced(GuiState& st, const std::string& old_chain, const std::string& new_chain) {
    on_leg(st, old_chain, [&](Machine& m) { return m.replaced(old_chain, new_chain); });
}

void brackets_replace_failed(GuiState& st, const std::string& chain_id, const std::string& reason, bool gone) {
    on_leg(st, chain_id, [&](Machine& m) { return m.replace_failed(chain_id, reason, gone); });
}

// Gives up the brackets of these symbols so a position can be closed without their exits in the
// way. It returns the ids whose cancel was accepted or no longer needed, and those that failed
// with the reason, so the caller can decide whether to go on.
Released release_brackets(GuiState& st, BrokerHandle& handle, const std::vector<std::string>& symbols) {
    std::set<std::string> wanted;
    // Plans hold upper-case symbols, so the given ones are raised to match; the lookup is exact.
    for (const auto& s : symbols) wanted.insert(to_upper(s));
    std::optional<std::string> account;
    {
        auto g = st.state.lock();
        if (*g) account = (*g)->current_account_id();
    }
    std::vector<std::pair<std::string, Actions>> work;
    {
        std::lock_guard lk(st.brackets.mutex());
        for (auto& e : st.brackets.entries()) {
            if (!wanted.contains(e.machine.plan().symbol) || e.machine.finished()) continue;
            if (e.account && account && *e.account != *account) continue;
            // Added even when release returns no actions, so that the count logged at the end
            // covers all the released brackets. All of them are released under one lock, before
            // the first cancel is sent.
            work.emplace_back(e.id, e.machine.release());
        }
    }
    // The released flag is offered to the journal before the cancels go out, so a restart in
    // between can resume the bracket as released.
    publish(st);
    Released out;
    for (const auto& [id, actions] : work) {
        for (const Action& a : actions) {
            if (a.kind == Action::Kind::Alert) {
                raise_unprotected(st, id, a);
                continue;
            }
            // Only cancels make sense while a position is being closed; any placing or resizing in
            // the list is dropped. A leg without an id has no order to cancel.
            if (a.kind != Action::Kind::Cancel || !a.chain_id) continue;
            // Cancelled here, not on a worker: the close waits on these.
            const Leg leg = a.leg;
            auto done = handle.cancel_order(account.value_or(""), cancel_id(st, id, leg, *a.chain_id));
            // An order that ended by itself meanwhile counts as asked, since it no longer stands
            // in the way of the close. The failure branch is reached only with an error present,
            // so reading it there is valid.
            if (done || shows_final(st, id, *a.chain_id)) {
                out.asked.push_back(*a.chain_id);
                answer(st, id, [&](Machine& m) { return m.cancelled(leg); });
            } else {
                out.failures.emplace_back(*a.chain_id, done.error().to_string());
                const std::string why = done.error().to_string();
                answer(st, id, [&](Machine& m) { return m.failed(leg, why); });
            }
        }
    }
    if (!work.empty()) log_line(fmt::format("[bracket] released {} bracket(s): {} cancel(s) asked", work.size(), out.asked.size()));
    return out;
}

void resume_brackets(GuiState& st) {
    // Loading takes the book's lock itself and so has to finish before the lock is taken below.
    auto rows = st.brackets.load_open();
    if (!rows.empty()) {
        std::lock_guard lk(st.brackets.mutex());
        for (auto& r : rows) {
            // Each machine continues from its stored snapshot. The saved text starts empty, so the
            // next publish writes the row once more and then has something to compare with.
            BracketBook::Entry e{r.id, r.account, Machine(r.plan, r.snapshot, r.native), {}, {}, {}};
            st.brackets.entries().push_back(std::move(e));
        }
        log_line(fmt::format("[bracket] resumed {} bracket(s) from the journal", rows.size()));
    }
    // Orders may have filled or ended while the program was closed, so the resumed machines are
    // shown the current list at once.
    supervise_brackets(st);
    // supervise_brackets leaves early when there is no state yet. This call makes sure the page
    // still gets the resumed list; when the list is unchanged, it sends nothing.
    publish(st);
}

// Returns the text of the first problem, or nothing when the plan may go out. Expects upper-case
// texts. The reference is the price the entry is expected to get; without one, the stop and target
// can only be checked against each other.
std::optional<std::string> bracket_plan_error(const bracket::Plan& p, std::optional<double> reference) {
    if (p.entry_type != "MARKET" && p.entry_type != "LIMIT")
        return fmt::format("Order refused: a bracket's entry must be MARKET or LIMIT, not \"{}\"", p.entry_type);
    // A price left on a MARKET entry is ignored here instead of being refused.
    const std::optional<double> entry_price = p.entry_type == "LIMIT" ? p.entry_price : std::nullopt;
    if (auto bad = order_field_error({p.symbol, p.side, p.entry_type, p.quantity, entry_price, std::nullopt})) return bad;
    const std::string closing = closing_side(p);
    // Each exit is checked as the order it would become: closing side, full quantity and its own
    // price. A bad exit is thus refused now and not after the entry has filled.
    if (auto bad = order_field_error({p.symbol, closing, "STOP_MARKET", p.quantity, std::nullopt, p.stop_price}))
        return bad;
    if (p.target_price) {
        if (auto bad = order_field_error({p.symbol, closing, "LIMIT", p.quantity, p.target_price, std::nullopt}))
            return bad;
    }
    const bool buy = p.side == "BUY";
    // Needs no reference, so it also guards a market entry without a quote. Equal prices are
    // refused.
    if (p.target_price && (buy ? *p.target_price <= p.stop_price : *p.target_price >= p.stop_price))
        return fmt::format("Order refused: a {} bracket's target {} must be {} its stop {}", p.side, *p.target_price,
                           buy ? "above" : "below", p.stop_price);
    // With a reference of 10, a BUY with stop 9.5 and target 11 passes. A stop at 10 is refused
    // because equality counts as the wrong side, and so is a target at 10. For a SELL the
    // directions are reversed.
    if (reference) {
        if (buy ? p.stop_price >= *reference : p.stop_price <= *reference)
            return fmt::format("Order refused: a {} bracket's stop {} must be {} its entry {}", p.side, p.stop_price,
                               buy ? "below" : "above", *reference);
        if (p.target_price && (buy ? *p.target_price <= *reference : *p.target_price >= *reference))
            return fmt::format("Order refused: a {} bracket's target {} must be {} its entry {}", p.side,
                               *p.target_price, buy ? "above" : "below", *reference);
    }
    return std::nullopt;
}

// ---- commands --------------------------------------------------------------------

Awaitable cmd_place_bracket(ShellContext& ctx, PlaceBracketArgs a) {
    bracket::Plan& p = a.plan;
    // Done before any lookup, because the instrument, price and position searches and the side
    // tests below compare exact text.
    p.symbol = to_upper(p.symbol);
    p.side = to_upper(p.side);
    p.entry_type = to_upper(p.entry_type);
    if (p.entry_type == "MARKET") p.entry_price.reset();
    debug_line(fmt::format("[order] place_bracket: symbol={} side={} type={} qty={} price={} stop={} target={}",
                           p.symbol, p.side, p.entry_type, p.quantity, debug_opt(p.entry_price), p.stop_price,
                           debug_opt(p.target_price)));
    // A limit entry is judged by its own price. A market entry uses the side of the quote it would
    // trade at, the ask for a BUY and the bid for a SELL, and stays without a reference when there
    // is no quote.
    std::optional<double> reference = p.entry_price;
    std::optional<std::string> instrument_id, position_effect;
    {
        auto g = co_await ctx.state->state.async_lock();
        if (*g) {
            instrument_id = instrument_id_for(**g, p.symbol);
            if (!reference) {
                if (auto q = (*g)->prices.find(p.symbol); q != (*g)->prices.end())
                    reference = p.side == "BUY" ? q->second.ask : q->second.bid;
            }
            for (const auto& pos : (*g)->positions) {
                // The first position in the symbol decides. An entry against it, such as a BUY
                // while the quantity is -50, is sent as CLOSING; otherwise the effect is left
                // open.
                if (pos.symbol != p.symbol) continue;
                if (pos.quantity && ((*pos.quantity > 0 && p.side == "SELL") || (*pos.quantity < 0 && p.side == "BUY")))
                    position_effect = "CLOSING";
                break;
            }
        }
    }
    if (auto refused = bracket_plan_error(p, reference)) {
        log_line(fmt::format("[order] REFUSED: {}", *refused));
        co_return fail(std::move(*refused));
    }
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    // Runs on a blocking thread, since the broker calls wait. It captures copies, so it does not
    // depend on the coroutine's own variables.
    auto task = [handle, a, instrument_id, position_effect, st = ctx.state]() -> CommandResult {
        const bracket::Plan& p = a.plan;
        // Held over the account check, the risk check and the sending, so all three apply to the
        // same account.
        std::shared_lock switching(st->gate.switching());
        if (auto refused = st->gate.account_error(a.account)) return std::unexpected(std::move(*refused));
        // The exits only ever reduce; the entry is what the limits weigh.
        const std::optional<double> entry_price = p.entry_type == "LIMIT" ? p.entry_price : std::nullopt;
        if (auto refused = risk_error(*st, {{p.symbol, p.side, p.entry_type, p.quantity, entry_price, std::nullopt}, {}},
                                      "place_bracket"))
            return std::unexpected(std::move(*refused));
        std::optional<std::string> account = st->gate.account();
        if (!account) {
            auto g = st->state.lock();
            if (*g) account = (*g)->current_account_id();
        }
        bracket::Snapshot start;
        std::string text;
        const bool native = handle->keeps_brackets();
        // A broker that keeps brackets gets all the legs in one call, and they start as live with
        // the ids it returned. Otherwise only the entry is sent, and the exits follow as Place
        // actions once the machine asks for them.
        if (native) {
            auto sent = handle->place_bracket(p, instrument_id);
            if (!sent) return std::unexpected(sent.error().to_string());
            start.entry = {sent->entry_order_id, true, false, 0};
            start.stop = {sent->stop_order_id, true, false, 0};
            if (sent->target_order_id) start.target = {*sent->target_order_id, true, false, 0};
            text = std::move(sent->text);
        } else {
            auto placed = handle->place_order(p.symbol, p.side, p.entry_type, p.quantity, entry_price, std::nullopt,
                                              "DAY", position_effect, instrument_id);
            if (!placed) return std::unexpected(placed.error().to_string());
            text = std::move(*placed);
            const SentOrderRef ref = sent_order_ref(text);
            const auto chain = ref.chain_id ? ref.chain_id : ref.order_id;
            if (!chain) {
                // The entry went out but cannot be followed: its exits never will.
                const std::string alert = bracket::unprotected_text(p.symbol, p.quantity, "entry not followed: the broker's answer names no order");
                log_line(fmt::format("[order] {}", alert));
                nlohmann::json j = {{"kind", "unprotected"}, {"symbol", p.symbol}, {"orderChainId", nullptr}, {"text", alert}};
                if (auto sink = st->brackets.sink()) emit_event(*sink, kOrderAlertEvent, j.dump());
                // Reported as a success because the entry did go out; an error could lead the user
                // to send it again. No bracket is added to the book, and the alert tells the user
                // that the exits are missing.
                return text;
            }
            start.entry = {*chain, true, false, 0};
        }
        // Released before the steps below, which write the journal, send events and may start
        // further actions.
        switching.unlock();
        // Taken before the lock below, because next_id locks the book itself.
        const std::string id = st->brackets.next_id();
        {
            std::lock_guard lk(st->brackets.mutex());
            st->brackets.entries().push_back(BracketBook::Entry{id, account, Machine(p, start, native), {}, {}, {}});
        }
        // A market entry may have been reported filled before its answer came.
        answer(*st, id, [](Machine&) { return Actions{}; });
        log_line(fmt::format("[bracket] {} {} {} {} stop {}{} ({})", id, p.side, p.quantity, p.symbol, p.stop_price,
                             p.target_price ? fmt::format(" target {}", *p.target_price) : std::string(),
                             native ? "kept by the broker" : "supervised"));
        // A market entry may have filled before this line: its exits go now.
        supervise_brackets(*st);
        publish(*st);
        return text;
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    // There are two layers of failure: the outer one means the task itself did not finish, the
    // inner one carries a refusal or the broker's error as text for the page.
    if (!r) co_return join_error(r.error());
    if (!*r) {
        log_line(fmt::format("[order] FAILED: {}", r->error()));
        co_return fail(r->error());
    }
    co_return ok_text(**r);
}

// Gives the page the same text that publish sends, for a page that has just loaded. The last-sent
// text is left alone, so this does not suppress a later event; an empty book gives an empty list.
Awaitable cmd_get_brackets(ShellContext& ctx) {
    std::string list;
    {
        std::lock_guard lk(ctx.state->brackets.mutex());
        list = ctx.state->brackets.json_locked();
    }
    co_return list;
}

}  // namespace velmora::gui
