// Micro-benchmark of one conversion, start to finish, on a small fixture.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "converter/converter.h"

namespace fs = std::filesystem;

// Times whole conversions of a three-page PDF in a temporary directory of its own, reported in
// milliseconds per run, with pages as the items.
static void BM_ConvertThreeLetterPages(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path pdf = dir / "report.pdf";
  for (auto _ : state) {
    // Each run needs a fresh copy, since conversion deletes its PDF; copying is kept off the
    // clock.
    state.PauseTiming();
    fs::copy_file(fs::path(TARNWICK_FIXTURES) / "three_pages.pdf", pdf, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    tarnwick::convert_pdf(pdf);
  }
  state.SetItemsProcessed(state.iterations() * 3);
  fs::remove_all(dir);
}
BENCHMARK(BM_ConvertThreeLetterPages)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
