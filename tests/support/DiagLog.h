#pragma once
// Reading back what the code under test wrote to the diagnostic log.
//
// core_tests run with the log switched on (KESTRILO_DIAG "1", decided once
// per process) and with KESTRILO_DATA pointing into a private temporary
// folder; a test that points KESTRILO_DATA at a folder of its own finds the
// lines in that folder's "diag.log".

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {

// What a last line without its line feed is: a fault of the file, or (while
// another thread may still be appending) a line not yet wholly written. A
// write of a line that crosses a page of the file can be seen half done.
enum class LastLine { mustEnd, mayBeUnfinished };

// The messages of the lines in `folder`/diag.log, without their time stamps
// and line feeds; a line whose stamp is not "HH:mm:ss.SSS" and two blanks
// fails the test. No file gives no messages.
inline std::vector<std::string> diagMessages(const std::filesystem::path& folder,
                                             LastLine last = LastLine::mustEnd) {
    std::vector<std::string> messages;
    auto content = readFile(folder / "diag.log");
    if (!content) return messages;
    if (last == LastLine::mayBeUnfinished) content->erase(content->rfind('\n') + 1);
    static const std::regex stamp(R"(^([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]\.[0-9]{3}  )");
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\n', start);
        EXPECT_NE(end, std::string::npos) << "a line without its line feed: " << content->substr(start);
        if (end == std::string::npos) end = content->size();
        std::string line = content->substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, stamp))
            messages.push_back(line.substr(match.length(0)));
        else
            ADD_FAILURE() << "a line without a time stamp: " << line;
        start = end + 1;
    }
    return messages;
}

}  // namespace kestrilo::testing
