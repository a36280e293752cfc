// A command-line run whose output is JSON, parsed: for the end-to-end tests that read the
// numbers of a run.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e_support.h"

namespace sptrend::test_support {

// The JSON output of a run in `dir` with `arguments` and --format json; a run that does not
// end with exit status 0, or whose output does not parse, is a test failure (and an empty
// object).
inline nlohmann::json run_json(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--format", "json"});
    RunOptions options;
    options.arguments = std::move(arguments);
    const RunResult result = run_sptrend(dir.work, options);
    EXPECT_EQ(result.exit_status, 0) << result;
    try {
        return nlohmann::json::parse(result.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << result;
        return nlohmann::json::object();
    }
}

// A JSON output without its record of the arguments, for comparing the analyses of runs
// whose arguments differ (threads, spellings of a count, outputs beside it); text that does
// not parse is returned as it is, under a key of its own.
inline nlohmann::json analysis_of(const std::string& json_text) {
    try {
        nlohmann::json document = nlohmann::json::parse(json_text);
        document.erase("options");
        return document;
    } catch (const nlohmann::json::exception&) {
        return {{"unparsed", json_text}};
    }
}

}  // namespace sptrend::test_support
