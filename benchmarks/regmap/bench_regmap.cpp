// Reading an IP-XACT map of 10 000 registers of 8 fields each (written here, 1685-2014, to a
// file on tmpfs) against pugixml alone loading the same file, the work the reader cannot avoid.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "bench_report.h"
#include "register_map.h"

namespace {

constexpr int REGISTERS = 10000;
constexpr int FIELDS = 8;
constexpr double BUDGET_SECONDS = 0.050;
constexpr double GOAL_AGAINST_PUGIXML = 3.0;

std::string mapPath;

// Fields of 4 bits, each with a description and a reset, the first of each register with two
// enumerated values, as packagers write them.
void writeMap(const std::string &path) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ipxact:component xmlns:ipxact=\"http://www.accellera.org/XMLSchema/IPXACT/1685-2014\">\n"
           "  <ipxact:vendor>lab</ipxact:vendor><ipxact:library>ip</ipxact:library>\n"
           "  <ipxact:name>large</ipxact:name><ipxact:version>1.0</ipxact:version>\n"
           "  <ipxact:memoryMaps><ipxact:memoryMap><ipxact:name>m</ipxact:name>\n"
           "    <ipxact:addressBlock><ipxact:name>b</ipxact:name><ipxact:baseAddress>0</ipxact:baseAddress>\n"
           "      <ipxact:range>0x10000</ipxact:range><ipxact:width>32</ipxact:width>\n";
    for (int r = 0; r < REGISTERS; ++r) {
        out << "      <ipxact:register>\n        <ipxact:name>REG_" << r << "</ipxact:name>\n"
            << "        <ipxact:description>Register " << r << " of the large map</ipxact:description>\n"
            << "        <ipxact:addressOffset>0x" << std::hex << r << std::dec << "</ipxact:addressOffset>\n"
            << "        <ipxact:size>32</ipxact:size>\n        <ipxact:access>read-write</ipxact:access>\n";
        for (int f = 0; f < FIELDS; ++f) {
            out << "        <ipxact:field>\n          <ipxact:name>F" << f << "</ipxact:name>\n"
                << "          <ipxact:description>Field " << f << "</ipxact:description>\n"
                << "          <ipxact:bitOffset>" << f * 4 << "</ipxact:bitOffset>\n"
                << "          <ipxact:bitWidth>4</ipxact:bitWidth>\n"
                << "          <ipxact:resets><ipxact:reset><ipxact:value>4'h0</ipxact:value></ipxact:reset>"
                   "</ipxact:resets>\n";
            if (f == 0)
                out << "          <ipxact:enumeratedValues>\n"
                       "            <ipxact:enumeratedValue><ipxact:name>OFF</ipxact:name>"
                       "<ipxact:value>0</ipxact:value></ipxact:enumeratedValue>\n"
                       "            <ipxact:enumeratedValue><ipxact:name>ON</ipxact:name>"
                       "<ipxact:value>1</ipxact:value></ipxact:enumeratedValue>\n"
                       "          </ipxact:enumeratedValues>\n";
            out << "        </ipxact:field>\n";
        }
        out << "      </ipxact:register>\n";
    }
    out << "    </ipxact:addressBlock><ipxact:addressUnitBits>32</ipxact:addressUnitBits>\n"
           "  </ipxact:memoryMap></ipxact:memoryMaps>\n</ipxact:component>\n";
}

void BM_ReadRegisterMap(benchmark::State &state) {
    for (auto _ : state) {
        auto loaded = regmap::loadRegisterMap(mapPath);
        if (!loaded || loaded.value().registers.size() != REGISTERS) {
            state.SkipWithError(loaded ? "wrong register count" : loaded.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(loaded.value().registers.data());
    }
}
BENCHMARK(BM_ReadRegisterMap)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(bench_report::withSpread);

// The floor: the same file read into memory and parsed there by pugixml, nothing walked, as
// the reader reads and parses it.
void BM_PugixmlAlone(benchmark::State &state) {
    for (auto _ : state) {
        std::ifstream file(mapPath, std::ios::binary | std::ios::ate);
        const std::streamoff size = file.tellg();
        std::unique_ptr<char[]> buffer(new char[size_t(size)]);
        file.seekg(0);
        pugi::xml_document doc;
        if (!file.read(buffer.get(), size) || !doc.load_buffer_inplace(buffer.get(), size_t(size))) {
            state.SkipWithError("pugixml cannot load the map");
            return;
        }
        benchmark::DoNotOptimize(doc.document_element().name());
    }
}
BENCHMARK(BM_PugixmlAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(bench_report::withSpread);

} // namespace

int main(int argc, char **argv) {
    // Whether a load finds its memory in the heap or faults it in afresh depends on what ran
    // before and on glibc's moving trim threshold (pugixml alone took 37 or 130 ms by that):
    // with the heap never trimmed, every load after the first finds it, on both sides alike.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    const std::filesystem::path folder = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    mapPath = (folder / ("bench_regmap_" + std::to_string(getpid()) + ".xml")).string();
    writeMap(mapPath);
    std::printf("map: %s, %ju bytes, %d registers of %d fields\n", mapPath.c_str(),
                uintmax_t(std::filesystem::file_size(mapPath)), REGISTERS, FIELDS);

    if (!bench_report::start(argc, argv, 5)) {
        std::filesystem::remove(mapPath);
        return 1;
    }
    bench_report::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove(mapPath);

    using bench_report::Bound;
    const bench_report::Spread read = reporter.seconds("BM_ReadRegisterMap/real_time");
    const bench_report::Spread budget{BUDGET_SECONDS, BUDGET_SECONDS, BUDGET_SECONDS, true, true};
    std::printf("\n");
    bench_report::printGoal("reading a map of 10 000 registers of 8 fields / 50 ms", "loadRegisterMap", read, "budget",
                            budget, "ms", 1e3, Bound::AtMost, 1.0);
    bench_report::printGoal("reading a map of 10 000 registers of 8 fields / pugixml alone", "loadRegisterMap", read,
                            "pugixml alone", reporter.seconds("BM_PugixmlAlone/real_time"), "ms", 1e3, Bound::AtMost,
                            GOAL_AGAINST_PUGIXML, bench_report::Against::Floor);
    bench_report::printGoalSummary();
    return 0;
}
