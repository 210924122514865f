/*
 * Turns repeated Google Benchmark runs into median, min and max figures and judges them against
 * goals. A program calls start() first, runs its benchmarks with a SpreadReporter, then asks that
 * reporter by run name for Spreads to pass to printGoal, printGoalOnRatio or printComparison.
 * Goals that are judged add to counters and a JSON array held for the whole process, and
 * printGoalSummary reports both, so it belongs after the last goal. Times are kept in seconds and
 * scaled only when printed or recorded.
 */
#include "bench_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace bench_report {

namespace {

bool quick = false;
int goalsMet = 0;
int goalsMissed = 0;
// One object per judged goal, in the order judged. It starts as an array so that a run without
// goals writes [] and not null.
nlohmann::json goalRecords = nlohmann::json::array();

// An unmeasured side carries no figures at all, so that a reader of the JSON cannot take zeros for
// results.
nlohmann::json sideRecord(const std::string &name, Spread s, const char *unit, double scale) {
    if (!s.valid()) return {{"name", name}, {"measured", false}};
    return {{"name", name},         {"measured", true},     {"median", s.median * scale},
            {"min", s.min * scale}, {"max", s.max * scale}, {"unit", unit}};
}

// A file that cannot be read gives an empty string, which printMachine prints as a blank or leaves
// out.
std::string readLine(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Starts from the first value, since a start of 0 would beat every positive time.
double minimum(const std::vector<double> &v) {
    double m = v.empty() ? 0 : v.front();
    for (double x : v) m = x < m ? x : m;
    return m;
}

double maximum(const std::vector<double> &v) {
    double m = v.empty() ? 0 : v.front();
    for (double x : v) m = x > m ? x : m;
    return m;
}

} // namespace

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives median
// 2.5, min 1, max 4.
Spread spreadOf(std::vector<double> figures) {
    if (figures.empty()) return Spread{};
    std::sort(figures.begin(), figures.end());
    const size_t n = figures.size();
    const double median = n % 2 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
    return Spread{median, figures.front(), figures.back(), true, true};
}

void printMachine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown";
    int processors = 0;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("processor", 0) == 0) ++processors;
        // Each processor repeats its model name; only the first is kept.
        if (line.rfind("model name", 0) == 0 && model == "unknown") {
            size_t colon = line.find(':');
            if (colon != std::string::npos) model = line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    std::printf("CPU: %s, %d logical processors\n", model.c_str(), processors);
    std::string caches;
    const std::filesystem::path cacheFolder = "/sys/devices/system/cpu/cpu0/cache";
    // Directory order is unspecified; the set sorts the paths, so index0 comes before index1.
    std::set<std::string> indices;
    // With an error code a missing cache folder makes an empty loop instead of an exception, and
    // the line below says the caches are not listed.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(cacheFolder, ignored))
        if (entry.path().filename().string().rfind("index", 0) == 0) indices.insert(entry.path().string());
    for (const std::string &index : indices) {
        std::string level = readLine(index + "/level"), type = readLine(index + "/type");
        std::string size = readLine(index + "/size"), shared = readLine(index + "/shared_cpu_list");
        std::string kind = type == "Data" ? "d" : type == "Instruction" ? "i" : "";
        caches += (caches.empty() ? "" : ", ") + std::string("L") + level + kind + " " + size;
        if (!shared.empty()) caches += " (cpus " + shared + ")";
    }
    std::printf("caches of cpu0: %s\n", caches.empty() ? "not listed in sysfs" : caches.c_str());
    std::fflush(stdout);
}

// Google Benchmark adds the median itself when it repeats a run. The names given here must stay
// equal to those ReportRuns compares with.
void withSpread(benchmark::internal::Benchmark *b) {
    b->ComputeStatistics("min", minimum);
    b->ComputeStatistics("max", maximum);
}

// Takes --quick out, as Google Benchmark would reject it, and puts the caller's flags after the
// defaults, so that a repetition count given by hand overrides the one set here.
std::vector<char *> withDefaultFlags(int argc, char **argv, int repetitions) {
    std::vector<char *> given;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            given.push_back(argv[i]);
    }
    // Static because the returned vector points into its characters.
    static std::string repetitionFlag;
    repetitionFlag = "--benchmark_repetitions=" + std::to_string(quick ? 3 : repetitions);
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args{argv[0], repetitionFlag.data(), interleaving};
    args.insert(args.end(), given.begin(), given.end());
    args.push_back(nullptr);
    return args;
}

