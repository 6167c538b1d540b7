// Running the xophost command as its own process, as users do.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

struct XophostOutcome {
    int status = -1;       // exit status, -1 when it did not exit normally
    std::string out, err;  // standard output (the plug-in's) and standard error (the host's)
    // The last line of standard error, as JSON (with --json).
    nlohmann::json last_json() const;
};

// Runs build/bin/xophost with `args`, in `working_dir` when it is not empty.
XophostOutcome run_xophost(const std::vector<std::string>& args, const std::string& working_dir = "");

// build/plugins/<deliverable>.so
std::string plugin_path(const std::string& deliverable);

}  // namespace testing_support
