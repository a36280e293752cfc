/*
 * Turns a double into fixed-point text using only integer digit arithmetic, so no floating-point
 * rounding enters. exact_decimal splits the bits into mantissa and power of two and multiplies the
 * digits out in full. slow_format_fixed cuts that string to 17 digits, rounds again at the last
 * printed decimal, then places point, sign and padding.
 */
#include "exact_decimal_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sptrend_fuzz {

namespace {

// Little-endian base-10 digits, multiplied in place by a small factor.
void multiply(std::vector<uint8_t>& digits, uint64_t factor) {
    uint64_t carry = 0;
    for (auto& digit : digits) {
        // A digit is at most 9 and the factors used here stay below 2^31, so product and carry fit
        // easily in 64 bits.
        uint64_t product = digit * factor + carry;
        digit = static_cast<uint8_t>(product % 10);
        carry = product / 10;
    }
    while (carry > 0) {
        digits.push_back(static_cast<uint8_t>(carry % 10));
        carry /= 10;
    }
}

// The decimal string of a non-negative integer given as digits, plus one; "" is 0.
std::string plus_one(std::string digits) {
    int p = static_cast<int>(digits.size()) - 1;
    while (p >= 0 && digits[static_cast<size_t>(p)] == '9') digits[static_cast<size_t>(p--)] = '0';
    // All nines, or an empty string, make the result one character longer: "99" gives "100" and ""
    // gives "1".
    if (p < 0) return "1" + digits;
    ++digits[static_cast<size_t>(p)];
    return digits;
}

}  // namespace

ExactDecimal exact_decimal(double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int binary_exponent = -1074;
    // A biased exponent of 0 marks a subnormal, which has no implicit leading bit and keeps the
    // exponent -1074.
    if (biased != 0) {
        mantissa |= uint64_t{1} << 52;
        binary_exponent = biased - 1075;
    }
    // |x| = mantissa * 2^binary_exponent. For a negative binary exponent this is
    // mantissa * 5^-binary_exponent / 10^-binary_exponent, an exact decimal.
    std::vector<uint8_t> digits;
    for (uint64_t m = mantissa; m > 0; m /= 10) digits.push_back(static_cast<uint8_t>(m % 10));
    int decimal_shift = 0;  // |x| = digits * 10^-decimal_shift
    if (binary_exponent >= 0) {
        for (int left = binary_exponent; left > 0; left -= std::min(left, 28)) {
            multiply(digits, uint64_t{1} << std::min(left, 28));
        }
    } else {
        constexpr uint64_t five_to_13 = 1220703125;
        int left = -binary_exponent;
        // For -1074 this makes 82 multiplications by 5^13, leaving 8 by 5.
        for (; left >= 13; left -= 13) multiply(digits, five_to_13);
        for (; left > 0; --left) multiply(digits, 5);
        decimal_shift = -binary_exponent;
    }
    ExactDecimal result;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) result.digits += static_cast<char>('0' + *it);
    // Taken before the trailing zeros go, since they count towards the point's position: 0.5 gives
    // 53 digits and a shift of 53, so "5" with exponent 0.
    result.exponent = static_cast<int>(result.digits.size()) - decimal_shift;
    while (!result.digits.empty() && result.digits.back() == '0') result.digits.pop_back();
    return result;
}

std::string slow_format_fixed(double x, int w, int d) {
    // quantity: |x| rounded as printed, as a whole number of units of 10^-d.
    std::string quantity;
    if (x != 0.0) {
        const ExactDecimal exact = exact_decimal(x);
        // The padding guarantees that digits[17] exists even for a one-digit expansion.
        std::string digits = exact.digits + std::string(18, '0');
        int e = exact.exponent;
        std::string first17 = digits.substr(0, 17);
        if (digits[17] >= '5') {
            first17 = plus_one(first17);
            if (first17.size() > 17) {
                // The carry gave 1 and 17 zeros; dropping a zero is made up for by raising e.
                first17.pop_back();
                ++e;
            }
        }
        const int k = e + d;
        // With k = 0 the first digit alone decides between nothing and one unit; below that the
        // value rounds to zero.
        if (k >= 0) {
            const int keep = std::min(k, 16);
            std::string kept = first17.substr(0, static_cast<size_t>(keep));
            if (first17[static_cast<size_t>(keep)] >= '5') kept = plus_one(kept);
            quantity = kept + std::string(static_cast<size_t>(k - keep), '0');
        }
    }
    quantity.erase(0, std::min(quantity.find_first_not_of('0'), quantity.size()));
    const bool zero = quantity.empty();

    std::string integer_part;
    std::string fraction;
    if (quantity.size() > static_cast<size_t>(d)) {
        integer_part = quantity.substr(0, quantity.size() - static_cast<size_t>(d));
        fraction = quantity.substr(quantity.size() - static_cast<size_t>(d));
    } else {
        // With d = 2, a quantity of "5" becomes ".05".
        fraction = std::string(static_cast<size_t>(d) - quantity.size(), '0') + quantity;
    }
    if (integer_part.empty() && d == 0) integer_part = "0";
    std::string text = (x < 0.0 && !zero ? "-" : "") + integer_part + "." + fraction;
    if (text.size() > static_cast<size_t>(w)) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - text.size(), ' ') + text;
}

}  // namespace sptrend_fuzz
