// Decoding one raw frame, against copying its bytes, at every SIMD level.
// Usage: decode_benchmark [benchmark flags] FRAME_FILE
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode_kernels.hpp"
#include "tof_image_decode.hpp"

namespace {

using larkspur_tof::SimdLevel;

// Filled and checked for size by main before a benchmark runs; the benchmarks only read it.
std::vector<std::uint8_t> frame;

bool level_runs_here(SimdLevel level) { return larkspur_tof::simd_level_runs(level); }

// The baseline: the least that touching each byte of a frame costs. The copy is never read, so
// DoNotOptimize and ClobberMemory keep the compiler from dropping it.
void BM_memcpy_frame(benchmark::State& state) {
    // Allocated outside the loop, so that only the copying is timed.
    std::vector<std::uint8_t> copy(frame.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    // Counts the raw input bytes, as the whole-frame decoders do, so their throughput can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_memcpy_frame);

// The image is built and destroyed within each iteration, so that cost is part of the measured
// time.
void BM_decode_frame(benchmark::State& state) {
    for (auto _ : state) {
        larkspur_tof::TofImage image = larkspur_tof::decode_frame(frame);
        benchmark::DoNotOptimize(image.depth.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_decode_frame);

// Like BM_decode_frame, but with the level given instead of left to the decoder.
void BM_decode_frame_at(benchmark::State& state, SimdLevel level) {
    // Running a level that the processor lacks could end the whole program with an illegal
    // instruction. SkipWithError only marks the run, so the return is needed as well.
    if (!level_runs_here(level)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    for (auto _ : state) {
        larkspur_tof::TofImage image = larkspur_tof::decode_frame_at(level, frame);
        benchmark::DoNotOptimize(image.depth.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
// The second argument becomes part of the reported name, as in BM_decode_frame_at/scalar.
BENCHMARK_CAPTURE(BM_decode_frame_at, scalar, SimdLevel::scalar);
BENCHMARK_CAPTURE(BM_decode_frame_at, sse2, SimdLevel::sse2);
BENCHMARK_CAPTURE(BM_decode_frame_at, avx2, SimdLevel::avx2);

// The two stages on their own, to see where a frame's time goes.
void BM_unpack_lines(benchmark::State& state, SimdLevel level) {
    if (!level_runs_here(level)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    // Room for all three lines of each row, one value per column; the lines stay in file order and
    // are not sorted into planes.
    std::vector<std::uint16_t> out(3 * larkspur_tof::plane_size);
    for (auto _ : state) {
        for (std::size_t line = 0; line < 3 * larkspur_tof::frame_rows; ++line)
            larkspur_tof::unpack_line(level, static_cast<larkspur_tof::LineKind>(line % 3),
                                      frame.data() + line * larkspur_tof::line_bytes,
                                      out.data() + line * larkspur_tof::frame_columns);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_unpack_lines, scalar, SimdLevel::scalar);
BENCHMARK_CAPTURE(BM_unpack_lines, avx2, SimdLevel::avx2);

// Times only the joining of coarse and fine values. The input is unpacked beforehand at the scalar
// level, so each level starts from the same values and no unpacking is timed.
void BM_combine_depth(benchmark::State& state, SimdLevel level) {
    if (!level_runs_here(level)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    using larkspur_tof::LineKind;
    constexpr std::size_t columns = larkspur_tof::frame_columns;
    std::vector<std::uint16_t> coarse(larkspur_tof::plane_size), fine(larkspur_tof::plane_size),
        out(larkspur_tof::plane_size);
    for (std::size_t row = 0; row < larkspur_tof::frame_rows; ++row) {
        const std::uint8_t* lines = frame.data() + 3 * row * larkspur_tof::line_bytes;
        larkspur_tof::unpack_line(SimdLevel::scalar, LineKind::coarse_depth, lines, coarse.data() + row * columns);
        larkspur_tof::unpack_line(SimdLevel::scalar, LineKind::fine_depth, lines + larkspur_tof::line_bytes,
                                  fine.data() + row * columns);
    }
    for (auto _ : state) {
        larkspur_tof::combine_depth_values(level, coarse.data(), fine.data(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_combine_depth, scalar, SimdLevel::scalar);
BENCHMARK_CAPTURE(BM_combine_depth, sse2, SimdLevel::sse2);
BENCHMARK_CAPTURE(BM_combine_depth, avx2, SimdLevel::avx2);

}  // namespace

int main(int argc, char** argv) {
    // Takes the flags it knows out of argv, so that after it only the program name and the frame's
    // path should be left.
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [benchmark flags] FRAME_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    // A file that cannot be opened gives no bytes and is then refused by the size check.
    frame.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Must come before the benchmarks, since the unpacking loops step through the frame by pointer
    // without checking its end.
    if (frame.size() != larkspur_tof::raw_frame_size) {
        std::fprintf(stderr, "%s: expected a frame of %zu bytes, read %zu\n", argv[1], larkspur_tof::raw_frame_size,
                     frame.size());
        return 2;
    }
    // Every level must decode the sample exactly as the scalar definition does.
    const auto kept = larkspur_tof::FinePlane::kept;
    // The fine plane is asked for too, so that it can be compared and a difference is not seen
    // only through the combined depth.
    const larkspur_tof::TofImage expected = larkspur_tof::decode_frame_at(SimdLevel::scalar, frame, kept);
    for (SimdLevel level : {SimdLevel::sse2, SimdLevel::avx2}) {
        // A level that cannot run here is passed over, so a successful start says nothing about
        // it.
        if (!level_runs_here(level)) continue;
        const larkspur_tof::TofImage image = larkspur_tof::decode_frame_at(level, frame, kept);
        if (image.depth != expected.depth || image.fine_depth != expected.fine_depth || image.grey != expected.grey ||
            image.info_word != expected.info_word) {
            std::fprintf(stderr, "level %d decodes the sample frame differently from the scalar level\n",
                         static_cast<int>(level));
            // Status 1 means that the levels disagree, 2 a wrong command line or frame; no timing
            // is run in either case.
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
