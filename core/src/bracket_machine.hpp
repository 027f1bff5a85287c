#pragma once
// The bracket kept on our side, for a broker that has no bracket of its own:
// order reports and the answers to what it asked for go in, actions come out
// (place, resize or cancel a leg, raise an alert). No network, no threads;
// the shell runs it.
//
// The rules it keeps: the exits work for what the entry has filled less what
// the exits have filled, never more; one exit filling shrinks or cancels the
// other; an entry that ends with nothing filled ends the bracket; an exit
// that cannot be placed, or that the broker cancels or rejects by itself, is
// an "UNPROTECTED: …" alert. Shrinking goes first: nothing that could add is
// asked for while a reduction is unanswered.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bracket.hpp"

namespace velmora::bracket {

enum class Leg { Entry, Stop, Target };
enum class Phase { Entering, Open, Closed, Cancelled };

std::string_view to_string(Leg leg);
std::string_view to_string(Phase phase);
std::optional<Phase> phase_from(std::string_view text);

// One order of a leg as the state shows it.
struct LegOrder {
    std::string chain_id;
    double quantity = 0;  // the order's whole size
    double filled = 0;
    bool final = false;
    std::string status;  // the broker's, e.g. "FILLED", "CANCELLED", "REJECTED"
    std::optional<std::string> reject_reason;
};

struct Action {
    enum class Kind { Place, Resize, Cancel, Alert };
    Kind kind = Kind::Alert;
    Leg leg = Leg::Stop;
    // Place: the shares to order. Resize: the order's new whole size (what
    // it has filled plus what it should still work).
    double quantity = 0;
    std::optional<std::string> chain_id;  // Resize, Cancel: the order
    std::string text;                     // Alert
    bool operator==(const Action&) const = default;
};
using Actions = std::vector<Action>;

// What the journal keeps of a leg to pick it up again: its latest order,
// whether that order was still ours to follow, whether the leg is given up
// (refused, or cancelled by the trader), and what the leg's earlier orders
// (replaced ones) filled.
struct LegSnapshot {
    std::optional<std::string> chain;
    bool live = false;
    bool lost = false;
    double filled_before = 0;
    bool operator==(const LegSnapshot&) const = default;
};
struct Snapshot {
    LegSnapshot entry, stop, target;
    Phase phase = Phase::Entering;
    bool released = false;
    bool operator==(const Snapshot&) const = default;
};

// "UNPROTECTED: XYZ 100 shares: <reason>".
std::string unprotected_text(std::string_view symbol, double shares, std::string_view reason);

class Machine {
public:
    // `native`: the broker keeps the bracket itself; the machine only follows
    // the legs (fills, phase) and never asks for anything.
    Machine(Plan plan, Snapshot from, bool native = false);

    // An order report; ignored unless it is one of the bracket's orders.
    Actions observe(const LegOrder& order);
    // Reports taken together (the state's orders at one moment): the legs
    // are sized once all are read, never from half of them.
    Actions observe(const std::vector<LegOrder>& orders);
    // Answers to the actions.
    Actions placed(Leg leg, std::string chain_id);
    Actions resized(Leg leg, std::string chain_id);
    Actions cancelled(Leg leg);
    // `gone`: the order no longer works (a replacement whose cancel went through).
    Actions failed(Leg leg, std::string reason, bool gone = false);

    // The trader changes or cancels a leg by hand: its order is expected to
    // end, and is not the broker's doing. A replaced leg follows its new order.
    void replacing(const std::string& chain_id);
    Actions replaced(const std::string& old_chain, std::string new_chain);
    Actions replace_failed(const std::string& chain_id, std::string reason, bool gone);
    void cancelling(const std::string& chain_id);

    // A close of the position takes over: the exits and the entry's rest are
    // cancelled and nothing more is placed.
    Actions release();

    const Plan& plan() const { return plan_; }
    bool native() const { return native_; }
    Phase phase() const { return phase_; }
    double entry_filled() const;
    double exits_filled() const;
    // Shares the exits should be working for.
    double open() const;
    std::optional<std::string> chain(Leg leg) const;
    std::optional<Leg> leg_of(const std::string& chain_id) const;
    const std::optional<std::string>& unprotected() const { return unprotected_; }
    // Ended, and nothing asked is unanswered: no more to supervise.
    bool finished() const;
    Snapshot snapshot() const;

private:
    enum class Pending { None, Place, Resize, Cancel, Replace };
    struct LegState {
        std::optional<std::string> chain;       // the leg's current order
        std::optional<std::string> last;        // the latest order it had, ended or not
        std::map<std::string, double> fills;    // what each of its orders filled
        std::set<std::string> settled;          // ended orders whose fills are in `before`
        double before = 0;                      // filled by orders no longer known by id
        double quantity = 0;                    // the current order's whole size
        double filled = 0;                      // and what it has filled
        bool known = false;                     // the current order has been reported
        bool working = false;
        Pending pending = Pending::None;
        bool reduces = false;                   // the pending action shrinks the leg
        bool cancel_asked = false;              // we asked for it to end
        bool by_trader = false;                 // the trader cancels it by hand
        int cancel_failures = 0;
        bool lost = false;                      // never placed again
        double total() const;
    };

    LegState& state(Leg leg);
    const LegState& state(Leg leg) const;
    bool has(Leg leg) const;
    void absorb(const LegOrder& order, Actions& out);
    Actions step();
    Action alert(Leg leg, std::string_view what);
    void clear_chain(LegState& l);

    Plan plan_;
    bool native_ = false;
    LegState entry_, stop_, target_;
    Phase phase_ = Phase::Entering;
    bool released_ = false;
    std::optional<std::string> unprotected_;
};

}  // namespace velmora::bracket
