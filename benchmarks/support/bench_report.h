// What every benchmark program of this tree shares: the machine line, repetitions with
// median, min and max, and goal lines that print both sides, the ratio and the verdict.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench_report {

// One figure over the repetitions of a run.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
    bool measured = false;
    bool ran = false; // the run took place (with --benchmark_filter it may not), even if it failed
    bool valid() const { return measured; }
};

// The median, min and max of figures taken outside Google Benchmark's loop; an empty list is invalid.
Spread spreadOf(std::vector<double> figures);

// CPU model, core count and cache sizes, from /proc/cpuinfo and sysfs, as one block of lines.
void printMachine();

// Adds min and max to the statistics of a benchmark (median is built in); apply to each one.
void withSpread(benchmark::internal::Benchmark *b);

// Puts the defaults in front of the given flags (those given later win): `repetitions`
// repetitions, interleaved at random so both sides of a ratio share the machine's moods.
// "--quick" anywhere among the flags is taken out and cuts the repetitions to 3.
std::vector<char *> withDefaultFlags(int argc, char **argv, int repetitions);

// The start of every benchmark program: the flags with their defaults (withDefaultFlags)
// handed to Google Benchmark, then the machine line. False on a flag it does not know.
bool start(int argc, char **argv, int repetitions);

// Collects the median, min and max of every run's real time (seconds per iteration) and of
// its counters, keyed by the run name without the aggregate suffix; the table it prints
// shows the aggregates and any failed repetition.
class SpreadReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;

    // Seconds per iteration; invalid when the run did not happen or any repetition failed.
    Spread seconds(const std::string &run) const;
    Spread counter(const std::string &run, const std::string &name) const;
    bool has(const std::string &run) const { return seconds(run).valid(); }

private:
    std::set<std::string> ran_;
    std::set<std::string> failed_;
    std::map<std::string, Spread> seconds_;
    std::map<std::string, std::map<std::string, Spread>> counters_;
};

enum class Bound { AtMost, AtLeast };

// What the second side of a goal is: another case, or the floor of the first, the work it
// cannot avoid, which must never be slower than the case it bounds (the figures check holds
// every floor to that).
enum class Against { Case, Floor };

// Prints "<label>: <a> ... <b> ... ratio R (goal: at most G) goal met|goal missed"; the ratio
// is a.median / b.median, and the sides are printed as median [min, max] in `unit` after
// multiplying by `scale`. A side that failed prints "not measured" and counts as missed; a
// goal neither of whose sides ran (filtered out) prints nothing. Answers whether it was met.
bool printGoal(const std::string &label, const std::string &aName, Spread a, const std::string &bName, Spread b,
               const char *unit, double scale, Bound bound, double goal, Against against = Against::Case);

// As printGoal, for a ratio taken in each repetition (`ratios`, its median, min and max):
// judged on its largest value when `judgeLargest` (a bound that must hold in every
// repetition), else on its median; `how` says which, e.g. "largest over the repetitions".
bool printGoalOnRatio(const std::string &label, const std::string &aName, Spread a, const std::string &bName, Spread b,
                      const char *unit, double scale, const std::string &how, Spread ratios, bool judgeLargest,
                      Bound bound, double goal, Against against = Against::Case);

// Prints "<label>: <a> ..., <b> ..., ratio R (for analysis, no goal)": a comparison that is
// not a goal, so it counts neither as met nor as missed; nothing when neither side ran.
void printComparison(const std::string &label, const std::string &aName, Spread a, const std::string &bName, Spread b,
                     const char *unit, double scale);

// One figure as "median [min, max] unit", each multiplied by `scale`.
std::string formatSpread(Spread s, const char *unit, double scale = 1.0);

// Whether --benchmark_filter lets a step of that name run; for the steps outside Google
// Benchmark's loop (peak memory), so that a filter can leave them out as it does the others.
bool filterSelects(const std::string &name);

// Whether "--quick" was among the flags given to withDefaultFlags.
bool quickRun();

// Prints the count of goals missed, met and not measured; call once at the end. When the
// environment names a file in PEL_BENCH_GOALS_JSON, every goal printed is also written there
// (label, both sides, bound, ratio, verdict, whether the second side is a floor), for the
// figures check.
void printGoalSummary();

} // namespace bench_report
