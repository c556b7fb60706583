// Option checks and product-name splitting on the inputs that are hardest
// for a backtracking matcher: the time per call must grow with the length
// of the value, no faster. Lengths run up to the longest value a check
// admits (4096) and, for product names, which have no limit, beyond.

#include "config/config.h"
#include "config/configvalidator.h"
#include "pki/productname.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int MAX_VALUE = static_cast<int>(utils::Validators::MAX_VALUE_LENGTH);

// An absolute path of dots that ends in a slash: every split of the dots
// between the directory part, the last component and the extension group
// is a way to try.
void fileOfDotsEndingInSlash(benchmark::State& state)
{
    const std::string value = "/" + std::string(static_cast<size_t>(state.range(0)) - 2, '.') + "/";
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::Validators::file(value));
    }
}
BENCHMARK(fileOfDotsEndingInSlash)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Arg(800)
    ->Arg(1600)
    ->Arg(3000)
    ->Arg(MAX_VALUE)
    ->Unit(benchmark::kMicrosecond);

// Many short components and a space before the last slash: refused only
// at the end.
void fileOfComponentsAndSpace(benchmark::State& state)
{
    std::string value;
    while (value.size() + 4 + 3 <= static_cast<size_t>(state.range(0))) {
        value += "/a.b";
    }
    value += " /x";
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::Validators::file(value));
    }
}
BENCHMARK(fileOfComponentsAndSpace)->Arg(800)->Arg(MAX_VALUE)->Unit(benchmark::kMicrosecond);

void prefixOfSlashes(benchmark::State& state)
{
    const std::string value(static_cast<size_t>(state.range(0)), '/');
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::Validators::prefix(value));
    }
}
BENCHMARK(prefixOfSlashes)->Arg(800)->Arg(MAX_VALUE)->Unit(benchmark::kMicrosecond);

// Host labels up to the end and a character no host may hold.
void baseUrlOfLabelsAndUnderscore(benchmark::State& state)
{
    std::string value = "https://";
    while (value.size() + 3 <= static_cast<size_t>(state.range(0))) {
        value += "a.";
    }
    value += "_";
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::Validators::baseUrl(value));
    }
}
BENCHMARK(baseUrlOfLabelsAndUnderscore)->Arg(800)->Arg(MAX_VALUE)->Unit(benchmark::kMicrosecond);

void productNameOfOneLongWord(benchmark::State& state)
{
    const std::string name = "QX" + std::string(static_cast<size_t>(state.range(0)), 'A') + " base 2.0";
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::getProductEdition(name));
    }
}
BENCHMARK(productNameOfOneLongWord)->Arg(1000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
