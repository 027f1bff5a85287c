/*
 * Keeps a bracket's stop and target sized to the shares the entry has filled and the exits have
 * not yet closed. Order reports enter through observe, and answers to requests through placed,
 * resized, cancelled, failed, replaced and replace_failed; these update the leg's state and then
 * run step, which derives the phase and returns the next actions. The machine sends nothing
 * itself: the caller carries out the actions and reports back. A leg's pending mark holds until
 * its answer comes, so a leg has one request open at a time. For a native bracket the broker runs
 * the exits, and step only cancels.
 */
#include "bracket_machine.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velmora::bracket {

namespace {

// Shares are doubles; anything below this is none.
constexpr double kNone = 1e-9;

// The count decides as well as the status: an order ended as CANCELLED with 100 of 100 filled is
// whole. The quantity > 0 test keeps a report without a size from passing as filled with 0 of 0.
bool filled_whole(const LegOrder& o) {
    return o.status == "FILLED" || o.status == "COMPLETED" || (o.quantity > 0 && o.filled >= o.quantity - kNone);
}

}  // namespace

std::string_view to_string(Leg leg) {
    switch (leg) {
        case Leg::Entry: return "entry";
        case Leg::Stop: return "stop";
        case Leg::Target: return "target";
    }
    return "leg";
}

std::string_view to_string(Phase phase) {
    switch (phase) {
        case Phase::Entering: return "entering";
        case Phase::Open: return "open";
        case Phase::Closed: return "closed";
        case Phase::Cancelled: return "cancelled";
    }
    return "entering";
}

// Reads back what to_string(Phase) writes, by comparing against it, so the two can't drift apart.
// Unknown text gives nullopt.
std::optional<Phase> phase_from(std::string_view text) {
    for (Phase p : {Phase::Entering, Phase::Open, Phase::Closed, Phase::Cancelled})
        if (to_string(p) == text) return p;
    return std::nullopt;
}

std::string unprotected_text(std::string_view symbol, double shares, std::string_view reason) {
    return fmt::format("UNPROTECTED: {} {} shares: {}", symbol, shares, reason);
}

// A leg can go through several orders, each with its own fill count. With 30 from before the
// snapshot, 20 on one chain and 50 on its replacement, the total is 100.
double Machine::LegState::total() const {
    double sum = before;
    for (const auto& [chain, filled] : fills) sum += filled;
    return sum;
}

Machine::Machine(Plan plan, Snapshot from, bool native)
    : plan_(std::move(plan)), native_(native), phase_(from.phase), released_(from.released) {
    auto load = [](LegState& l, const LegSnapshot& s) {
        l.last = s.chain;
        if (s.live) {
            // A restored live order starts with `known` false, so step does not resize it until a
            // report has given its real quantity and fills.
            l.chain = s.chain;
            l.working = true;
        } else if (s.chain) {
            // Its fills are in `filled_before`; the broker may or may not
            // report the ended order again, and it must not count twice.
            l.settled.insert(*s.chain);
        }
        l.lost = s.lost;
        l.before = s.filled_before;
    };
    load(entry_, from.entry);
    load(stop_, from.stop);
    load(target_, from.target);
}

Machine::LegState& Machine::state(Leg leg) {
    return leg == Leg::Entry ? entry_ : leg == Leg::Stop ? stop_ : target_;
}
const Machine::LegState& Machine::state(Leg leg) const {
    return leg == Leg::Entry ? entry_ : leg == Leg::Stop ? stop_ : target_;
}
bool Machine::has(Leg leg) const { return leg != Leg::Target || plan_.target_price.has_value(); }

double Machine::entry_filled() const { return entry_.total(); }
double Machine::exits_filled() const { return stop_.total() + target_.total(); }
// Clamped at zero: exits that fill more than the entry leave nothing open, not a negative size.
double Machine::open() const { return std::max(0.0, entry_filled() - exits_filled()); }

std::optional<std::string> Machine::chain(Leg leg) const { return state(leg).last; }

std::optional<Leg> Machine::leg_of(const std::string& chain_id) const {
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        const LegState& l = state(leg);
        // Earlier orders of a leg still match through `fills`, so a late report or question about
        // a replaced order finds its leg.
        if (l.chain == chain_id || l.last == chain_id || l.fills.contains(chain_id)) return leg;
    }
    return std::nullopt;
}

