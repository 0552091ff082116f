// The cores a run may use: the affinity mask, cut down by the CPU quota of the process's cgroup
// or of any cgroup above it, where a quota that is absent or not understood limits nothing.
#include "os/usable_cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace augprep {
namespace {

using test::TempDir;
using test::write_file;

TEST(UsableCoresTest, ACpuMaxTextGivesItsQuotaOverItsPeriodRoundedUp) {
    struct Case {
        const char* text;
        std::optional<int> cores;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"50000 100000\n", 1},
        {"0 100000\n", 1},
        {"100000 100000", 1},
        {"800000 50000\n", 16},
        {"  300000 100000  \n", 3},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"200000\n", std::nullopt},
        {"200000 0\n", std::nullopt},
        {"max 0\n", std::nullopt},
        {"-200000 100000\n", std::nullopt},
        {"200000 100000 7\n", std::nullopt},
        {"2e5 100000\n", std::nullopt},
        {"max\n", std::nullopt},
        {"99999999999999999999999 100000\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("cpu.max \"") + c.text + "\"");
        EXPECT_EQ(cores_from_cpu_max(c.text), c.cores);
    }
    // A quota far beyond any machine still fits the count.
    EXPECT_EQ(cores_from_cpu_max("9000000000000000000 1\n"), std::numeric_limits<int>::max());
}

TEST(UsableCoresTest, TheUnifiedLineOfProcSelfCgroupNamesTheCgroup) {
    EXPECT_EQ(unified_cgroup_path("0::/user.slice/job.scope\n"), "/user.slice/job.scope");
    EXPECT_EQ(unified_cgroup_path("0::/\n"), "/");
    // A hybrid system lists the version 1 hierarchies first.
    EXPECT_EQ(unified_cgroup_path("4:memory:/batch\n1:cpu:/\n0::/batch/step\n"), "/batch/step");
    EXPECT_EQ(unified_cgroup_path("4:memory:/batch\n1:cpu:/batch\n"), std::nullopt);
    EXPECT_EQ(unified_cgroup_path(""), std::nullopt);
    EXPECT_EQ(unified_cgroup_path("0::\n"), std::nullopt);
}

// A fake cgroup tree: root/cpu.max is absent (as on a real root), each level may set a quota.
class CgroupTreeTest : public ::testing::Test {
  protected:
    void set_quota(const std::string& cgroup, const std::string& cpu_max) {
        std::filesystem::create_directories(root.path() / cgroup);
        write_file(root.path() / cgroup / "cpu.max", cpu_max);
    }
    TempDir root{TempDir::by_path};
};

TEST_F(CgroupTreeTest, ALimitAboveTheProcesssCgroupAppliesToo) {
    set_quota("job", "200000 100000\n");
    set_quota("job/step", "400000 100000\n");
    set_quota("job/step/task", "max 100000\n");
    EXPECT_EQ(cgroup_quota_cores(root.path(), "0::/job/step/task\n"), 2);
}

TEST_F(CgroupTreeTest, TheSmallestLimitOnThePathWinsWhereverItIs) {
    set_quota("job", "800000 100000\n");
    set_quota("job/step", "150000 100000\n");
    set_quota("job/other", "100000 100000\n");  // a sibling limits nothing here
    EXPECT_EQ(cgroup_quota_cores(root.path(), "0::/job/step\n"), 2);
    // The root's own cpu.max is read as well, where a tree has one.
    set_quota(".", "100000 100000\n");
    EXPECT_EQ(cgroup_quota_cores(root.path(), "0::/job/step\n"), 1);
}

TEST_F(CgroupTreeTest, MissingOrMalformedFilesLimitNothing) {
    std::filesystem::create_directories(root.path() / "job/step");
    EXPECT_EQ(cgroup_quota_cores(root.path(), "0::/job/step\n"), std::nullopt);
    set_quota("job", "garbage\n");
    EXPECT_EQ(cgroup_quota_cores(root.path(), "0::/job/step\n"), std::nullopt);
    // A malformed file below a good one hides nothing of it.
    set_quota("job", "300000 100000\n");
    set_quota("job/step", "garbage\n");
    EXPECT_EQ(cgroup_quota_cores(root.path(), "0::/job/step\n"), 3);
    // A cgroup that is gone still has its parents' limits.
    EXPECT_EQ(cgroup_quota_cores(root.path(), "0::/job/gone\n"), 3);
    // No cgroup v2 line: no limit. A ".." that would reach above the root (to job's limit) stays
    // inside the tree.
    EXPECT_EQ(cgroup_quota_cores(root.path(), "1:cpu:/job\n"), std::nullopt);
    EXPECT_EQ(cgroup_quota_cores(root.path() / "job/step", "0::/../../job\n"), std::nullopt);
}

TEST(UsableCoresTest, ThisProcessGetsAtLeastOneAndNoMoreThanItsAffinity) {
    const auto affinity = affinity_cores();
    ASSERT_TRUE(affinity.has_value());
    const int cores = usable_cores();
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, *affinity);
}

TEST(UsableCoresTest, ANarrowedAffinityMaskNarrowsTheCount) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    std::size_t first_cpu = 0;
    while (!CPU_ISSET(first_cpu, &before)) ++first_cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first_cpu, &one);
    // The mask is this thread's: it is put back before any assertion can end the test.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto narrowed = affinity_cores();
    const int cores = usable_cores();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(narrowed, 1);
    EXPECT_EQ(cores, 1);
}

}  // namespace
}  // namespace augprep
