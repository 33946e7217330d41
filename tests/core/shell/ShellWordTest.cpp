// Words quoted for the shell, read back by a real /bin/sh: each comes out as
// it went in, and nothing in it runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/shell/ShellWord.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

TEST(ShellWord, EveryWordComesBackFromTheShellAsItWasAndNothingInItRuns) {
    testing::TemporaryFolder root;
    const std::string ran = (root / "ran").string();
    const std::vector<std::string> words{
        "/home/ann/.local/share/Kestrilo/sim-control.sock",
        "",
        "a b\tc",
        "it's",
        "''",
        "$(touch " + ran + ")",
        "`touch " + ran + "`",
        "$HOME ${HOME} $1 $@ $$",
        "*?[a]~",
        "\"quoted\" \\back\\slash",
        "line\nfeed",
        "; touch " + ran + " #",
        "Caf\xe9",
    };
    for (const auto& word : words) {
        SCOPED_TRACE(word);
        const std::string quoted = ShellWord::quoted(word);
        const auto result = testing::runChild("/bin/sh", {"-c", "printf %s " + quoted}, {});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, word) << quoted;
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(ShellWord::quoted("/tmp/k-1/sim-control.sock"), "/tmp/k-1/sim-control.sock") << "plain stays plain";
}

}  // namespace
}  // namespace kestrilo