bool start(int argc, char **argv, int repetitions) {
    static std::vector<char *> args; // Google Benchmark keeps pointers into them
    args = withDefaultFlags(argc, argv, repetitions);
    // Leaves out the closing nullptr: with no flags given there are four entries and the count is
    // 3.
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    // Initialize has removed the flags it knows, so anything left after the program name is a
    // mistake.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
    printMachine();
    return true;
}

bool quickRun() { return quick; }

// Applies the benchmark filter to work done outside Google Benchmark. A leading '-' inverts the
// match: "-Peak" is found in "PeakMemory", so the answer is false.
bool filterSelects(const std::string &name) {
    std::string filter = benchmark::GetBenchmarkFilter();
    if (filter.empty() || filter == "all" || filter == ".") return true;
    const bool negative = filter.front() == '-';
    if (negative) filter.erase(0, 1);
    try {
        return std::regex_search(name, std::regex(filter)) != negative;
    } catch (const std::regex_error &) {
        return false;
    }
}

void SpreadReporter::ReportRuns(const std::vector<Run> &runs) {
    // Every repetition comes here, so one that failed is seen; the table shows the
    // aggregates and the failures only (a single repetition has no aggregates: it shows).
    std::vector<Run> shown;
    for (const Run &run : runs)
        if (run.run_type == Run::RT_Aggregate || run.error_occurred || run.repetitions <= 1) shown.push_back(run);
    for (const Run &run : runs) {
        // The run name has no aggregate suffix, so median, min and max of one benchmark meet under
        // one key.
        const std::string name = run.run_name.str();
        ran_.insert(name);
        // One failed repetition makes the whole figure untrustworthy.
        if (run.error_occurred) failed_.insert(name);
        if (run.error_occurred) continue;
        // Only time aggregates pass, not percentages such as the coefficient of variation. A
        // single repetition has no aggregates, so its figures stay unmeasured.
        if (run.run_type != Run::RT_Aggregate || run.aggregate_unit != benchmark::kTime) continue;
        double Spread::*field = run.aggregate_name == "median" ? &Spread::median
                                : run.aggregate_name == "min"  ? &Spread::min
                                : run.aggregate_name == "max"  ? &Spread::max
                                                               : nullptr;
        if (!field) continue;
        Spread &time = seconds_[name];
        // The adjusted time is in the run's own unit: 2.5 ms divided by 1e3 is stored as 0.0025 s.
        time.*field = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        time.measured = true;
        // An aggregate's counters hold the same statistic of each counter, taken separately: the
        // least rate need not come from the repetition with the least time.
        for (const auto &[counterName, counter] : run.counters) {
            Spread &figure = counters_[name][counterName];
            figure.*field = counter.value;
            figure.measured = true;
        }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

// The name must be the full one, suffixes such as "/real_time" included. The ran flag is set even
// for a failed run, which lets the printers tell a failure from a benchmark that was filtered out.
Spread SpreadReporter::seconds(const std::string &run) const {
    auto found = seconds_.find(run);
    Spread s = found == seconds_.end() || failed_.count(run) ? Spread{} : found->second;
    s.ran = ran_.count(run) != 0;
    return s;
}

Spread SpreadReporter::counter(const std::string &run, const std::string &name) const {
    Spread s;
    auto found = counters_.find(run);
    if (found != counters_.end() && !failed_.count(run)) {
        auto value = found->second.find(name);
        if (value != found->second.end()) s = value->second;
    }
    s.ran = ran_.count(run) != 0;
    return s;
}

namespace {

// Precision follows size: 123.4 prints as 123, 2.5 as 2.50 and 0.01234 as 0.0123.
std::string number(double x) {
    char text[48];
    const double size = x < 0 ? -x : x;
    std::snprintf(text, sizeof text, size >= 100 ? "%.0f" : size >= 1 ? "%.2f" : "%.3g", x);
    return text;
}

} // namespace

// A median of 0.002 s, min 0.001 and max 0.004 with scale 1e3 gives "2.00 [1.00, 4.00] ms".
std::string formatSpread(Spread s, const char *unit, double scale) {
    if (!s.valid()) return "not measured";
    return number(s.median * scale) + " [" + number(s.min * scale) + ", " + number(s.max * scale) + "]" +
           (*unit ? " " : "") + unit;
}

namespace {

bool printVerdict(const std::string &label, const std::string &aName, Spread a, const std::string &bName, Spread b,
                  const char *unit, double scale, const std::string &ratioText, bool measured, double ratio,
                  Bound bound, double goal, Against against) {
    // Neither side ran, so the goal was not asked for and is neither counted nor recorded. If just
    // one ran, it counts as missed.
    if (!a.ran && !b.ran) return false;
    const bool met = measured && (bound == Bound::AtMost ? ratio <= goal : ratio >= goal);
    // An unmeasured ratio is written as null, since its placeholder 0 would look like a perfect
    // "at most" result.
    goalRecords.push_back({{"label", label},
                           {"case", sideRecord(aName, a, unit, scale)},
                           {"against", sideRecord(bName, b, unit, scale)},
                           {"against_floor", against == Against::Floor},
                           {"bound", bound == Bound::AtMost ? "at most" : "at least"},
                           {"goal", goal},
                           {"ratio", measured ? nlohmann::json(ratio) : nlohmann::json()},
                           {"met", met}});
    std::printf("%s: %s %s, %s %s, %s (goal: %s %.2f) %s\n", label.c_str(), aName.c_str(),
                formatSpread(a, unit, scale).c_str(), bName.c_str(), formatSpread(b, unit, scale).c_str(),
                measured ? ratioText.c_str() : "ratio not measured", bound == Bound::AtMost ? "at most" : "at least",
                goal, met ? "goal met" : "goal missed");
    (met ? goalsMet : goalsMissed) += 1;
    std::fflush(stdout);
    return met;
}

} // namespace

// Judges the quotient of the medians: 40 ms against a 50 ms budget is 0.800, which meets "at most
// 1.0". A zero divisor counts as not measured.
bool printGoal(const std::string &label, const std::string &aName, Spread a, const std::string &bName, Spread b,
               const char *unit, double scale, Bound bound, double goal, Against against) {
    const bool measured = a.valid() && b.valid() && b.median != 0;
    const double ratio = measured ? a.median / b.median : 0;
    char text[64];
    std::snprintf(text, sizeof text, "ratio %.3f", ratio);
    return printVerdict(label, aName, a, bName, b, unit, scale, text, measured, ratio, bound, goal, against);
}

// Judges ratios the caller has already formed, not a quotient of medians. For ratios 0.9, 1.1 and
// 1.3 with "at most 1.2", the median meets the goal and the largest misses it.
bool printGoalOnRatio(const std::string &label, const std::string &aName, Spread a, const std::string &bName, Spread b,
                      const char *unit, double scale, const std::string &how, Spread ratios, bool judgeLargest,
                      Bound bound, double goal, Against against) {
    const bool measured = a.valid() && b.valid() && ratios.valid();
    const double ratio = judgeLargest ? ratios.max : ratios.median;
    char text[160];
    std::snprintf(text, sizeof text, "ratio per repetition %s, %s %.3f", formatSpread(ratios, "", 1.0).c_str(),
                  how.c_str(), ratio);
    return printVerdict(label, aName, a, bName, b, unit, scale, text, measured, ratio, bound, goal, against);
}

// Leaves the goal counters and the JSON untouched.
void printComparison(const std::string &label, const std::string &aName, Spread a, const std::string &bName, Spread b,
                     const char *unit, double scale) {
    if (!a.ran && !b.ran) return;
    const bool measured = a.valid() && b.valid() && b.median != 0;
    std::printf("%s: %s %s, %s %s, ", label.c_str(), aName.c_str(), formatSpread(a, unit, scale).c_str(), bName.c_str(),
                formatSpread(b, unit, scale).c_str());
    if (measured)
        std::printf("ratio %.3f (for analysis, no goal)\n", a.median / b.median);
    else
        std::printf("ratio not measured (for analysis, no goal)\n");
    std::fflush(stdout);
}

void printGoalSummary() {
    std::printf("goals: %d met, %d missed\n", goalsMet, goalsMissed);
    std::fflush(stdout);
    // An unset or empty variable means no file. An existing file is replaced, and a failed write
    // is only reported on stderr.
    if (const char *path = std::getenv("PEL_BENCH_GOALS_JSON"); path && *path) {
        std::ofstream out(path);
        out << goalRecords.dump(2) << '\n';
        if (!out) std::fprintf(stderr, "cannot write the goals to %s\n", path);
    }
}

} // namespace bench_report
