// End-to-end tests of the command-line mode's outputs (-o, --km, --plot): no output over the
// data file or over another output, devices, FIFOs and descriptors written as they are,
// links followed, permissions and owner kept, all outputs or none, no temporary file left
// by an interrupted run, and help and version that cannot be written.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

const fs::path shared_data = fs::path(SPTREND_SOURCE_DIR) / "examples";

bool running_as_root() { return ::geteuid() == 0; }

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

// The names in the run's folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder with lung.csv, and the text report of its ph.ecog groups, as standard output gets it.
struct LungRun {
    TempDir dir;
    std::string report;
    LungRun() {
        fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
        const RunResult plain = run_cli(dir, {"--group", "ph.ecog", "lung.csv"});
        EXPECT_EQ(plain.exit_status, 0) << plain;
        report = plain.out;
    }
};

// Runs the program in `dir` with standard output and standard error going to the named
// files (standard error to err.txt beside the run's folder): its pid, not waited for.
pid_t start_with_output(const TempDir& dir, const std::vector<std::string>& arguments, const char* stdout_path) {
    const fs::path err_path = dir.root / "err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(stdout_path, O_WRONLY | O_CLOEXEC);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(124);
        // The signals the tests send end the run by their default action unless it chooses another.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
        detail::exec_command(dir.work, arguments);
    }
    return pid;
}

// Two names of one file among the data file and the outputs end the run before anything is
// read or written, with a usage error naming both.
TEST(E2eOutputs, TwoNamesOfOneFileAreAUsageErrorBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"-o over the data file", {"-o", "lung.csv", "lung.csv"}, {"the data file lung.csv", "-o lung.csv"}},
        {"--km over the data file", {"--km", "./lung.csv", "lung.csv"}, {"the data file lung.csv", "--km ./lung.csv"}},
        {"--km over the data file through a link", {"--km", "data-link", "lung.csv"}, {"the data file", "--km"}},
        {"-o and --km, a new file", {"-o", "x", "--km", "sub/../x"}, {"-o x", "--km sub/../x"}},
        {"--km and --plot", {"--km", "f.svg", "--plot", "f.svg"}, {"--km f.svg", "--plot f.svg"}},
        {"-o and --plot, an older file", {"-o", "old.svg", "--plot", "old.svg"}, {"-o old.svg", "--plot old.svg"}},
        {"-o through a link, --km its target", {"-o", "out-link", "--km", "older.txt"}, {"-o out-link", "--km"}},
        {"-o through a link to no file, --km the name it leads to",
         {"-o", "dangling", "--km", "nowhere.txt"},
         {"-o dangling", "--km nowhere.txt"}},
    };
    for (const Case& c : cases) {
        LungRun run;
        fs::create_directory(run.dir.work / "sub");
        fs::create_symlink("lung.csv", run.dir.work / "data-link");
        write_file(run.dir.work / "older.txt", "older\n");
        write_file(run.dir.work / "old.svg", "<svg/>\n");
        fs::create_symlink("older.txt", run.dir.work / "out-link");
        fs::create_symlink("nowhere.txt", run.dir.work / "dangling");
        const std::vector<std::string> before = names_in(run.dir.work);
        std::vector<std::string> arguments = {"--group", "ph.ecog"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        if (arguments.back() != "lung.csv") arguments.push_back("lung.csv");
        const RunResult result = run_cli(run.dir, arguments);
        EXPECT_EQ(result.exit_status, 2) << c.name << "\n" << result;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_NE(result.err.find("are the same file"), std::string::npos) << c.name << "\n" << result;
        for (const std::string& word : c.words) EXPECT_NE(result.err.find(word), std::string::npos) << c.name;
        EXPECT_EQ(names_in(run.dir.work), before) << c.name;
        EXPECT_EQ(read_file(run.dir.work / "lung.csv"), read_file(shared_data / "lung.csv")) << c.name;
        EXPECT_EQ(read_file(run.dir.work / "older.txt"), "older\n") << c.name;
        EXPECT_EQ(read_file(run.dir.work / "old.svg"), "<svg/>\n") << c.name;
    }
}

