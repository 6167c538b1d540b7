/*
 * Builds a shell command for xophost, runs it with both output streams sent to files in a
 * temporary folder, and reads them back before that folder is removed.
 */
#include "tests/support/xophost_run.h"

#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/test_support.h"

namespace testing_support {

namespace {

std::string quote(const std::string& s) {
    std::string q = "'";
    // Inside single quotes the shell takes everything literally except the quote itself, which has
    // to close, escape and reopen the string: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

nlohmann::json XophostOutcome::last_json() const {
    std::string text = err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is parsed.
    return nlohmann::json::parse(text.substr(text.rfind('\n') + 1));
}

XophostOutcome run_xophost(const std::vector<std::string>& args, const std::string& working_dir) {
    TempDir dir;
    std::string cmd;
    // With && a failed cd keeps xophost from running in the wrong folder.
    if (!working_dir.empty()) cmd = "cd " + quote(working_dir) + " && ";
    cmd += quote(std::string(STACKCORR_BIN_DIR) + "/xophost");
    for (const std::string& a : args) cmd += " " + quote(a);
    cmd += " >" + quote(dir.file("out")) + " 2>" + quote(dir.file("err"));
    XophostOutcome r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    return r;
}

std::string plugin_path(const std::string& deliverable) {
    return std::string(STACKCORR_PLUGIN_DIR) + "/" + deliverable + ".so";
}

}  // namespace testing_support
