// End-to-end tests of the run's size and scale: the Monte Carlo step's memory does not grow
// with its number of arrangements, a long run says how long it will take, and every p-value
// is the same whatever the scale of the group scores.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

// Six rows, two groups of three.
constexpr std::string_view six_rows = "time,status,group\n1,1,1\n2,0,2\n3,1,1\n4,1,2\n5,0,2\n6,1,1\n";

// Starts sptrend in the run's directory, standard output to /dev/null, standard error to `err`.
pid_t start_run(const TempDir& dir, const std::vector<std::string>& arguments, const fs::path& err_path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(124);
        detail::exec_command(dir.work, arguments);
    }
    return pid;
}

// Waits for the run to end; its peak resident memory in kB.
long wait_for_peak(pid_t pid, int& status) {
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return usage.ru_maxrss;
}

// 2^40 arrangements of six rows: the run starts (it does not end for memory), says once how
// long it will take, and after a second of drawing has held no more memory than a run of a
// thousand arrangements (the code that kept every block's counts at once asked for 128 GB).
TEST(E2eScale, MonteCarloMemoryDoesNotGrowWithTheArrangements) {
    TempDir dir;
    write_file(dir.work / "six.csv", six_rows);
    const fs::path err_path = dir.root / "err.txt";
    int status = 0;
    const pid_t short_run = start_run(dir, {"--permutations", "1000", "--threads", "2", "six.csv"}, err_path);
    ASSERT_GT(short_run, 0);
    const long short_peak = wait_for_peak(short_run, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(err_path).value_or("");

    const pid_t pid = start_run(dir, {"--permutations", "1099511627776", "--threads", "2", "six.csv"}, err_path);
    ASSERT_GT(pid, 0);
    // The estimate is written just before the first arrangement is drawn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled_timeout(20));
    std::string err;
    pid_t ended = 0;
    while (err.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline && ended == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        err = read_file(err_path).value_or("");
        ended = ::waitpid(pid, &status, WNOHANG);
    }
    if (ended == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (ended == 0) ended = ::waitpid(pid, &status, WNOHANG);
    long peak = 0;
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        peak = wait_for_peak(pid, status);
    }
    err = read_file(err_path).value_or("");
    ASSERT_EQ(ended, 0) << "the run ended (status " << status << ") instead of drawing arrangements:\n" << err;
    EXPECT_EQ(err.rfind("sptrend: 1099511627776 random arrangements (--permutations) of 6 rows in 2 groups on 2 "
                        "threads: about ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find(" hours\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_GT(short_peak, 0);
    EXPECT_LT(peak, short_peak + 32 * 1024)
        << "peak resident memory " << peak << " kB, of 1000 arrangements " << short_peak << " kB";
}

json run_json(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--format", "json"});
    RunOptions options;
    options.arguments = std::move(arguments);
    const RunResult result = run_sptrend(dir.work, options);
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.err, "") << result;
    try {
        return json::parse(result.out);
    } catch (const json::exception&) {
        ADD_FAILURE() << result;
        return json::object();
    }
}

// Within `ulps` units in the last place of `expected`.
void expect_close(const json& actual, double expected, double ulps, const std::string& what) {
    ASSERT_TRUE(actual.is_number()) << what << ": " << actual;
    EXPECT_NEAR(actual.get<double>(), expected, ulps * std::numeric_limits<double>::epsilon() * std::fabs(expected))
        << what;
}

// Score lists that are a shift and a multiple of a reference list: every p-value is the
// reference's to a few units in the last place, U and both standard deviations are the
// multiple of the reference's, and every scheme's saddlepoint ends well. Each list comes as
// the multiple and the shift of the reference; tiny, huge and far from zero, where the
// analysis had lost its spread, its precision or every scheme.
TEST(E2eScale, PValuesDoNotDependOnTheScaleOfTheScores) {
    struct Fixture {
        const char* name;
        std::string text;
        std::vector<double> reference;
    };
    const std::vector<Fixture> fixtures = {
        {"six rows, two groups", std::string(six_rows), {0, 1}},
        {"twelve rows, three groups",
         "time,status,group\n1,1,1\n2,1,2\n2,0,3\n3,1,1\n4,0,2\n5,1,3\n5,1,1\n6,1,2\n7,0,3\n8,1,3\n9,1,2\n"
         "10,0,3\n",
         {0, 1, 3}},
    };
    struct Scale {
        double multiple, shift;
    };
    const Scale scales[] = {{1e-160, 0}, {1e-170, 0}, {1e155, 0}, {1, 5}, {1, 0x1p40}, {-1, 0}};
    // The scale-free values; a reversed trend negates z and turns the one-sided values over.
    enum class Kind { one_sided, two_sided, signed_value };
    struct Field {
        const char* name;
        Kind kind;
    };
    const Field free_of_scale[] = {{"z", Kind::signed_value},
                                   {"normal_p", Kind::one_sided},
                                   {"normal_p_two_sided", Kind::two_sided},
                                   {"saddlepoint_p", Kind::one_sided},
                                   {"saddlepoint_p_two_sided", Kind::two_sided},
                                   {"chi_square_p", Kind::two_sided},
                                   {"exact_p", Kind::one_sided},
                                   {"exact_mid_p", Kind::one_sided},
                                   {"exact_p_two_sided", Kind::two_sided}};
    for (const Fixture& fixture : fixtures) {
        TempDir dir;
        write_file(dir.work / "data.csv", fixture.text);
        auto list = [](const std::vector<double>& scores) {
            std::string text;
            char number[32];
            for (double c : scores) {
                std::snprintf(number, sizeof number, "%.17g", c);
                text += (text.empty() ? "" : ",") + std::string(number);
            }
            return text;
        };
        const std::vector<std::string> exact = {"--exact", "--scores", list(fixture.reference), "data.csv"};
        const json reference = run_json(dir, exact);
        const json reference_mc =
            run_json(dir, {"--permutations", "3000", "--scores", list(fixture.reference), "data.csv"});
        ASSERT_EQ(reference["schemes"].size(), 5u);
        for (const Scale& scale : scales) {
            std::vector<double> scores;
            for (double c : fixture.reference) scores.push_back(scale.shift + scale.multiple * c);
            const std::string scores_text = list(scores);
            SCOPED_TRACE(std::string(fixture.name) + ", --scores " + scores_text);
            const json scaled = run_json(dir, {"--exact", "--scores", scores_text, "data.csv"});
            const json scaled_mc = run_json(dir, {"--permutations", "3000", "--scores", scores_text, "data.csv"});
            ASSERT_EQ(scaled["schemes"].size(), 5u);
            for (size_t k = 0; k < 5; ++k) {
                const json& s = scaled["schemes"][k];
                const json& r = reference["schemes"][k];
                const std::string name = r["name"];
                EXPECT_EQ(s["saddlepoint_status"], "ok") << name;
                // A negative multiple reverses the trend: U and z change sign, the direction turns,
                // and the two-sided values stay.
                const double sign = scale.multiple < 0 ? -1.0 : 1.0;
                for (const Field& field : free_of_scale) {
                    if (sign < 0 && field.kind == Kind::one_sided) continue;
                    const double expected =
                        (field.kind == Kind::signed_value ? sign : 1.0) * r[field.name].get<double>();
                    expect_close(s[field.name], expected, 16, name + " " + field.name);
                }
                if (sign > 0) {
                    EXPECT_EQ(s["direction"], r["direction"]) << name;
                } else {
                    EXPECT_NE(s["direction"], r["direction"]) << name;
                }
                expect_close(s["U"], scale.multiple * r["U"].get<double>(), 16, name + " U");
                expect_close(s["sd"], std::fabs(scale.multiple) * r["sd"].get<double>(), 16, name + " sd");
                expect_close(s["perm_sd"], std::fabs(scale.multiple) * r["perm_sd"].get<double>(), 16,
                             name + " perm_sd");
                if (sign > 0) {
                    for (const char* field : {"perm_p", "perm_mid_p", "perm_p_two_sided"}) {
                        EXPECT_EQ(scaled_mc["schemes"][k][field], reference_mc["schemes"][k][field]) << name << field;
                    }
                }
            }
            for (size_t g = 0; g < scores.size(); ++g) EXPECT_EQ(scaled["groups"][g]["score"], scores[g]);
        }
    }
}

}  // namespace
}  // namespace sptrend::test_support