// A closed or cancelled phase is not enough: an unanswered request or an order whose end has not
// shown still needs this machine.
bool Machine::finished() const {
    if (phase_ != Phase::Closed && phase_ != Phase::Cancelled) return false;
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        const LegState& l = state(leg);
        if (l.pending != Pending::None || l.chain) return false;
    }
    return true;
}

Snapshot Machine::snapshot() const {
    auto leg = [](const LegState& l) {
        LegSnapshot s;
        s.chain = l.last;
        s.live = l.chain.has_value();
        s.lost = l.lost;
        s.filled_before = l.total();
        if (l.chain) {
            // The live order's fills are left out because its next report brings them back as a
            // running total. With 70 in all and 30 on the live order, 40 is saved; after loading,
            // a report of 30 makes 70 again.
            if (auto it = l.fills.find(*l.chain); it != l.fills.end()) s.filled_before -= it->second;
        }
        return s;
    };
    return Snapshot{leg(entry_), leg(stop_), leg(target_), phase_, released_};
}

Action Machine::alert(Leg leg, std::string_view what) {
    std::string text = unprotected_text(plan_.symbol, open(), fmt::format("{} {}", to_string(leg), what));
    unprotected_ = text;
    return Action{Action::Kind::Alert, leg, 0, std::nullopt, std::move(text)};
}

// Forgets the current order but keeps `last`, `fills`, `before` and `lost`, so totals and late
// reports still work. Only a pending Cancel is dropped, as the order's end settles it; a Place,
// Resize or Replace still awaits its own answer.
void Machine::clear_chain(LegState& l) {
    l.chain.reset();
    l.known = false;
    l.working = false;
    l.quantity = 0;
    l.filled = 0;
    l.cancel_asked = false;
    l.by_trader = false;
    l.cancel_failures = 0;
    if (l.pending == Pending::Cancel) l.pending = Pending::None;
}

Actions Machine::observe(const LegOrder& o) { return observe(std::vector<LegOrder>{o}); }

Actions Machine::observe(const std::vector<LegOrder>& orders) {
    Actions out;
    // All reports are taken in before step runs once. If one batch shows the entry filled with 100
    // and the target filled with 100, nothing is open at the end; stepping after the first would
    // ask for exits that are no longer needed.
    for (const LegOrder& o : orders) absorb(o, out);
    auto more = step();
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

void Machine::absorb(const LegOrder& o, Actions& out) {
    std::optional<Leg> found;
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        const LegState& l = state(leg);
        if (l.chain == o.chain_id || l.last == o.chain_id || l.fills.contains(o.chain_id)) {
            found = leg;
            break;
        }
    }
    if (!found) return;
    LegState& l = state(*found);
    if (l.settled.contains(o.chain_id)) return;
    // Fills are running totals per order, not increments: reports of 20, 50 and a late 20 leave
    // 50.
    double& seen = l.fills[o.chain_id];
    seen = std::max(seen, o.filled);  // a late report never takes a fill back
    if (l.chain != o.chain_id) return;  // an earlier order of the leg

    l.quantity = o.quantity;
    l.filled = seen;
    l.known = true;
    l.working = !o.final;
    if (!o.final) return;
    // A replacement's cancel shows before its answer: the answer decides.
    if (l.pending == Pending::Resize || l.pending == Pending::Replace) return;
    if (!filled_whole(o)) {
        // An end that was asked for here, or that follows a release, is expected and raises no
        // alert. The leg is not marked lost either, so step may place it again if shares are still
        // open.
        const bool ours = l.cancel_asked || l.pending == Pending::Cancel || released_;
        // The trader's own cancel marks the leg lost without an alert, which keeps step from
        // putting the exit back.
        if (l.by_trader) {
            l.lost = true;
        } else if (!ours && !native_ && *found != Leg::Entry) {
            // Nobody here asked for it: the broker ended it.
            l.lost = true;
            std::string what;
            if (o.status == "REJECTED") what = fmt::format("rejected: {}", o.reject_reason.value_or("no reason given"));
            else if (o.status == "EXPIRED") what = "expired";
            else what = "cancelled by the broker";
            out.push_back(alert(*found, what));
        }
    }
    // A wholly filled order is cleared too. If the stop sells the first 60 shares while the entry
    // is working, a later fill of 40 finds no stop order and step places a new one for 40.
    clear_chain(l);
}

