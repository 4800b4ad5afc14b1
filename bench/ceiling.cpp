// Arithmetic ceiling: how fast the cores carry out separate multiplications
// and additions at one vector width, in the mix of the values sweep (per
// step of a point: 28 multiplications and 24 additions). ceiling.py compiles
// this file for the width of the module's instruction-set path, with
// -ffp-contract=off, and checks the binary for fused multiply-adds.
//
//     ceiling STEPS THREADS   ->   one JSON line
//
// THREADS x STEPS steps in all, each on CHAINS independent chains of LANES lanes.
// A chain alternates x*(1+e), x+d, x*(1-e), x-d, ...: every operation depends
// on the one before, so the chains (more than latency x issue width) are what
// keeps the units busy, and the values stay near 1 (no overflow, no
// subnormals). The result is printed so that no step can be dropped.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifndef LANES
#error "LANES must give the doubles per vector"
#endif

typedef double vec __attribute__((vector_size(8 * LANES)));

// Independent chains: enough to cover latency x issue width, few enough to
// stay in registers (32 vector registers on AVX-512 and NEON, 16 otherwise).
#if LANES == 8 || defined(__aarch64__)
constexpr int CHAINS = 16;
#else
constexpr int CHAINS = 10;
#endif

static vec splat(double x) {
    vec v;
    for (int l = 0; l < LANES; ++l) v[l] = x;
    return v;
}

// 7 multiplications and 6 additions on every chain, the factors u and v
// taking turns (the next group swaps them, so a step's 28 cancel out).
#define TRELVANE_MUL(f)                         \
    _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) x[k] = x[k] * f;
#define TRELVANE_ADD(d)                         \
    _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) x[k] = x[k] + d;
#define TRELVANE_THIRTEEN(u, v)                                                    \
    TRELVANE_MUL(u) TRELVANE_ADD(plus) TRELVANE_MUL(v) TRELVANE_ADD(minus)         \
    TRELVANE_MUL(u) TRELVANE_ADD(plus) TRELVANE_MUL(v) TRELVANE_ADD(minus)         \
    TRELVANE_MUL(u) TRELVANE_ADD(plus) TRELVANE_MUL(v) TRELVANE_ADD(minus) TRELVANE_MUL(u)

static double run_chains(long steps, int seed) {
    const vec up = splat(1.0 + 1e-7), down = splat(1.0 - 1e-7);
    const vec plus = splat(1e-9), minus = splat(-1e-9);
    vec x[CHAINS];
    for (int k = 0; k < CHAINS; ++k) x[k] = splat(1.0 + 1e-3 * (k + seed));
    for (long s = 0; s < steps; ++s) {
        // One step: 4 x (7 multiplications + 6 additions) = 28 + 24.
        TRELVANE_THIRTEEN(up, down)
        TRELVANE_THIRTEEN(down, up)
        TRELVANE_THIRTEEN(up, down)
        TRELVANE_THIRTEEN(down, up)
    }
    double sum = 0.0;
    for (int k = 0; k < CHAINS; ++k)
        for (int l = 0; l < LANES; ++l) sum += x[k][l];
    return sum;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STEPS THREADS\n", argv[0]);
        return 2;
    }
    const long steps = std::atol(argv[1]);
    const int threads = std::atoi(argv[2]);
    double sum = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    // THREADS x STEPS steps in all, in chunks that the threads claim in turn
    // (as the module's threads do), so that a core busy with other work
    // slows the run by its share only.
    constexpr int kChunks = 16;
    const int n_chunks = kChunks * threads;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(+ : sum)
    for (int c = 0; c < n_chunks; ++c) sum += run_chains(steps / kChunks, c % 8);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double ops = 52.0 * double(steps / kChunks) * n_chunks * CHAINS * LANES;
    std::printf("{\"lanes\": %d, \"chains\": %d, \"steps\": %ld, \"threads\": %d, \"seconds\": %.6f, "
                "\"gflops\": %.3f, \"checksum\": %.17g}\n",
                LANES, CHAINS, steps, threads, s, ops / s / 1e9, sum);
    return 0;
}
