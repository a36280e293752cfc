// The one compensated sum of the core: every long sum that must keep its relative accuracy
// (scores' running hazard, group sums, covariances, the saddlepoint's sweeps, the exact tails)
// adds its terms here.
#pragma once

namespace sptrend {

// A running sum with Neumaier's compensation: the rounding error of every addition is
// carried in a second term, so the sum of n terms is accurate to about one rounding of the
// result plus n u^2 times the sum of magnitudes, instead of n u times it.
class CompensatedSum {
public:
    void add(double term) {
        // The rounding error of sum_ + term, exactly, by Knuth's branch-free two-sum: the same
        // value Neumaier's comparison of magnitudes gives, without a branch the rows' data
        // would make unpredictable.
        const double next = sum_ + term;
        const double term_part = next - sum_;
        compensation_ += (sum_ - (next - term_part)) + (term - term_part);
        sum_ = next;
    }
    // Adds another sum, its two parts in turn; a sum added to an empty one has the same value.
    void add(const CompensatedSum& other) {
        add(other.sum_);
        add(other.compensation_);
    }
    // add(term) for a sum whose first part is finite, left out when the term is 0: adding +0
    // or -0 to such a sum changes neither part and raises no flag (every step is exact, and
    // adds +0 to the compensation), since neither part is ever -0 (each starts at +0, and a
    // rounded sum is -0 only when both its terms are). Where many terms are 0 this shortens
    // the chain of additions without moving a bit. A sum whose first part is not finite stays
    // so, and then add(0) would make its compensation NaN where this leaves it: a caller that
    // cannot rule such a sum out checks its sums once formed.
    [[gnu::always_inline]] void add_nonzero(double term) {
        if (term != 0.0) add(term);
    }
    // add(other), its two parts in turn each as above.
    [[gnu::always_inline]] void add_nonzero(const CompensatedSum& other) {
        add_nonzero(other.sum_);
        add_nonzero(other.compensation_);
    }
    // Multiplies the sum by a power of two (exact for both parts while they stay normal; a
    // positive one keeps the parts from -0).
    void scale(double power_of_two) {
        sum_ *= power_of_two;
        compensation_ *= power_of_two;
    }
    // The compensated value of the sum so far.
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

}  // namespace sptrend