Actions Machine::placed(Leg leg, std::string chain_id) {
    LegState& l = state(leg);
    if (l.pending == Pending::Place) l.pending = Pending::None;
    l.chain = chain_id;
    l.last = chain_id;
    l.fills.try_emplace(chain_id, 0.0);
    // The size is unknown until the first report, and step resizes only known orders, so it can't
    // act on the zero quantity left by clear_chain.
    l.known = false;
    l.working = true;
    return step();
}

Actions Machine::resized(Leg leg, std::string chain_id) {
    LegState& l = state(leg);
    if (l.pending == Pending::Resize) l.pending = Pending::None;
    l.reduces = false;
    // A new id means the broker replaced the order. The old id stays in `fills`, so its fills
    // count on, while its cancel report no longer matches `chain` and raises no alert.
    if (l.chain != chain_id) {
        l.chain = chain_id;
        l.last = chain_id;
        l.fills.try_emplace(chain_id, 0.0);
        l.known = false;
        l.working = true;
    } else if (l.known && !l.working) {
        clear_chain(l);  // it ended while the change was asked for
    } else {
        l.known = false;  // changed in place: sized again once its report shows the change
    }
    return step();
}

Actions Machine::cancelled(Leg leg) {
    LegState& l = state(leg);
    if (l.pending == Pending::Cancel) l.pending = Pending::None;
    l.reduces = false;
    // The answer only confirms the request. The order stays current until its final report,
    // because it may still fill; meanwhile cancel_asked keeps step from cancelling, resizing or
    // replacing it.
    if (l.chain) l.cancel_asked = true;  // its end is ours when it shows
    return step();
}

Actions Machine::failed(Leg leg, std::string reason, bool gone) {
    LegState& l = state(leg);
    // The request that failed is known only from the pending mark, so it is saved before being
    // cleared for the step below.
    const Pending was = l.pending;
    const bool shrinking = l.reduces;
    l.pending = Pending::None;
    l.reduces = false;
    Actions out;
    switch (was) {
        case Pending::Place:
            // Marking the leg lost stops the retry: without it, the step at the end would ask for
            // the same order again at once.
            l.lost = true;
            out.push_back(alert(leg, fmt::format("not placed: {}", reason)));
            break;
        case Pending::Resize:
            l.lost = true;
            if (gone) {
                clear_chain(l);
                out.push_back(alert(leg, fmt::format("not replaced: {}", reason)));
            } else {
                out.push_back(alert(leg, fmt::format("not resized: {}", reason)));
                // Left bigger than the position, it could open a new one.
                if (shrinking && l.chain) {
                    // Pending is set here by hand because step would not cancel this order while
                    // shares are open. `reduces` also holds back additions to the other leg until
                    // the cancel is answered.
                    l.pending = Pending::Cancel;
                    l.reduces = true;
                    out.push_back(Action{Action::Kind::Cancel, leg, 0, l.chain, {}});
                }
            }
            break;
        case Pending::Cancel:
            // Often the order ended just before (a fill): asked once more,
            // then left to the reports and said.
            if (++l.cancel_failures >= 2) {
                l.cancel_asked = true;
                if (leg != Leg::Entry) out.push_back(alert(leg, fmt::format("not cancelled: {}", reason)));
            }
            break;
        case Pending::None:
        case Pending::Replace:
            break;
    }
    auto more = step();
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

void Machine::replacing(const std::string& chain_id) {
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        LegState& l = state(leg);
        // The mark keeps step away from the leg while the change is under way, and makes absorb
        // hold back the old order's end. A request already pending is not overwritten.
        if (l.chain == chain_id && l.pending == Pending::None) l.pending = Pending::Replace;
    }
}

Actions Machine::replaced(const std::string& old_chain, std::string new_chain) {
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        LegState& l = state(leg);
        // The second test finds a leg whose old order was already reported ended and cleared:
        // `last` still names it, so the new order is tied to the right leg.
        if (l.chain != old_chain && !(l.last == old_chain && !l.chain)) continue;
        if (l.pending == Pending::Replace) l.pending = Pending::None;
        if (new_chain != old_chain) {
            l.chain = new_chain;
            l.last = new_chain;
            l.fills.try_emplace(new_chain, 0.0);
            l.known = false;
            l.working = true;
            l.cancel_asked = false;
        }
        return step();
    }
    return {};
}

