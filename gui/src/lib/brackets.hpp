#pragma once
// Brackets in the shell: the one command every bracket goes out by, the book
// of the session's brackets with their journal in orders.db, and the
// supervisor that runs the bracket machine for a broker that keeps no
// brackets of its own (its actions go to the broker on the blocking workers).
// A broker that keeps brackets is only followed, so the page can show them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <sqlite3.h>

#include "bracket.hpp"
#include "bracket_machine.hpp"
#include "broker.hpp"
#include "lib/seams.hpp"

namespace velmora::gui {

struct GuiState;
struct ShellContext;

inline constexpr std::string_view kBracketsEvent = "brackets";

// The brackets table in orders.db, on a connection of its own (writes are
// few: one per change of a bracket).
class BracketJournal {
public:
    struct Row {
        std::string id;
        std::optional<std::string> account;
        bracket::Plan plan;
        bracket::Snapshot snapshot;
        bool native = false;
        double filled = 0;
        std::optional<std::string> unprotected;
    };
    explicit BracketJournal(std::filesystem::path path) : path_(std::move(path)) {}
    ~BracketJournal();
    BracketJournal(const BracketJournal&) = delete;
    BracketJournal& operator=(const BracketJournal&) = delete;

    std::expected<void, std::string> save(const Row& row);
    // The brackets still entering or open.
    std::expected<std::vector<Row>, std::string> open_rows();

private:
    std::expected<void, std::string> open();
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

extern const char* const kCreateBracketsTable;

class BracketBook {
public:
    struct Entry {
        std::string id;
        std::optional<std::string> account;
        bracket::Machine machine;
        // The legs' chain ids as the state's orders show them (a broker may
        // know an order by another id than its chain's).
        std::optional<std::string> shown[3];
        // The latest report of each of its orders: a broker may report
        // orders one message at a time, so the state need not hold them all.
        std::map<std::string, Order> seen;
        std::string saved;  // the record as last journalled
    };
    using Runner = std::function<bool(std::function<void()>)>;

    // Where the book's own work runs (the blocking workers) and where its
    // events go; set by the shell, cleared before the workers stop.
    void attach(std::shared_ptr<EventSink> sink, Runner runner);
    void detach();
    // orders.db next to the configuration; tests may point elsewhere.
    void set_db_path(std::filesystem::path p);

    std::mutex& mutex() { return mu_; }
    std::vector<Entry>& entries() { return entries_; }  // with mutex() held
    std::shared_ptr<EventSink> sink() const;
    bool run(std::function<void()> task) const;
    std::string next_id();
    // The record JSON list; with mutex() held.
    std::string json_locked() const;
    // Journals every entry whose record changed; with mutex() held.
    void save_changed_locked();
    // Rows of the journal still open that the book does not hold yet.
    std::vector<BracketJournal::Row> load_open();
    std::optional<std::string> last_sent_json;
    // The latest report of every order seen (by chain id and by order id): an
    // order may be reported before the answer that names it, and a broker
    // that reports one message at a time does not report it again.
    std::map<std::string, Order> recent;

private:
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    std::shared_ptr<EventSink> sink_;
    Runner runner_;
    std::optional<std::filesystem::path> db_path_;
    std::unique_ptr<BracketJournal> journal_;
    std::uint64_t counter_ = 0;
};

struct PlaceBracketArgs {
    bracket::Plan plan;
    std::optional<std::string> account;  // the account it was prepared for
};

// The one path by which a bracket goes out: the plan's legs pass the order
// gate and the entry the trader's limits; a broker that keeps brackets gets
// the whole bracket, any other the entry, whose exits are then supervised.
// Answers the broker's text for the entry (a JSON string) or the refusal.
boost::asio::awaitable<CommandResult> cmd_place_bracket(ShellContext& ctx, PlaceBracketArgs args);
// The bracket records, as the "brackets" event sends them.
boost::asio::awaitable<CommandResult> cmd_get_brackets(ShellContext& ctx);

// Feeds the state's orders to every bracket of the current account and runs
// what comes out; sends "brackets" when a record changed. Called after the
// state's orders change (the pump, a refresh, a new bracket).
void supervise_brackets(GuiState& st);

// The trader acts on an order by hand: a leg cancelled or changed is so
// known to its bracket, which then does not take its end for the broker's.
void brackets_cancelling(GuiState& st, const std::string& chain_id);
void brackets_replacing(GuiState& st, const std::string& chain_id);
void brackets_replaced(GuiState& st, const std::string& old_chain, const std::string& new_chain);
void brackets_replace_failed(GuiState& st, const std::string& chain_id, const std::string& reason, bool gone);

// A close of `symbols` takes over from their brackets: each is released,
// its exits and entry's rest cancelled here (on the calling thread), and the
// chain ids asked to cancel are answered so the caller can wait on them.
struct Released {
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::string>> failures;  // chain id, reason
};
Released release_brackets(GuiState& st, BrokerHandle& handle, const std::vector<std::string>& symbols);

// Picks up the journal's open brackets after a connect.
void resume_brackets(GuiState& st);

// "BUY bracket refused: the stop 185.00 is not below the entry 184.20" and
// the field checks of each leg; nullopt when the plan may go.
std::optional<std::string> bracket_plan_error(const bracket::Plan& plan, std::optional<double> reference);

}  // namespace velmora::gui
