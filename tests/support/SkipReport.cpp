#include "tests/support/SkipReport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnvelle::test
{
namespace
{
std::string oneLine(std::string text)
{
    while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (auto& c : text)
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    return text.empty() ? "no reason given" : text;
}

// The name CTest gives the test: value-parameterised tests carry the
// parameter's printed value in place of its index, as gtest_discover_tests
// names them.
std::string ctestName(const ::testing::TestInfo& info)
{
    std::string name = info.name();
    if (info.value_param() != nullptr)
        if (const auto slash = name.rfind('/'); slash != std::string::npos)
            name = name.substr(0, slash + 1) + info.value_param();
    return std::string(info.test_suite_name()) + "." + name;
}

class SkipLogWriter : public ::testing::EmptyTestEventListener
{
public:
    explicit SkipLogWriter(std::string p) : path(std::move(p)) {}

    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        const auto* result = info.result();
        if (! result->Skipped())
            return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i)
            if (const auto& part = result->GetTestPartResult(i); part.skipped())
                reason = part.message();
        // One write of one line to a file opened for appending: lines of
        // tests running beside each other never interleave.
        const auto line = ctestName(info) + "\t" + oneLine(reason) + "\n";
        if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); fd >= 0)
        {
            [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }

private:
    std::string path;
};
} // namespace

bool SkipReport::onlySkipped(const ::testing::UnitTest& run)
{
    return run.skipped_test_count() > 0 && run.skipped_test_count() == run.test_to_run_count()
           && run.failed_test_count() == 0 && ! run.ad_hoc_test_result().Failed();
}

void SkipReport::install()
{
    const char* path = std::getenv("TARNVELLE_TEST_SKIP_LOG");
    if (path != nullptr && *path != 0)
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLogWriter(path));
}
} // namespace tarnvelle::test
