#include "precise/stratified_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>

#include "model/compensated_sum.h"
#include "numeric/row_blocks.h"
#include "precise/precise_saddlepoint.h"

namespace sptrend::stratified_detail {

namespace {

// The sums of one chunk of strata that all strata share.
struct SharedSums {
    CompensatedSum K, gradient, entry;
};

// A small stratum's sums at its parameters t and the statistic's tau, row by row: for row i
// with B_j = d_j a_i and exponents t_j + tau B_j shifted by their largest (and 0) so that no
// exponential overflows, the tilted probabilities p_j, W = sum p_j B_j, and the sums of the
// unstratified sweep.
void sweep_small(const StratifiedModel& model, const StratumModel& stratum, std::span<const double> theta,
                 Evaluation& out, SharedSums& shared, std::vector<double>& room) {
    const size_t J = stratum.J;
    const double tau = theta[model.D - 1];
    const double* t = theta.data() + stratum.param;
    const double* share = model.layout->share.data() + stratum.param;
    const double* contrast = model.layout->contrast.data() + stratum.param;
    double* gradient = out.gradient.data() + stratum.param;
    double* mixed = out.mixed.data() + stratum.param;
    double* block = out.block.data() + stratum.block;
    std::fill(gradient, gradient + J, 0.0);
    std::fill(mixed, mixed + J, 0.0);
    std::fill(block, block + J * J, 0.0);
    room.resize(2 * J);
    double* b = room.data();
    double* p = room.data() + J;
    CompensatedSum K;
    double statistic_gradient = 0.0, entry = 0.0;
    for (size_t r = 0; r < stratum.rows; ++r) {
        const double a = model.score[stratum.first + r];
        double largest = 0.0;
        for (size_t j = 0; j < J; ++j) {
            b[j] = contrast[j] * a;
            p[j] = t[j] + tau * b[j];
            largest = std::max(largest, p[j]);
        }
        const double last = stratum.last_share * std::exp(-largest);
        double moment = last;
        for (size_t j = 0; j < J; ++j) {
            p[j] = share[j] * std::exp(p[j] - largest);
            moment += p[j];
        }
        K.add(largest + std::log(moment));
        double W = 0.0;
        for (size_t j = 0; j < J; ++j) {
            p[j] /= moment;
            W += p[j] * b[j];
        }
        double deviation = last / moment * W * W;
        for (size_t j = 0; j < J; ++j) {
            const double centred = b[j] - W;
            gradient[j] += p[j];
            mixed[j] += p[j] * centred;
            deviation += p[j] * centred * centred;
            block[j * J + j] += p[j];
            for (size_t k = 0; k < J; ++k) block[k * J + j] -= p[j] * p[k];
        }
        statistic_gradient += W;
        entry += deviation;
    }
    shared.K.add(K);
    shared.gradient.add(statistic_gradient);
    shared.entry.add(entry);
}

// A large stratum's sums from the unstratified model of its rows.
void sweep_large(const StratifiedModel& model, const StratumModel& stratum, std::span<const double> theta,
                 Evaluation& out, SharedSums& shared, std::vector<double>& partial) {
    const size_t J = stratum.J;
    const size_t G = J + 1;
    std::vector<double> t(theta.begin() + static_cast<ptrdiff_t>(stratum.param),
                          theta.begin() + static_cast<ptrdiff_t>(stratum.param + J));
    t.push_back(theta[model.D - 1]);
    const precise_detail::Evaluation e =
        precise_detail::evaluate(model.large[static_cast<size_t>(stratum.large)], t, partial);
    for (size_t j = 0; j < J; ++j) {
        out.gradient[stratum.param + j] = e.gradient[j];
        out.mixed[stratum.param + j] = e.hessian[J * G + j];
        for (size_t k = 0; k < J; ++k) out.block[stratum.block + k * J + j] = e.hessian[k * G + j];
    }
    shared.K.add(e.K);
    shared.gradient.add(e.gradient[J]);
    shared.entry.add(e.hessian[J * G + J]);
}

// A matched pair's terms at tau, from its two values u_1 and u_2 alone: with the weights 1
// and e = exp(-|tau (u_1 - u_2)|) of the larger and the smaller tau u (one exponential) and
// q = e / (1 + e) the smaller one's probability, tau times the larger value, the factor
// (1 + e) / 2 of the mean of the weights, the mean and the variance of u.
struct PairTerms {
    uint64_t u_1 = ~uint64_t{0}, u_2 = ~uint64_t{0};  // the bits of the values (a NaN's: none yet)
    double K = 0.0, factor = 0.0, gradient = 0.0, entry = 0.0;
};

// The terms of the pairs last met, by their values' bits: a matched design's scores take few
// distinct pairs of values (each pair's are formed from its two rows alone), so most pairs
// find theirs here and cost no exponential. The terms found are those the pair's values give,
// to the bit, and a pair of values met again is added in its own place, so the sums are the
// same with the table as without.
class PairTable {
public:
    const PairTerms& at(double u_1, double u_2, double tau) {
        const auto bits_1 = std::bit_cast<uint64_t>(u_1), bits_2 = std::bit_cast<uint64_t>(u_2);
        PairTerms& terms =
            slot_[((bits_1 * 0x9e3779b97f4a7c15ULL) ^ (bits_2 * 0xc2b2ae3d27d4eb4fULL)) >> (64 - slot_bits)];
        if (terms.u_1 == bits_1 && terms.u_2 == bits_2) return terms;
        const bool first_larger = tau * u_1 >= tau * u_2;
        const double high = first_larger ? u_1 : u_2, low = first_larger ? u_2 : u_1;
        const double e = std::exp(-std::fabs(tau * (u_1 - u_2)));
        const double q = e / (1.0 + e);
        const double spread = high - low;
        terms = {bits_1, bits_2, tau * high, 0.5 * (1.0 + e), high - q * spread, q * (1.0 - q) * spread * spread};
        return terms;
    }

private:
    static constexpr int slot_bits = 6;
    std::array<PairTerms, size_t{1} << slot_bits> slot_;
};

// The strata taken exactly of their chunk `chunk`: each adds the cumulant generating function of its
// U_s under its own arrangements, all equally likely, log mean exp(tau u) over its values u
// (shifted by the largest tau u), with its first two derivatives: the mean and the variance
// of u under the weights exp(tau u). A pair's two values are formed here from its scores as
// the model's values of the others were, its terms found in a table of those met before.
// The chunk's three plain sums, each added once to the shared compensated sums by the caller.
struct ExactChunkTerms {
    double K = 0.0, gradient = 0.0, entry = 0.0;
};

ExactChunkTerms sweep_exact(const StratifiedModel& model, size_t chunk, double tau, std::vector<double>& weight) {
    // A chunk's terms are summed plainly and added to the compensated sums once, as a block
    // of rows' are in the unstratified sweep; the pairs' factors (1 + e) / 2 are multiplied in
    // runs of product_run (each in (1/2, 1], so a run stays far from underflow) and their
    // logarithm taken once a run.
    constexpr int product_run = 64;
    const StrataLayout& layout = *model.layout;
    const double* c = layout.coefficient.data();
    const double* score = model.score.data();
    const double* values = model.exact_values.data() + layout.exact_chunk_values[chunk];
    double K = 0.0, gradient = 0.0, entry = 0.0, product = 1.0;
    int in_product = 0;
    PairTable pairs;
    for (size_t k = layout.exact_chunk_start[chunk]; k < layout.exact_chunk_start[chunk + 1]; ++k) {
        const ExactStratum& stratum = layout.exact[k];
        const size_t count = stratum.count;
        if (count == 2) {
            const double a_1 = score[stratum.first], a_2 = score[stratum.first + 1];
            const double c_1 = c[stratum.first_group], c_2 = c[stratum.second_group];
            const PairTerms& terms = pairs.at(c_1 * a_1 + c_2 * a_2, c_2 * a_1 + c_1 * a_2, tau);
            K += terms.K;
            product *= terms.factor;
            if (++in_product == product_run) {
                K += std::log(product);
                product = 1.0;
                in_product = 0;
            }
            gradient += terms.gradient;
            entry += terms.entry;
            continue;
        }
        const double* u = values;
        values += count;
        weight.resize(count);
        double largest = tau * u[0];
        for (size_t v = 1; v < count; ++v) largest = std::max(largest, tau * u[v]);
        double total = 0.0, first = 0.0;
        for (size_t v = 0; v < count; ++v) {
            weight[v] = std::exp(tau * u[v] - largest);
            total += weight[v];
            first += weight[v] * u[v];
        }
        const double mean = first / total;
        double second = 0.0;
        for (size_t v = 0; v < count; ++v) {
            const double centred = u[v] - mean;
            second += weight[v] * centred * centred;
        }
        K += largest + std::log(total / static_cast<double>(count));
        gradient += mean;
        entry += second / total;
    }
    return {K + std::log(product), gradient, entry};
}

void add_exact_terms(const ExactChunkTerms& terms, SharedSums& shared) {
    shared.K.add(terms.K);
    shared.gradient.add(terms.gradient);
    shared.entry.add(terms.entry);
}

}  // namespace

// One evaluation at theta: the chunks side by side on the model's arena, their shared sums
// added in chunk order.
Evaluation evaluate(const StratifiedModel& model, std::span<const double> theta) {
    const StrataLayout& layout = *model.layout;
    Evaluation out;
    out.gradient.assign(model.D, 0.0);
    out.mixed.assign(model.D - 1, 0.0);
    out.block.assign(layout.block_entries, 0.0);
    const size_t structured = layout.chunk_start.size() - 1;
    const size_t chunks = structured + layout.exact_chunk_start.size() - 1;
    std::vector<SharedSums> shared(chunks);
    auto chunk = [&](size_t c) {
        if (c >= structured) {
            std::vector<double> weight;
            add_exact_terms(sweep_exact(model, c - structured, theta[model.D - 1], weight), shared[c]);
            return;
        }
        std::vector<double> room, partial;
        for (size_t s = layout.chunk_start[c]; s < layout.chunk_start[c + 1]; ++s) {
            const StratumModel& stratum = layout.strata[s];
            if (stratum.large >= 0) {
                sweep_large(model, stratum, theta, out, shared[c], partial);
            } else {
                sweep_small(model, stratum, theta, out, shared[c], room);
            }
        }
    };
    if (model.arena == nullptr) {
        for_blocks(chunks, false, chunk);
    } else {
        model.arena->execute([&] { for_blocks(chunks, true, chunk); });
    }
    SharedSums total;
    for (const SharedSums& sums : shared) {
        total.K.add(sums.K);
        total.gradient.add(sums.gradient);
        total.entry.add(sums.entry);
    }
    out.K = total.K.value();
    out.gradient[model.D - 1] = total.gradient.value();
    out.statistic_entry = total.entry.value();
    out.finite = std::isfinite(out.K) && std::isfinite(out.statistic_entry);
    for (double g : out.gradient) out.finite = out.finite && std::isfinite(g);
    for (double h : out.mixed) out.finite = out.finite && std::isfinite(h);
    for (double h : out.block) out.finite = out.finite && std::isfinite(h);
    return out;
}

// The evaluation at theta = 0 in closed form for the strata with nuisance parameters, as
// the unstratified solver forms it: every row's tilted probabilities are the shares p_g, so
// with A_s and Q_s the sum and the sum of squares of the stratum's scores and
// dbar = sum_j p_j d_j, the nuisance gradient is n_s p_j, the block n_s (diag(p) - p p^T),
// the mixed column p_j (d_j - dbar) A_s, the statistic's gradient dbar A_s and its entry
// Q_s (sum_j p_j (d_j - dbar)^2 + p_G dbar^2); the strata taken exactly are swept at 0.
Evaluation evaluate_at_zero(const StratifiedModel& model) {
    const StrataLayout& layout = *model.layout;
    Evaluation out;
    out.gradient.assign(model.D, 0.0);
    out.mixed.assign(model.D - 1, 0.0);
    out.block.assign(layout.block_entries, 0.0);
    SharedSums total;
    for (size_t k = 0; k < layout.strata.size(); ++k) {
        const StratumModel& stratum = layout.strata[k];
        const size_t J = stratum.J;
        const double* p = layout.share.data() + stratum.param;
        const double* d = layout.contrast.data() + stratum.param;
        const auto n = static_cast<double>(stratum.rows);
        double share_total = stratum.last_share, mean_contrast = 0.0;
        for (size_t j = 0; j < J; ++j) {
            share_total += p[j];
            mean_contrast += p[j] * d[j];
        }
        double spread = stratum.last_share * mean_contrast * mean_contrast;
        for (size_t j = 0; j < J; ++j) {
            const double centred = d[j] - mean_contrast;
            spread += p[j] * centred * centred;
            out.gradient[stratum.param + j] = n * p[j];
            out.mixed[stratum.param + j] = p[j] * centred * model.sum[k];
            for (size_t k = 0; k < J; ++k)
                out.block[stratum.block + k * J + j] = k == j ? n * p[j] * (1.0 - p[j]) : -n * p[j] * p[k];
        }
        total.K.add(n * std::log(share_total));
        total.gradient.add(mean_contrast * model.sum[k]);
        total.entry.add(model.sum_of_squares[k] * spread);
    }
    // The chunks taken exactly side by side on the model's arena, their sums added in chunk order.
    std::vector<ExactChunkTerms> exact(layout.exact_chunk_start.size() - 1);
    auto exact_chunk = [&](size_t e) {
        std::vector<double> weight;
        exact[e] = sweep_exact(model, e, 0.0, weight);
    };
    if (model.arena == nullptr) {
        for_blocks(exact.size(), false, exact_chunk);
    } else {
        model.arena->execute([&] { for_blocks(exact.size(), true, exact_chunk); });
    }
    for (const ExactChunkTerms& terms : exact) add_exact_terms(terms, total);
    out.K = total.K.value();
    out.gradient[model.D - 1] = total.gradient.value();
    out.statistic_entry = total.entry.value();
    out.finite = std::isfinite(out.K) && std::isfinite(out.statistic_entry) && std::isfinite(out.gradient.back());
    return out;
}

namespace {

// Whether a stratum is taken exactly: two groups or more, and at most exact_arrangements_per_row
// times its rows arrangements of its labels (n_s! / prod n_sg!), so that the values of all
// of them cost no more than a few sweeps of its rows: matched pairs (2), triples (3 or 6),
// quadruples in pairs of groups (6). Such a stratum has no nuisance parameter: its U_s enters
// with its exact conditional distribution.
constexpr double exact_arrangements_per_row = 4.0;

bool take_exactly(const int32_t* n, size_t G, size_t rows) {
    const double cap = exact_arrangements_per_row * static_cast<double>(rows);
    double arrangements = 1.0;
    int64_t dealt = 0;
    int groups = 0;
    for (size_t g = 0; g < G; ++g) {
        groups += n[g] > 0 ? 1 : 0;
        for (int32_t k = 1; k <= n[g]; ++k) {
            ++dealt;
            arrangements =
                arrangements * static_cast<double>(dealt) / static_cast<double>(k);  // C(dealt, k), step by step
            if (arrangements > cap) return false;
        }
    }
    return groups >= 2;
}

// The distinct arrangements of a stratum's labels, n_s! / prod n_sg!, in integers: each step's
// value C(dealt, k) times those before is a whole number no larger than the stratum's cap
// (take_exactly), and is formed without a product beyond it.
uint64_t arrangements_of(const int32_t* n, size_t G) {
    uint64_t arrangements = 1, dealt = 0;
    for (size_t g = 0; g < G; ++g) {
        for (uint64_t k = 1; k <= static_cast<uint64_t>(n[g]); ++k) {
            ++dealt;
            const uint64_t common = std::gcd(arrangements, k);  // k / common divides dealt
            arrangements = arrangements / common * (dealt / (k / common));
        }
    }
    return arrangements;
}

// Stratum s (`n` its group sizes) as a stratum taken exactly, into the layout.
void add_exact_stratum(StrataLayout& layout, size_t first, size_t rows, const int32_t* n, size_t G) {
    ExactStratum stratum;
    stratum.first = static_cast<uint32_t>(first);
    stratum.count = rows == 2 ? 2 : static_cast<uint32_t>(arrangements_of(n, G));
    if (stratum.count == 2) {  // a matched pair: its two groups of one row
        size_t g1 = 0;
        while (n[g1] == 0) ++g1;
        size_t g2 = g1 + 1;
        while (n[g2] == 0) ++g2;
        stratum.first_group = static_cast<uint32_t>(g1);
        stratum.second_group = static_cast<uint32_t>(g2);
    } else {
        layout.dealt_sizes.insert(layout.dealt_sizes.end(), n, n + G);
        layout.exact_values += stratum.count;
    }
    layout.exact.push_back(stratum);
    layout.N += static_cast<int64_t>(rows);
    layout.exact_in_chunk += stratum.count;
    if (layout.exact_in_chunk >= chunk_rows) {
        layout.exact_chunk_start.push_back(layout.exact.size());
        layout.exact_chunk_values.push_back(layout.exact_values);
        layout.exact_in_chunk = 0;
    }
}

// Stratum s of two groups or more, not taken exactly: its nuisance parameters, and its
// unstratified model when it is large; false when it has one group.
bool add_modelled_stratum(StrataLayout& m, StratumModel& stratum, const int32_t* n, size_t last,
                          CompensatedSum& log_det) {
    const std::span<const double> c = m.coefficient;
    stratum.param = m.share.size();
    const auto n_s = static_cast<double>(stratum.rows);
    for (size_t g = 0; g < last; ++g) {
        if (n[g] == 0) continue;
        m.share.push_back(n[g] / n_s);
        m.contrast.push_back(c[g] - c[last]);
        m.target.push_back(n[g]);
        log_det.add(std::log(n_s) + std::log(n[g] / n_s));
    }
    stratum.J = m.share.size() - stratum.param;
    if (stratum.J == 0) return false;  // one group: a constant part of U
    stratum.last_share = n[last] / n_s;
    log_det.add(std::log(stratum.last_share));
    stratum.block = m.block_entries;
    m.block_entries += stratum.J * stratum.J;
    m.N += static_cast<int64_t>(stratum.rows);
    if (stratum.rows >= large_stratum_rows) {
        stratum.large = static_cast<int>(m.large.size());
        precise_detail::PreciseModel large;
        large.N = static_cast<int64_t>(stratum.rows);
        large.G = stratum.J + 1;
        large.share.assign(m.share.begin() + static_cast<ptrdiff_t>(stratum.param), m.share.end());
        large.share.push_back(stratum.last_share);
        large.contrast.assign(m.contrast.begin() + static_cast<ptrdiff_t>(stratum.param), m.contrast.end());
        large.blocks = (large.N + precise_block_rows - 1) / precise_block_rows;
        m.large.push_back(std::move(large));
    }
    return true;
}

}  // namespace

StrataLayout build_layout(std::span<const int32_t> start, std::span<const int32_t> sizes, std::span<const double> c) {
    StrataLayout m;
    m.coefficient.assign(c.begin(), c.end());
    const size_t G = c.size();
    const size_t S = start.size() - 1;
    CompensatedSum log_det;
    size_t rows_in_chunk = 0;
    m.chunk_start.push_back(0);
    m.exact.reserve(S);
    for (size_t s = 0; s < S; ++s) {
        const int32_t* n = sizes.data() + s * G;
        StratumModel stratum;
        stratum.first = static_cast<size_t>(start[s]);
        stratum.rows = static_cast<size_t>(start[s + 1]) - stratum.first;
        size_t last = G;
        for (size_t g = 0; g < G; ++g) last = n[g] > 0 ? g : last;
        if (last == G) continue;  // no rows: nothing to add
        // A stratum of two rows in two groups is taken exactly (as take_exactly finds), a
        // matched pair, without the counts of the general test.
        const bool pair = stratum.rows == 2 && n[last] == 1;
        if (pair || take_exactly(n, G, stratum.rows)) {
            add_exact_stratum(m, stratum.first, stratum.rows, n, G);
            continue;
        }
        FixedPart part{stratum.first, stratum.rows, c[last], -1};
        if (add_modelled_stratum(m, stratum, n, last, log_det)) {
            part.model = static_cast<int64_t>(m.strata.size());
            m.strata.push_back(stratum);
            rows_in_chunk += stratum.rows;
            if (rows_in_chunk >= chunk_rows) {
                m.chunk_start.push_back(m.strata.size());
                rows_in_chunk = 0;
            }
        }
        m.fixed_parts.push_back(part);
    }
    if (m.chunk_start.back() != m.strata.size()) m.chunk_start.push_back(m.strata.size());
    if (m.exact_chunk_start.back() != m.exact.size()) {
        m.exact_chunk_start.push_back(m.exact.size());
        m.exact_chunk_values.push_back(m.exact_values);
    }
    m.D = m.share.size() + 1;
    m.log_det_0 = log_det.value();
    if (m.strata.empty() && m.exact.empty()) m.problem = "no stratum holds two groups, so the statistic has no spread";
    return m;
}

void deal_values(std::span<const double> score, const int32_t* n, std::span<const double> c, std::vector<int32_t>& left,
                 std::vector<double>& values) {
    const size_t rows = score.size();
    left.assign(n, n + c.size());
    auto deal = [&](auto&& self, size_t i, double sum) -> void {
        if (i == rows) {
            values.push_back(sum);
            return;
        }
        for (size_t g = 0; g < c.size(); ++g) {
            if (left[g] == 0) continue;
            --left[g];
            self(self, i + 1, sum + c[g] * score[i]);
            ++left[g];
        }
    };
    deal(deal, 0, 0.0);
}

bool one_row_apart(const int32_t* n, size_t G, size_t rows) {
    for (size_t g = 0; g < G; ++g) {
        if (static_cast<size_t>(n[g]) + 1 == rows) return true;
    }
    return false;
}

void one_row_apart_values(std::span<const double> score, const int32_t* n, std::span<const double> c,
                          std::vector<double>& values) {
    size_t most = 0, apart = 0;
    for (size_t g = 0; g < c.size(); ++g) {
        if (n[g] > n[most]) most = g;
    }
    for (size_t g = 0; g < c.size(); ++g) {
        if (g != most && n[g] == 1) apart = g;
    }
    CompensatedSum total;
    for (double a : score) total.add(a);
    const double base = c[most] * total.value(), step = c[apart] - c[most];
    for (double a : score) values.push_back(base + step * a);
}

namespace {

// Up to this many rows a stratum's values are dealt arrangement by arrangement (each value the
// sum of its rows' terms in row order); a larger stratum can be taken exactly only with every
// row but one in one group (its arrangements, at most exact_arrangements_per_row times its rows,
// leave no other room), whose values are formed one per row from the scores' sum. Dealing such
// a stratum would cost its rows squared and recurse once per row.
constexpr size_t dealt_rows = 64;

void stratum_values(std::span<const double> score, const int32_t* n, std::span<const double> c,
                    std::vector<int32_t>& left, std::vector<double>& values) {
    if (score.size() > dealt_rows && one_row_apart(n, c.size(), score.size()))
        one_row_apart_values(score, n, c, values);
    else
        deal_values(score, n, c, left, values);
}

}  // namespace

StratifiedModel build_model(const StrataLayout& layout, std::span<const double> score, double U) {
    StratifiedModel m;
    m.layout = &layout;
    m.D = layout.D;
    m.N = layout.N;
    m.score = score;
    m.sum.resize(layout.strata.size());
    m.sum_of_squares.resize(layout.strata.size());
    CompensatedSum fixed_part;
    for (const FixedPart& part : layout.fixed_parts) {
        CompensatedSum stratum_sum, squares;
        for (size_t r = 0; r < part.rows; ++r) {
            stratum_sum.add(score[part.first + r]);
            squares.add(score[part.first + r] * score[part.first + r]);
        }
        fixed_part.add(part.coefficient * stratum_sum.value());
        if (part.model < 0) continue;
        m.sum[static_cast<size_t>(part.model)] = stratum_sum.value();
        m.sum_of_squares[static_cast<size_t>(part.model)] = squares.value();
    }
    m.target.reserve(layout.D);
    m.target.assign(layout.target.begin(), layout.target.end());
    m.target.push_back(U - fixed_part.value());
    m.large = layout.large;
    for (const StratumModel& stratum : layout.strata) {
        if (stratum.large >= 0)
            m.large[static_cast<size_t>(stratum.large)].score = score.subspan(stratum.first, stratum.rows);
    }
    m.exact_values.reserve(layout.exact_values);
    const size_t G = layout.coefficient.size();
    std::vector<int32_t> left;  // the labels a stratum has still to deal
    size_t dealt = 0;
    for (const ExactStratum& stratum : layout.exact) {
        if (stratum.count == 2) continue;
        const int32_t* n = layout.dealt_sizes.data() + dealt * G;
        size_t rows = 0;
        for (size_t g = 0; g < G; ++g) rows += static_cast<size_t>(n[g]);
        stratum_values(score.subspan(stratum.first, rows), n, layout.coefficient, left, m.exact_values);
        ++dealt;
    }
    return m;
}

}  // namespace sptrend::stratified_detail