// Names that are not one file run as usual: two outputs to one character device, and the
// standard input as the data file beside an output.
TEST(E2eOutputs, DistinctFilesAndOneDeviceTwiceRunAsUsual) {
    LungRun run;
    // As root a replica of /dev/null, which a program that replaced its outputs would replace.
    std::string null = "/dev/null";
    if (running_as_root()) {
        null = (run.dir.root / "null").string();
        ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    const RunResult twice = run_cli(run.dir, {"--group", "ph.ecog", "-o", null, "--km", null, "lung.csv"});
    EXPECT_EQ(twice.exit_status, 0) << twice;
    RunOptions options;
    options.arguments = {"--group", "ph.ecog", "-o", "out.txt", "-"};
    options.input = *read_file(run.dir.work / "lung.csv");
    const RunResult from_input = run_sptrend(run.dir.work, options);
    EXPECT_EQ(from_input.exit_status, 0) << from_input;
    const auto written = read_file(run.dir.work / "out.txt");
    ASSERT_TRUE(written);
    EXPECT_NE(written->find("chi-square"), std::string::npos) << *written;
}

// A device node and a FIFO are written as they are, never replaced by a regular file; a
// device that refuses the write is an error with its reason.
TEST(E2eOutputs, DevicesAndFifosAreWrittenDirectlyWithEveryErrorReported) {
    if (!running_as_root()) GTEST_SKIP() << "making device nodes needs root";
    LungRun run;
    const fs::path full = run.dir.work / "full";
    const fs::path null = run.dir.work / "null";
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const auto is_device = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
    };

    const RunResult refused = run_cli(run.dir, {"--group", "ph.ecog", "-o", "full", "lung.csv"});
    EXPECT_EQ(refused.exit_status, 1) << refused;
    EXPECT_NE(refused.err.find("cannot write full: " + std::string(std::strerror(ENOSPC))), std::string::npos)
        << refused;
    EXPECT_TRUE(is_device(full));
    const RunResult discarded =
        run_cli(run.dir, {"--group", "ph.ecog", "--km", "null", "--plot", "null.svg", "lung.csv"});
    EXPECT_EQ(discarded.exit_status, 0) << discarded;
    EXPECT_TRUE(is_device(null));

    const fs::path fifo = run.dir.work / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The reader does not wait for a writer (a program that replaced the FIFO would never
    // open it): it reads what comes until the run has ended and the FIFO is empty.
    const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(read_end, 0);
    std::string bytes;
    std::atomic<bool> run_ended{false};
    std::thread fifo_reader([&] {
        char buffer[4096];
        while (true) {
            const bool ended = run_ended.load();
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<size_t>(n));
            } else if (ended) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    const RunResult piped = run_cli(run.dir, {"--group", "ph.ecog", "-o", "fifo", "lung.csv"});
    run_ended = true;
    fifo_reader.join();
    ::close(read_end);
    EXPECT_EQ(piped.exit_status, 0) << piped;
    EXPECT_EQ(bytes, run.report);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A descriptor's name is written through the descriptor: the report and the table one after
// the other on standard output.
TEST(E2eOutputs, ADescriptorsNameIsWrittenThroughTheDescriptor) {
    LungRun run;
    const RunResult result = run_cli(run.dir, {"--group", "ph.ecog", "--km", "/dev/fd/1", "lung.csv"});
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out.rfind(run.report, 0), 0u) << result;
    EXPECT_EQ(result.out.substr(run.report.size()).rfind("group,time,n_risk,", 0), 0u) << result;
}

// A link is followed, its target replaced and the link left a link; a replaced file keeps
// its permissions and, as root, its owner.
TEST(E2eOutputs, LinksAreFollowedAndAReplacedFileKeepsItsModeAndOwner) {
    LungRun run;
    fs::create_directory(run.dir.work / "results");
    write_file(run.dir.work / "results" / "report.txt", "older\n");
    fs::create_symlink("results/report.txt", run.dir.work / "report-link");
    write_file(run.dir.work / "private.txt", "older\n");
    ASSERT_EQ(::chmod((run.dir.work / "private.txt").c_str(), 0600), 0);
    const passwd* nobody = ::getpwnam("nobody");
    const bool change_owner = running_as_root() && nobody != nullptr;
    if (change_owner) {
        ASSERT_EQ(::chown((run.dir.work / "private.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    const RunResult linked = run_cli(run.dir, {"--group", "ph.ecog", "-o", "report-link", "lung.csv"});
    EXPECT_EQ(linked.exit_status, 0) << linked;
    EXPECT_TRUE(fs::is_symlink(run.dir.work / "report-link"));
    EXPECT_EQ(read_file(run.dir.work / "results" / "report.txt"), run.report);
    EXPECT_EQ(names_in(run.dir.work / "results"), std::vector<std::string>{"report.txt"});

    const RunResult kept = run_cli(run.dir, {"--group", "ph.ecog", "-o", "private.txt", "lung.csv"});
    EXPECT_EQ(kept.exit_status, 0) << kept;
    EXPECT_EQ(read_file(run.dir.work / "private.txt"), run.report);
    struct stat info {};
    ASSERT_EQ(::stat((run.dir.work / "private.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (change_owner) {
        EXPECT_EQ(info.st_uid, nobody->pw_uid);
        EXPECT_EQ(info.st_gid, nobody->pw_gid);
    }
}

// No output is replaced unless every one is written: a folder that does not exist fails the
// run before the analysis, and a write refused after another output was written leaves that
// one's older file too.
TEST(E2eOutputs, AllOutputsOrNone) {
    LungRun run;
    write_file(run.dir.work / "res.txt", "older\n");
    write_file(run.dir.work / "km.csv", "older table\n");
    const std::vector<std::string> before = names_in(run.dir.work);
    const RunResult missing =
        run_cli(run.dir, {"--group", "ph.ecog", "-o", "res.txt", "--km", "no-such-dir/km.csv", "lung.csv"});
    EXPECT_EQ(missing.exit_status, 1) << missing;
    EXPECT_NE(missing.err.find("no-such-dir/km.csv"), std::string::npos) << missing;
    EXPECT_EQ(read_file(run.dir.work / "res.txt"), "older\n");
    EXPECT_EQ(names_in(run.dir.work), before);

    const RunResult figure =
        run_cli(run.dir, {"--group", "ph.ecog", "-o", "res.txt", "--km", "km.csv", "--plot", "no/km.svg", "lung.csv"});
    EXPECT_EQ(figure.exit_status, 1) << figure;
    EXPECT_EQ(read_file(run.dir.work / "res.txt"), "older\n");
    EXPECT_EQ(read_file(run.dir.work / "km.csv"), "older table\n");
    EXPECT_EQ(names_in(run.dir.work), before);

    if (!running_as_root()) GTEST_SKIP() << "a full device node for the failed write needs root";
    const fs::path full = run.dir.work / "full";
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    const RunResult refused =
        run_cli(run.dir, {"--group", "ph.ecog", "-o", "res.txt", "--km", "full", "--plot", "km.svg", "lung.csv"});
    EXPECT_EQ(refused.exit_status, 1) << refused;
    EXPECT_NE(refused.err.find("cannot write full"), std::string::npos) << refused;
    EXPECT_EQ(read_file(run.dir.work / "res.txt"), "older\n");
    std::vector<std::string> with_full = before;
    with_full.push_back("full");
    std::sort(with_full.begin(), with_full.end());
    EXPECT_EQ(names_in(run.dir.work), with_full);
}

// SIGINT, SIGTERM and SIGHUP during a long run remove its temporary files, and the run ends
// by the signal. Every output is open from before the data file is read, so the temporary
// files are there through the whole permutation step.
TEST(E2eOutputs, ASignalRemovesTheTemporaryFilesAndEndsTheRunByTheSignal) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        LungRun run;
        write_file(run.dir.work / "out.txt", "older\n");
        const std::vector<std::string> before = names_in(run.dir.work);
        const pid_t pid = start_with_output(run.dir,
                                            {"--group", "ph.ecog", "--permutations", "1000000000", "--threads", "1",
                                             "-o", "out.txt", "--km", "km.csv", "lung.csv"},
                                            "/dev/null");
        ASSERT_GT(pid, 0);
        // Both temporary files are made before the data file is read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled_timeout(20));
        size_t temporaries = 0;
        while (temporaries < 2 && std::chrono::steady_clock::now() < deadline) {
            temporaries = names_in(run.dir.work).size() - before.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(temporaries, 2u) << "signal " << signal << ": " << testing::PrintToString(names_in(run.dir.work));
        ::kill(pid, signal);
        RunResult ended;
        detail::wait_for(pid, ended);
        EXPECT_EQ(ended.signal, signal) << ended << read_file(run.dir.root / "err.txt").value_or("");
        EXPECT_EQ(names_in(run.dir.work), before) << "signal " << signal;
        EXPECT_EQ(read_file(run.dir.work / "out.txt"), "older\n");
    }
}

// Help and version that cannot be written end with 1 and say why.
TEST(E2eOutputs, HelpAndVersionThatCannotBeWrittenEndWithOne) {
    for (const char* option : {"--help", "--version"}) {
        const TempDir dir;
        const pid_t pid = start_with_output(dir, {option}, "/dev/full");
        ASSERT_GT(pid, 0);
        RunResult ended;
        detail::wait_for(pid, ended);
        EXPECT_EQ(ended.exit_status, 1) << option;
        const std::string err = read_file(dir.root / "err.txt").value_or("");
        EXPECT_NE(err.find("cannot write standard output: " + std::string(std::strerror(ENOSPC))), std::string::npos)
            << option << ": " << err;
    }
}

}  // namespace
}  // namespace sptrend::test_support
