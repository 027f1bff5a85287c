// The bracket kept on our side: each case is a run of events with the actions
// each must bring, so a wrong size, a missing cancel, a duplicate place or a
// silent loss shows at the step where it happens.

#include <gtest/gtest.h>

#include <functional>

#include "bracket_machine.hpp"

using namespace velmora::bracket;

namespace {

using K = Action::Kind;

// A buy of 100 with the stop below the entry price and the target above it. Passing false leaves
// target_price unset, which is how a case asks for a bracket with a stop only.
Plan plan(bool target = true) {
    Plan p;
    p.symbol = "XYZ";
    p.side = "BUY";
    p.quantity = 100;
    p.entry_type = "LIMIT";
    p.entry_price = 184.20;
    p.stop_price = 183.80;
    if (target) p.target_price = 185.00;
    return p;
}

// A bracket whose entry is already with the broker under `chain`. Stop and target keep their
// defaults, so in the table's cases both exits come into being through the place actions that the
// entry's fills bring.
Snapshot entered(std::string chain = "E1") {
    Snapshot s;
    s.entry = LegSnapshot{std::move(chain), true, false, 0};
    return s;
}

// One broker report. `filled` is the running total, not the latest fill: an entry reported at 40
// and then at 70 has bought 70, not 110. A cancelled order can carry fills too, as the entry that
// ends at 90 does.
LegOrder report(std::string chain, double quantity, double filled, std::string status = "WORKING",
                std::optional<std::string> reason = std::nullopt) {
    // Worked out before `status` is moved into the result below. PARTIALLY_FILLED is not among the
    // ending statuses, so such an order still counts as live.
    const bool final = status == "FILLED" || status == "CANCELLED" || status == "REJECTED" || status == "EXPIRED";
    return LegOrder{std::move(chain), quantity, filled, final, std::move(status), std::move(reason)};
}

// These four build the expected actions. Comparison takes in the unused members as well, so each
// builder fixes them: a place names no chain, a cancel has quantity 0 whatever the leg's size, and
// only an alert has text.
Action place(Leg leg, double q) { return Action{K::Place, leg, q, std::nullopt, {}}; }
Action resize(Leg leg, double q, std::string chain) { return Action{K::Resize, leg, q, std::move(chain), {}}; }
Action cancel(Leg leg, std::string chain) { return Action{K::Cancel, leg, 0, std::move(chain), {}}; }
Action alert(Leg leg, std::string text) { return Action{K::Alert, leg, 0, std::nullopt, std::move(text)}; }

// One event and the actions it must bring. Where an event makes several calls on the machine, only
// what the lambda returns is compared; the actions of the earlier calls are dropped.
struct Step {
    const char* what;
    std::function<Actions(Machine&)> event;
    Actions want;
};

// One run on a fresh machine. The table fills the members by position, so their order here must
// match the entries in kCases.
struct Case {
    const char* name;
    // Handed to plan(): false builds the plan without a target price.
    bool target = true;
    std::vector<Step> steps;
    Phase phase_after;
    // Separate from the phase: in TheTradersOwnChangesAreFollowedNotAlerted the phase ends Closed,
    // but the cancel asked for T1 is still unanswered, so the bracket is not finished.
    bool finished_after = false;
};

// Its name, so test listings do not show the case's bytes (addresses among them).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The entry filled 100 and both exits working for it (S1, T1).
std::vector<Step> protected_100() {
    // Cases built on this start with 100 open and refer to the exits as S1 and T1, so changing a
    // chain or size here changes what their later steps must expect.
    return {
        {"entry fills", [](Machine& m) { return m.observe(report("E1", 100, 100, "FILLED")); },
         {place(Leg::Stop, 100), place(Leg::Target, 100)}},
        {"stop placed", [](Machine& m) { return m.placed(Leg::Stop, "S1"); }, {}},
        {"target placed", [](Machine& m) { return m.placed(Leg::Target, "T1"); }, {}},
        {"stop works", [](Machine& m) { return m.observe(report("S1", 100, 0)); }, {}},
        {"target works", [](Machine& m) { return m.observe(report("T1", 100, 0)); }, {}},
    };
}

// Joins two runs for the same machine: `more` continues from the state that `first` leaves. Taking
// `first` by value lets it be extended and returned.
std::vector<Step> then(std::vector<Step> first, std::vector<Step> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The sizes follow one sum: what is open is the entry's fills less the exits' fills, and an exit's
// order size is what is open plus what that exit has filled itself. With 100 bought and 20 sold by
// the target, 80 are open, so the stop goes to 80 and the target to 100. A leg with an unanswered
// request gets no second one; the new size is asked for later, once the answer and a report of the
// order are in.
const Case kCases[] = {
    {"PartialEntryFillSizesTheExitsAndMoreFillsGrowThem",
     true,
     {
         {"40 of 100 filled", [](Machine& m) { return m.observe(report("E1", 100, 40, "PARTIALLY_FILLED")); },
          {place(Leg::Stop, 40), place(Leg::Target, 40)}},
         {"more fills while the places are unanswered: nothing placed twice",
          [](Machine& m) { return m.observe(report("E1", 100, 70, "PARTIALLY_FILLED")); }, {}},
         {"stop placed", [](Machine& m) { return m.placed(Leg::Stop, "S1"); }, {}},
         {"stop reported at 40: grown to the 70 filled",
          [](Machine& m) { return m.observe(report("S1", 40, 0)); }, {resize(Leg::Stop, 70, "S1")}},
         {"target placed and reported", [](Machine& m) { m.placed(Leg::Target, "T1"); return m.observe(report("T1", 40, 0)); },
          {resize(Leg::Target, 70, "T1")}},
         {"stop replaced", [](Machine& m) { return m.resized(Leg::Stop, "S2"); }, {}},
         {"old stop's cancel shows: no alert", [](Machine& m) { return m.observe(report("S1", 40, 0, "CANCELLED")); }, {}},
         {"target replaced and reported", [](Machine& m) { m.resized(Leg::Target, "T2"); return m.observe(report("T2", 70, 0)); }, {}},
         {"new stop reported", [](Machine& m) { return m.observe(report("S2", 70, 0)); }, {}},
         {"entry ends at 90", [](Machine& m) { return m.observe(report("E1", 100, 90, "CANCELLED")); },
          {resize(Leg::Stop, 90, "S2"), resize(Leg::Target, 90, "T2")}},
     },
     Phase::Open},
    {"ATargetFilledPartlyShrinksTheStopAndWhollyCancelsIt",
     true,
     then(protected_100(),
          {
              {"target fills 30", [](Machine& m) { return m.observe(report("T1", 100, 30, "PARTIALLY_FILLED")); },
               {resize(Leg::Stop, 70, "S1")}},
              {"stop replaced at 70", [](Machine& m) { m.resized(Leg::Stop, "S2"); return m.observe(report("S2", 70, 0)); }, {}},
              {"target fills the rest", [](Machine& m) { return m.observe(report("T1", 100, 100, "FILLED")); },
               {cancel(Leg::Stop, "S2")}},
              {"cancel answered", [](Machine& m) { return m.cancelled(Leg::Stop); }, {}},
              {"stop shows cancelled: no alert", [](Machine& m) { return m.observe(report("S2", 70, 0, "CANCELLED")); }, {}},
          }),
     Phase::Closed,
     true},
    {"AStopFilledCancelsTheTarget",
     true,
     then(protected_100(),
          {
              {"stop fills", [](Machine& m) { return m.observe(report("S1", 100, 100, "FILLED")); },
               {cancel(Leg::Target, "T1")}},
              {"target cancel shows before its answer", [](Machine& m) { return m.observe(report("T1", 100, 0, "CANCELLED")); }, {}},
              {"late answer", [](Machine& m) { return m.cancelled(Leg::Target); }, {}},
          }),
     Phase::Closed,
     true},
    {"AnEntryEndingWithNothingFilledEndsTheBracket",
     true,
     {{"entry cancelled unfilled", [](Machine& m) { return m.observe(report("E1", 100, 0, "CANCELLED")); }, {}}},
     Phase::Cancelled,
     true},
    {"WithoutATargetOnlyTheStopIsKept",
     false,
     {{"entry fills", [](Machine& m) { return m.observe(report("E1", 100, 100, "FILLED")); }, {place(Leg::Stop, 100)}},
      {"stop placed", [](Machine& m) { m.placed(Leg::Stop, "S1"); return m.observe(report("S1", 100, 0)); }, {}}},
     Phase::Open},
    {"AReleaseCancelsTheEntrysRestAndTheExits",
     true,
     {{"40 filled", [](Machine& m) { return m.observe(report("E1", 100, 40, "PARTIALLY_FILLED")); },
       {place(Leg::Stop, 40), place(Leg::Target, 40)}},
      {"placed", [](Machine& m) { m.placed(Leg::Stop, "S1"); m.placed(Leg::Target, "T1"); return Actions{}; }, {}},
      {"released", [](Machine& m) { return m.release(); },
       {cancel(Leg::Entry, "E1"), cancel(Leg::Stop, "S1"), cancel(Leg::Target, "T1")}},
      {"entry fills more meanwhile: nothing new placed",
       [](Machine& m) { return m.observe(report("E1", 100, 60, "PARTIALLY_FILLED")); }, {}},
      {"all cancelled", [](Machine& m) {
           // The answers to the three cancels come first and the broker's reports after them; only
           // the actions of the last report are compared. The entry ended with 60 bought and no
           // exit sold any, yet a released bracket still ends Cancelled and finished.
           m.cancelled(Leg::Entry);
           m.cancelled(Leg::Stop);
           m.cancelled(Leg::Target);
           m.observe(report("E1", 100, 60, "CANCELLED"));
           m.observe(report("S1", 40, 0, "CANCELLED"));
           return m.observe(report("T1", 40, 0, "CANCELLED"));
       }, {}}},
     Phase::Cancelled,
     true},
    {"AFailedPlaceIsUnprotectedAndNotRetriedOnEveryReport",
     true,
     {{"entry fills", [](Machine& m) { return m.observe(report("E1", 100, 100, "FILLED")); },
       {place(Leg::Stop, 100), place(Leg::Target, 100)}},
      {"stop refused", [](Machine& m) { return m.failed(Leg::Stop, "Order rejected: HTTP 400 stop price off the tick grid"); },
       {alert(Leg::Stop, "UNPROTECTED: XYZ 100 shares: stop not placed: Order rejected: HTTP 400 stop price off the tick grid")}},
      {"target placed", [](Machine& m) { m.placed(Leg::Target, "T1"); return m.observe(report("T1", 100, 0)); }, {}},
      {"another report", [](Machine& m) { return m.observe(report("E1", 100, 100, "FILLED")); }, {}}},
     Phase::Open},
    {"ALegTheBrokerEndsByItselfIsNeverSilent",
     true,
     then(protected_100(),
          {
              {"stop rejected later", [](Machine& m) { return m.observe(report("S1", 100, 0, "REJECTED", "Stop price off the tick grid")); },
               {alert(Leg::Stop, "UNPROTECTED: XYZ 100 shares: stop rejected: Stop price off the tick grid")}},
              {"target cancelled by the broker", [](Machine& m) { return m.observe(report("T1", 100, 0, "CANCELLED")); },
               {alert(Leg::Target, "UNPROTECTED: XYZ 100 shares: target cancelled by the broker")}},
              {"neither is placed again", [](Machine& m) { return m.observe(report("E1", 100, 100, "FILLED")); }, {}},
          }),
     Phase::Open},
    {"AReplaceThatLostTheOldOrderIsUnprotected",
     true,
     then(protected_100(),
          {
              {"target fills 50", [](Machine& m) { return m.observe(report("T1", 100, 50, "PARTIALLY_FILLED")); },
               {resize(Leg::Stop, 50, "S1")}},
              {"cancelled, not replaced", [](Machine& m) { return m.failed(Leg::Stop, "HTTP 500", true); },
               {alert(Leg::Stop, "UNPROTECTED: XYZ 50 shares: stop not replaced: HTTP 500")}},
          }),
     Phase::Open},
    {"AShrinkTheBrokerRefusesCancelsTheLegRatherThanLeaveItTooBig",
     true,
     then(protected_100(),
          {
              {"target fills 50", [](Machine& m) { return m.observe(report("T1", 100, 50, "PARTIALLY_FILLED")); },
               {resize(Leg::Stop, 50, "S1")}},
              {"refused, old still works", [](Machine& m) { return m.failed(Leg::Stop, "Cancel rejected: HTTP 409", false); },
               {alert(Leg::Stop, "UNPROTECTED: XYZ 50 shares: stop not resized: Cancel rejected: HTTP 409"), cancel(Leg::Stop, "S1")}},
          }),
     Phase::Open},
    {"AReductionGoesBeforeAnythingThatCouldAdd",
     true,
     {{"50 filled", [](Machine& m) { return m.observe(report("E1", 100, 50, "PARTIALLY_FILLED")); },
       {place(Leg::Stop, 50), place(Leg::Target, 50)}},
      {"both working", [](Machine& m) {
           // Sets up both exits at 50 for the steps below. The target's 20 leave 30 open, so the
           // stop must shrink to 30. When the entry then reaches 100, 80 are open, but S1 may
           // still stand at 50 until its shrink is answered, so the target's growth to 100 is held
           // back until then, and the stop's own growth to 80 waits for the report of S2.
           m.placed(Leg::Stop, "S1");
           m.placed(Leg::Target, "T1");
           m.observe(report("S1", 50, 0));
           return m.observe(report("T1", 50, 0));
       }, {}},
      {"target fills 20", [](Machine& m) { return m.observe(report("T1", 50, 20, "PARTIALLY_FILLED")); },
       {resize(Leg::Stop, 30, "S1")}},
      {"entry fills 100 while the stop shrinks: the target waits",
       [](Machine& m) { return m.observe(report("E1", 100, 100, "FILLED")); }, {}},
      {"shrink answered: now the target grows", [](Machine& m) { return m.resized(Leg::Stop, "S2"); },
       {resize(Leg::Target, 100, "T1")}},
      {"new stop reported at 30: grown to the 80 open", [](Machine& m) { return m.observe(report("S2", 30, 0)); },
       {resize(Leg::Stop, 80, "S2")}}},
     Phase::Open},
    {"TheTradersOwnChangesAreFollowedNotAlerted",
     true,
     then(protected_100(),
          {
              {"trader moves the stop", [](Machine& m) { m.replacing("S1"); return m.observe(report("S1", 100, 0, "CANCELLED")); }, {}},
              {"replacement answered", [](Machine& m) { return m.replaced("S1", "S9"); }, {}},
              {"new stop fills: target cancelled", [](Machine& m) { return m.observe(report("S9", 100, 100, "FILLED")); },
               {cancel(Leg::Target, "T1")}},
          }),
     Phase::Closed},
    {"ATargetTheTraderCancelsIsLeftCancelled",
     true,
     then(protected_100(),
          {
              {"cancelled by hand", [](Machine& m) { m.cancelling("T1"); return m.observe(report("T1", 100, 0, "CANCELLED")); }, {}},
              {"not placed again", [](Machine& m) { return m.observe(report("S1", 100, 0)); }, {}},
          }),
     Phase::Open},
};

// Holds no state of its own; the machine is built inside the test body, so cases can't affect one
// another.
class BracketMachine : public ::testing::TestWithParam<Case> {};

// Plays a case's steps in order on one machine, checking the actions after each step and the phase
// and finished flag once at the end.
TEST_P(BracketMachine, Steps) {
    const Case& c = GetParam();
    Machine m(plan(c.target), entered());
    for (const Step& s : c.steps) {
        // An EXPECT rather than an ASSERT, so the run goes on after a mismatch. Later steps build
        // on the state left by this one, so the first failing step named in the output is the one
        // to look at.
        EXPECT_EQ(s.event(m), s.want) << "at: " << s.what;
        // Holds after every step, whatever the case: an exit's fills can only lower what is open,
        // so it never exceeds what the entry bought.
        EXPECT_LE(m.open(), m.entry_filled()) << "at: " << s.what;
    }
    // Compared as text so that a mismatch prints the phase names.
    EXPECT_EQ(to_string(m.phase()), to_string(c.phase_after));
    EXPECT_EQ(m.finished(), c.finished_after);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores only, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Runs, BracketMachine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bracket picked up again from the journal: the sizes it had are kept, a
// leg that ended while nobody watched is said, and one that ended on our
// own cancel is not.
TEST(BracketMachineResume, PicksUpWhereTheJournalLeftIt) {
    // Brings a bracket to a state with history behind it: 100 bought, 40 sold by the target, and
    // the stop replaced once, from S1 at 100 to S2 at 60.
    Machine first(plan(), entered());
    first.observe(report("E1", 100, 100, "FILLED"));
    first.placed(Leg::Stop, "S1");
    first.placed(Leg::Target, "T1");
    first.observe(report("S1", 100, 0));
    first.observe(report("T1", 100, 40, "PARTIALLY_FILLED"));  // stop asked to shrink to 60
    first.resized(Leg::Stop, "S2");
    // The end of the replaced order arrives after S2 has taken its place, so it must not mark the
    // stop as lost; the snapshot below has to name S2.
    first.observe(report("S1", 100, 0, "CANCELLED"));
    first.observe(report("S2", 60, 0));
    const Snapshot saved = first.snapshot();
    EXPECT_EQ(saved.stop, (LegSnapshot{"S2", true, false, 0}));
    // T1 has filled 40 by now, yet the last value expected here is 0: the resumed machines below
    // learn of the 40 from a report.
    EXPECT_EQ(saved.target, (LegSnapshot{"T1", true, false, 0}));
    EXPECT_EQ(saved.phase, Phase::Open);

    {
        Machine again(plan(), saved);
        // All read before anything is sized: the stop alone against the
        // entry would look 40 short.
        EXPECT_EQ(again.observe(std::vector<LegOrder>{report("S2", 60, 0), report("E1", 100, 100, "FILLED"),
                                                      report("T1", 100, 40, "PARTIALLY_FILLED")}),
                  Actions{})
            << "sized right already";
        // 100 bought less the 40 sold by the target, which is the size S2 already has.
        EXPECT_DOUBLE_EQ(again.open(), 60);
        // The target's total goes from 40 to 100, so nothing is left open and the stop has to go.
        EXPECT_EQ(again.observe(report("T1", 100, 100, "FILLED")), (Actions{cancel(Leg::Stop, "S2")}));
    }
    {
        // The ended entry is not reported again: its fills are the journal's.
        Machine again(plan(), saved);
        // E1 is left out of this batch. Without its fills from the snapshot, the machine would
        // have no 100 to set the target's 40 against and could not find S2 at 60 to be right.
        EXPECT_EQ(again.observe(std::vector<LegOrder>{report("S2", 60, 0), report("T1", 100, 40, "PARTIALLY_FILLED")}),
                  Actions{});
        EXPECT_DOUBLE_EQ(again.entry_filled(), 100);
        EXPECT_EQ(to_string(again.phase()), "open");
    }
    {
        // Here the reports come one by one, and the actions of the first two are dropped. They put
        // 60 open before the end of S2 is read.
        Machine again(plan(), saved);
        again.observe(report("E1", 100, 100, "FILLED"));
        again.observe(report("T1", 100, 40, "PARTIALLY_FILLED"));
        // Neither this machine nor the trader asked for the cancel, so it counts as the broker's
        // doing; the alert gives the 60 still open, not the 100 bought.
        EXPECT_EQ(again.observe(report("S2", 60, 0, "CANCELLED")),
                  (Actions{alert(Leg::Stop, "UNPROTECTED: XYZ 60 shares: stop cancelled by the broker")}));
    }
}

// A broker that keeps the bracket runs it: fills and phase are followed,
// nothing is asked, except the cancels of a release.
TEST(BracketMachineNative, FollowsOnlyAndCancelsOnRelease) {
    // All three legs have chains from the start, since the broker placed the exits along with the
    // entry.
    Snapshot s = entered("101");
    s.stop = LegSnapshot{"102", true, false, 0};
    s.target = LegSnapshot{"103", true, false, 0};
    // The third argument turns on following only.
    Machine m(plan(), s, true);
    // In the table's cases the same fill brings two places.
    EXPECT_EQ(m.observe(report("101", 100, 100, "FILLED")), Actions{});
    // Leaves 70 open. A bracket kept on our side would ask to resize the stop to 70 here.
    EXPECT_EQ(m.observe(report("103", 100, 30, "PARTIALLY_FILLED")), Actions{});
    EXPECT_EQ(to_string(m.phase()), "open");
    // The entry has filled completely, so there is nothing of it to cancel; the table's release
    // case, with E1 still working, expects a cancel for it as well.
    EXPECT_EQ(m.release(), (Actions{cancel(Leg::Stop, "102"), cancel(Leg::Target, "103")}));
    // The stop ends on the cancel just asked for, so no alert may follow, and the bracket doesn't
    // count as unprotected although 70 are open.
    EXPECT_EQ(m.observe(report("102", 100, 0, "CANCELLED")), Actions{});
    EXPECT_FALSE(m.unprotected());
}

}  // namespace
