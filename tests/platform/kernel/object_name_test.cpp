/*
 * Checks how objectFileName turns a namespace, read from the PEL_OBJECT_NAMESPACE environment
 * variable, and an object name into one file name. Two properties are tested over lists of awkward
 * input: expectConfined judges the form of a single result, while the tests for distinctness
 * collect results in a set and compare its size with the number of inputs. The remaining tests pin
 * the exact spelling of ordinary names and the effect of changing the variable while the process
 * runs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel_test_support.h"
#include "shared_area.h"

namespace {

using kernel::objectFileName;

class ObjectNameTest : public kernel_test::KernelObjectTest {};

// Longer than NAME_MAX (255 on Linux), so a name built from it cannot be used whole. It must stay
// above kHostileNames, which copies it during static initialisation, in order of definition.
const std::string kLong(400, 'n');

// Entries must differ from one another, since DistinctNamesStayDistinct compares the set's size
// with this list's. Some are near twins on purpose: "/" and "%2F" would meet if slashes were
// escaped but percent signs were not, and the long names ending in x and y would meet if the tail
// were just cut off. The name with a null byte needs its explicit length 3, or it would end after
// "a".
const std::vector<std::string> kHostileNames = {"fm_REG0_5",
                                                "mutex_REG0_5",
                                                "",
                                                ".",
                                                "..",
                                                "...",
                                                "../x",
                                                "../../etc/passwd",
                                                "a/b",
                                                "/",
                                                "//",
                                                "a..b",
                                                ".hidden",
                                                "%",
                                                "%2F",
                                                "%25",
                                                "a b",
                                                "a\nb",
                                                std::string("a\0b", 3),
                                                "\xff\xfe",
                                                "\x80",
                                                "caf\xc3\xa9",
                                                "~",
                                                "a~mutex",
                                                kLong,
                                                kLong + "x",
                                                kLong + "y",
                                                std::string(300, '/'),
                                                std::string(300, '.'),
                                                std::string(200, '\xff')};

// What a name may look like: a single file name of the private folder that cannot climb
// out of it, into another namespace's objects or onto the creation lock.
void expectConfined(const std::string &object, const std::string &prefix) {
    SCOPED_TRACE(object);
    // A failed ASSERT leaves only this function, so the caller's loop goes on to the next name.
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(object.find('/'), std::string::npos);
    EXPECT_EQ(object.find(".."), std::string::npos);
    EXPECT_NE(object, "lock") << "the creation lock's name";
    // NAME_MAX does not count the terminating null, so a name of exactly that length still fits.
    EXPECT_LE(object.size(), size_t{NAME_MAX});
    EXPECT_TRUE(object.starts_with(prefix));
    // Unsigned, because isalnum is undefined for the negative values that bytes such as 0xff have
    // where char is signed.
    for (unsigned char c : object)
        EXPECT_TRUE(isalnum(c) || c == '_' || c == '-' || c == '.' || c == '%' || c == '~') << int(c);
}

TEST_F(ObjectNameTest, DesignNamesStayReadable) {
    ::setenv("PEL_OBJECT_NAMESPACE", "bench", 1);
    EXPECT_EQ(objectFileName("fm_REG0_5"), "bench.fm_REG0_5");
    EXPECT_EQ(objectFileName("mutex_REG0_-1"), "bench.mutex_REG0_-1");
}

TEST_F(ObjectNameTest, HostileNamesStayInsideTheNamespace) {
    const std::string prefix = objectFileName("");
    for (const auto &name : kHostileNames) expectConfined(objectFileName(name), prefix);
}

TEST_F(ObjectNameTest, DistinctNamesStayDistinct) {
    std::set<std::string> objects;
    for (const auto &name : kHostileNames) objects.insert(objectFileName(name));
    EXPECT_EQ(objects.size(), kHostileNames.size());
}

TEST_F(ObjectNameTest, NamespaceIsReadAtEveryCall) {
    ::setenv("PEL_OBJECT_NAMESPACE", "one", 1);
    const std::string one = objectFileName("fm_REG0_0");
    ::setenv("PEL_OBJECT_NAMESPACE", "two", 1);
    // Had the first call's namespace been kept, this would equal the name made under "one".
    const std::string two = objectFileName("fm_REG0_0");
    EXPECT_NE(one, two);
    EXPECT_TRUE(two.starts_with("two."));

    ::unsetenv("PEL_OBJECT_NAMESPACE");
    const std::string unset = objectFileName("fm_REG0_0");
    EXPECT_TRUE(unset.starts_with("default."));
    ::setenv("PEL_OBJECT_NAMESPACE", "", 1);
    EXPECT_EQ(objectFileName("fm_REG0_0"), unset);
}

TEST_F(ObjectNameTest, HostileNamespacesAreConfinedAndNeverMeet) {
    std::set<std::string> objects;
    // Namespace first, then name. Joined by a bare dot, "a.b" with "c" and "a" with "b.c" would
    // both give "a.b.c"; the two long namespaces differ only in the name behind them, which
    // shortening must not lose.
    const std::vector<std::pair<std::string, std::string>> cases = {{"../..", "x"},
                                                                    {"a/b", "x"},
                                                                    {"lock", ""},
                                                                    {"", "lock"},
                                                                    {"a.b", "c"},
                                                                    {"a", "b.c"},
                                                                    {".", "x"},
                                                                    {std::string(300, 'z'), "x"},
                                                                    {std::string(300, 'z'), "y"}};
    for (const auto &[space, name] : cases) {
        ::setenv("PEL_OBJECT_NAMESPACE", space.c_str(), 1);
        const std::string object = objectFileName(name);
        expectConfined(object, "");
        objects.insert(object);
    }
    EXPECT_EQ(objects.size(), cases.size());
}

} // namespace
