// Time the DDC layer spends above the pauses the protocol mandates, against a
// simulated monitor linked into the program. The counter "overhead_us" is the
// wall time per operation less its pauses. The pause alone is measured as well:
// its overshoot is the machine's sleep latency, not the DDC layer's work.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ddc/capability.h"
#include "ddc/vcp.h"
#include "i2c/i2c_bus.h"
#include "simmon.h"

namespace {

constexpr int kBus = 4;
constexpr double kGetPauseUs = 45000;
constexpr double kSetPauseUs = 55000;
constexpr double kFragmentPauseUs = 55000;

std::string Capabilities(size_t length) {
    std::string text = "(prot(monitor)type(lcd)model(ZX27)cmds(01 02 03 0C F3)vcp(02 04 05 10 12 14";
    while (text.size() + 2 < length) text += " E0";
    return text.substr(0, length - 2) + "))";
}

void UseMonitor(size_t capabilityLength) {
    simmon::Fixture fixture;
    simmon::MonitorConfig monitor;
    monitor.bus = kBus;
    monitor.edid = simmon::MakeEdid(simmon::EdidFields());
    monitor.capabilities = Capabilities(capabilityLength);
    monitor.vcp[0x10] = simmon::VcpValue{50, 100, 0};
    fixture.buses.push_back(monitor);
    simmon::Configure(fixture);
}

template <typename Operation>
void Measure(benchmark::State& state, double pauseUs, Operation operation) {
    double spentUs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (operation() != 0) state.SkipWithError("the simulated monitor did not answer");
        spentUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        simmon::ClearFrames();
    }
    state.counters["overhead_us"] = spentUs / static_cast<double>(state.iterations()) - pauseUs;
}

void BM_GetVcp(benchmark::State& state) {
    UseMonitor(64);
    unsigned short value = 0;
    Measure(state, kGetPauseUs, [&] { return ReadIntWithCode(kBus, 0x10, &value); });
}

void BM_SetVcp(benchmark::State& state) {
    UseMonitor(64);
    unsigned short value = 0;
    Measure(state, kSetPauseUs, [&] { return WriteIntCode(kBus, 0x10, ++value % 100); });
}

void BM_CapabilityRead(benchmark::State& state) {
    size_t length = static_cast<size_t>(state.range(0));
    UseMonitor(length);
    // One fragment per 32 bytes, and the empty one that ends the string.
    double pauses = static_cast<double>((length + 31) / 32 + 1) * kFragmentPauseUs;
    static char text[kCapabilityBufferSize];
    Measure(state, pauses, [&] { return ReadCapabString(kBus, text); });
}

void BM_PauseAlone(benchmark::State& state) {
    Measure(state, kGetPauseUs, [] {
        I2CDelay(static_cast<unsigned int>(kGetPauseUs));
        return 0;
    });
}

}  // namespace

BENCHMARK(BM_PauseAlone)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_GetVcp)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_SetVcp)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_CapabilityRead)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
