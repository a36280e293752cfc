// The benchmark's measure of what this machine gives to threads: a job with no serial part,
// 4096 equal pieces of count / 4096 exp calls on a oneTBB arena of `threads` threads, as a whole
// process of its own (started, like sptrend, by the probe's --spawn). It moves no memory,
// shares nothing and waits for nothing but the starts of the process and of the pool, so its
// speed-up over one thread is what T threads give work that is all arithmetic, as the
// saddlepoint's is: less than T by those starts and by whatever a core loses when every core
// is busy (a lower clock, the host's other load).
//
//   bench_parallel_job count threads
//
// prints the sum of the exponentials, so that no call can be left out.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_parallel_job count threads\n");
        return 2;
    }
    const int64_t count = std::strtoll(argv[1], nullptr, 10);
    const int threads = std::atoi(argv[2]);
    if (count < 0 || threads < 1) {
        std::fprintf(stderr, "bench_parallel_job: count must be >= 0 and threads >= 1\n");
        return 2;
    }
    constexpr int64_t pieces = 4096;
    std::array<double, pieces> piece_sum{};
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_for(int64_t{0}, pieces, [&](int64_t p) {
            // Arguments in [-4, 4), as the saddlepoint's are, a different run of them in each piece.
            double x = -4.0 + 8.0 * static_cast<double>(p) / pieces;
            double sum = 0.0;
            for (int64_t k = 0; k < count / pieces; ++k) {
                sum += std::exp(x);
                x = x >= 4.0 ? x - 8.0 : x + 0x1p-10;
            }
            piece_sum[static_cast<size_t>(p)] = sum;
        });
    });
    double total = 0.0;
    for (double s : piece_sum) total += s;
    std::printf("%.17g\n", total);
    return 0;
}