Actions Machine::replace_failed(const std::string& chain_id, std::string reason, bool gone) {
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        LegState& l = state(leg);
        if (l.chain != chain_id) continue;
        if (l.pending == Pending::Replace) l.pending = Pending::None;
        if (gone) {
            // The change's own alert has told the trader; the leg is not put back.
            clear_chain(l);
            l.lost = true;
            if (leg != Leg::Entry) unprotected_ = unprotected_text(plan_.symbol, open(), fmt::format("{} not replaced: {}", to_string(leg), reason));
        }
        return step();
    }
    return {};
}

void Machine::cancelling(const std::string& chain_id) {
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        LegState& l = state(leg);
        // Must be set before the order's end is reported, since absorb reads it then. The entry is
        // left out: its end needs neither an alert nor the lost mark.
        if (l.chain == chain_id) l.by_trader = leg != Leg::Entry;
    }
}

// Gives the bracket up by cancelling its working orders, in a native bracket too. Shares already
// bought or sold stay as they are, as no exit is placed after this.
Actions Machine::release() {
    released_ = true;
    return step();
}

Actions Machine::step() {
    const double entered = entry_filled();
    const double left = open();
    const bool entry_done = !entry_.chain && entry_.pending == Pending::None;
    // The phase is worked out afresh from the fills each time, so a late fill of an entry that
    // seemed to end empty moves it from Cancelled to Open.
    if (released_ || (entry_done && entered <= kNone)) {
        phase_ = Phase::Cancelled;
    } else if (entry_done && left <= kNone) {
        phase_ = Phase::Closed;
    } else {
        phase_ = entry_done ? Phase::Open : Phase::Entering;
    }
    const bool ending = phase_ == Phase::Closed || phase_ == Phase::Cancelled;

    Actions reduce, add;
    auto cancel = [&](Leg leg, LegState& l) {
        // These guards let step run after every report without sending the same cancel twice.
        if (!l.chain || l.pending != Pending::None || l.cancel_asked) return;
        l.pending = Pending::Cancel;
        l.reduces = true;
        reduce.push_back(Action{Action::Kind::Cancel, leg, 0, l.chain, {}});
    };
    if (released_) cancel(Leg::Entry, entry_);
    // A broker that keeps the bracket runs it; only a release, or exits left
    // behind by an entry that ended unfilled, are ours to end.
    if (native_ && !released_ && phase_ != Phase::Cancelled) return {};

    for (Leg leg : {Leg::Stop, Leg::Target}) {
        if (!has(leg)) continue;
        LegState& l = state(leg);
        if (l.pending != Pending::None || l.cancel_asked) continue;
        if (l.chain) {
            if (ending || left <= kNone) {
                cancel(leg, l);
            } else if (!native_ && !l.lost && l.known) {
                const double rest = std::max(0.0, l.quantity - l.filled);
                if (std::fabs(rest - left) > kNone) {
                    // An order's quantity includes what it has already filled, so that is added to
                    // the open shares. With a stop for 100, 40 of them filled, and 80 shares now
                    // open, rest is 60 and the new quantity is 40 + 80 = 120. If the target sells
                    // 30 of 100 instead, an unfilled stop goes from 100 to 70 and counts as a
                    // reduction.
                    Action a{Action::Kind::Resize, leg, l.filled + left, l.chain, {}};
                    l.pending = Pending::Resize;
                    l.reduces = left < rest;
                    (l.reduces ? reduce : add).push_back(std::move(a));
                }
            }
        } else if (!native_ && !ending && !l.lost && left > kNone) {
            l.pending = Pending::Place;
            l.reduces = false;
            add.push_back(Action{Action::Kind::Place, leg, left, std::nullopt, {}});
        }
    }
    // Nothing that could add goes out while a reduction is unanswered.
    bool shrinking = false;
    // Checks the legs' state, not just this call's list, so a reduction sent by an earlier step
    // and still unanswered also blocks additions.
    for (Leg leg : {Leg::Entry, Leg::Stop, Leg::Target}) {
        const LegState& l = state(leg);
        if (l.pending != Pending::None && l.reduces) shrinking = true;
    }
    if (shrinking) {
        // Held-back actions are dropped, not queued: the step that follows the answer works out
        // their sizes from the fills known by then.
        for (const Action& a : add) {
            state(a.leg).pending = Pending::None;  // asked again once the reduction is answered
            state(a.leg).reduces = false;
        }
        return reduce;
    }
    reduce.insert(reduce.end(), add.begin(), add.end());
    return reduce;
}

}  // namespace velmora::bracket
