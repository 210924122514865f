/*
 * Checks how posixObjectName turns any name, within the namespace given by PEL_OBJECT_NAMESPACE,
 * into the name of a POSIX object. The tests set the variable, ask for names and look at the
 * strings; no object is opened. Two properties carry the suite: a result stays one valid file name
 * under its prefix, which expectConfined checks, and different inputs give different results,
 * which is checked by the size of a set.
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

using kernel::posixObjectName;

class ObjectNameTest : public kernel_test::KernelObjectTest {};

// Longer than NAME_MAX, so it has to be shortened. The variants with x and y differ only after 400
// characters, so cutting off the end would make them meet.
const std::string kLong(400, 'n');

// The string with a NUL inside is given its length explicitly, or it would end at the "a".
const std::vector<std::string> kHostileNames = {
    "fm_REG0_5", "mutex_REG0_5", "", ".", "..", "...", "../x", "../../etc/passwd", "a/b",
    "/", "//", "a..b", ".hidden", "%", "%2F", "%25", "a b", "a\nb", std::string("a\0b", 3),
    "\xff\xfe", "\x80", "caf\xc3\xa9", "~", "a~mutex", kLong, kLong + "x", kLong + "y",
    std::string(300, '/'), std::string(300, '.'), std::string(200, '\xff')};

// What a name may look like: one leading '/', then a single file name of /dev/shm that
// cannot climb out of it or into another user's or namespace's objects.
void expectConfined(const std::string &object, const std::string &prefix) {
    SCOPED_TRACE(object);
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(object[0], '/');
    EXPECT_EQ(object.find('/', 1), std::string::npos);
    EXPECT_EQ(object.find(".."), std::string::npos);
    // The leading slash is not part of the file name and does not count towards the limit.
    EXPECT_LE(object.size() - 1, size_t{NAME_MAX});
    EXPECT_TRUE(object.starts_with(prefix));
    // Unsigned, because isalnum is undefined for negative values other than EOF.
    for (unsigned char c : object.substr(1))
        EXPECT_TRUE(isalnum(c) || c == '_' || c == '-' || c == '.' || c == '%' || c == '~') << int(c);
}

TEST_F(ObjectNameTest, DesignNamesStayReadable) {
    ::setenv("PEL_OBJECT_NAMESPACE", "bench", 1);
    const std::string user = std::to_string(::geteuid());
    EXPECT_EQ(posixObjectName("fm_REG0_5"), "/pel." + user + ".bench.fm_REG0_5");
    EXPECT_EQ(posixObjectName("mutex_REG0_-1"), "/pel." + user + ".bench.mutex_REG0_-1");
}

TEST_F(ObjectNameTest, HostileNamesStayInsideTheNamespace) {
    // The empty name yields the bare prefix, which every other name must start with.
    const std::string prefix = posixObjectName("");
    for (const auto &name : kHostileNames) expectConfined(posixObjectName(name), prefix);
}

TEST_F(ObjectNameTest, DistinctNamesStayDistinct) {
    std::set<std::string> objects;
    for (const auto &name : kHostileNames) objects.insert(posixObjectName(name));
    EXPECT_EQ(objects.size(), kHostileNames.size());
}

TEST_F(ObjectNameTest, NamespaceIsReadAtEveryCall) {
    ::setenv("PEL_OBJECT_NAMESPACE", "one", 1);
    const std::string one = posixObjectName("fm_REG0_0");
    ::setenv("PEL_OBJECT_NAMESPACE", "two", 1);
    const std::string two = posixObjectName("fm_REG0_0");
    EXPECT_NE(one, two);
    EXPECT_NE(two.find(".two."), std::string::npos);

    ::unsetenv("PEL_OBJECT_NAMESPACE");
    const std::string unset = posixObjectName("fm_REG0_0");
    EXPECT_NE(unset.find(".default."), std::string::npos);
    ::setenv("PEL_OBJECT_NAMESPACE", "", 1);
    // An empty variable counts as an unset one.
    EXPECT_EQ(posixObjectName("fm_REG0_0"), unset);
}

TEST_F(ObjectNameTest, HostileNamespacesAreConfinedAndNeverMeet) {
    const std::string user = "/pel." + std::to_string(::geteuid()) + ".";
    std::set<std::string> objects;
    // Joined by plain dots, "a.b" with "c" and "a" with "b.c" would both end in a.b.c; the two
    // long namespaces differ only in the name that follows them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../..", "x"}, {"a/b", "x"}, {"a.b", "c"}, {"a", "b.c"}, {".", "x"},
        {std::string(300, 'z'), "x"}, {std::string(300, 'z'), "y"}};
    for (const auto &[space, name] : cases) {
        ::setenv("PEL_OBJECT_NAMESPACE", space.c_str(), 1);
        const std::string object = posixObjectName(name);
        expectConfined(object, user);
        objects.insert(object);
    }
    EXPECT_EQ(objects.size(), cases.size());
}

} // namespace
