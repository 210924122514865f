// pel_cli's own argument rules and the names it gives Status codes.
#include <gtest/gtest.h>

#include "cli_arguments.h"
#include "status_names.h"

namespace bench {
namespace {

TEST(TetradArgument, IsADecimalNumberFromZeroToSeven) {
    struct Case {
        const char *text;
        std::optional<unsigned> tetrad;
    };
    // An empty optional means the text is refused. The twenty-digit case does not fit in 64 bits,
    // so a parser that wrapped on overflow would hand back some other number. Blanks, signs and
    // the empty text are refused too, not skipped or read as 0.
    const Case cases[] = {
        {"0", 0u},   {"7", 7u},   {"07", 7u},  {"000", 0u}, // leading zeros are decimal
        {"8", {}},   {"9", {}},   {"077", {}}, {"10", {}},  {"99999999999999999999", {}},
        {"0x1", {}}, {"1e0", {}}, {"-1", {}},  {"+1", {}},  {" 1", {}},
        {"1 ", {}},  {"", {}},    {"one", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(parseTetradArgument(c.text), c.tetrad) << '"' << c.text << '"';
    // The text repeats the argument as it was typed: 077 keeps its leading zero although it is
    // judged as decimal 77.
    EXPECT_EQ(tetradArgumentProblem("9"), "tetrad 9 is not in 0 to 7");
    EXPECT_EQ(tetradArgumentProblem("077"), "tetrad 077 is not in 0 to 7");
}

// What the dialog's base-16 reading takes whole is accepted, with the meaning it has there;
// anything it would read only a part of, or nothing of, is refused.
TEST(HexArgument, IsWhatTheDialogsReadingTakesWhole) {
    const char *const whole[] = {"0",
                                 "10",
                                 "0x10",
                                 "0X10",
                                 "+10",
                                 "-1",
                                 " 10",
                                 "\t10",
                                 "abcd",
                                 "ABCD",
                                 "FFFFFFFF",
                                 "-80000000",
                                 "123456789ABCDEF",
                                 "00000000000000000000001"};
    for (const char *text : whole) EXPECT_TRUE(hexArgumentWhole(text)) << '"' << text << '"';
    const char *const refused[] = {"",    " ", "zz", "10zz", "10 ", "0x",   "0xg",
                                   "x10", "+", "-",  "--1",  "1.5", "0x-1", "10\n"};
    for (const char *text : refused) EXPECT_FALSE(hexArgumentWhole(text)) << '"' << text << '"';
    EXPECT_EQ(hexArgumentProblem("zz"), "zz is not a hexadecimal number");
}

TEST(StatusText, NamesTheCodeAndShowsAnUnknownOneByValue) {
    EXPECT_EQ(statusText(STATUS_NO_SUCH_REGISTER), "status 0xC0000441 STATUS_NO_SUCH_REGISTER");
    EXPECT_EQ(statusText(STATUS_ACCESS_DENIED), "status 0xC000010A STATUS_ACCESS_DENIED");
    EXPECT_EQ(statusText(STATUS_SUCCESS_DRIVER), "status 0x00030000 STATUS_SUCCESS_DRIVER");
    EXPECT_EQ(statusText(0xC0001234), "status 0xC0001234");
    // A code outside the table has a null name, which must be tested before it is printed.
    EXPECT_EQ(statusName(0xC0001234), nullptr);
}

} // namespace
} // namespace bench
