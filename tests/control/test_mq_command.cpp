// The control-queue parser: what is accepted, what is refused, and that a
// refused message leaves nothing behind to act on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/mq_command.h"

namespace {

// Feeds byte strings to mq_parse_command() and compares the parsed command with a table of
// expectations, then checks the limits on name count and message length and the text made for the
// log. Rows are written without a terminator; terminated() adds it, because the parser demands one
// within the bytes it is given. Tests about missing terminators or padding build their bytes
// themselves. An accepted message must leave the reason pointer null, and a refused one must set
// it and leave an empty command.
struct Case {
    const char *what;
    std::string text; // sent with its terminator unless raw
    int result;
    // Refused rows stop after the result and leave these at their defaults. In accepted rows an
    // empty numbers, names or instances is not compared, so it does not claim that the parser
    // found none.
    int code = 0;
    std::vector<int> numbers = {};
    std::vector<std::string> names = {};
    std::vector<int> instances = {};
};

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The size is passed as it stands, so whether a terminator is counted depends on the caller's
// string.
int parse(const std::string &bytes, mq_command *c, const char **why)
{
    return mq_parse_command(bytes.data(), bytes.size(), c, why);
}

std::string terminated(const std::string &s)
{
    // Built from a count and a character, since appending the literal "\0" would stop at once and
    // add nothing.
    return s + std::string(1, '\0');
}

TEST(MqCommand, AcceptsEachCommandAndRefusesMalformedOnes)
{
    // 2147483647 is the largest int, and one more must be refused rather than wrap. The rows with
    // 100 and 101 names are 201 and 203 characters long, well within the message limit, so only
    // the number of names separates them.
    const std::vector<Case> cases = {
        {"bootstrap", "1", MQ_PARSE_OK, 1},
        {"bootstrap with stray argument", "1 x", MQ_PARSE_BAD},
        {"value change, runs of blanks", "2  A.B   C.D\n", MQ_PARSE_OK, 2, {}, {"A.B", "C.D"}},
        {"value change without names", "2", MQ_PARSE_OK, 2},
        {"logger", "3 4 1 100 0", MQ_PARSE_OK, 3, {4, 1, 100, 0}},
        {"logger missing module", "3 4 1 100", MQ_PARSE_BAD},
        {"logger non-numeric", "3 4 x 100 0", MQ_PARSE_BAD},
        {"logger negative", "3 -4 1 100 0", MQ_PARSE_BAD},
        {"max retry", "4 7", MQ_PARSE_OK, 4, {7}},
        {"max retry missing number", "4", MQ_PARSE_BAD},
        {"max retry trailing garbage", "4 7x", MQ_PARSE_BAD},
        {"max retry with two numbers", "4 7 8", MQ_PARSE_BAD},
        {"max retry largest int", "4 2147483647", MQ_PARSE_OK, 4, {2147483647}},
        {"max retry beyond int", "4 2147483648", MQ_PARSE_BAD},
        {"max retry far beyond int", "4 99999999999999999999999", MQ_PARSE_BAD},
        {"interval", "5\t300", MQ_PARSE_OK, 5, {300}},
        {"interval of 0", "5 0", MQ_PARSE_BAD},
        {"interval with sign", "5 +300", MQ_PARSE_BAD},
        {"add instances", "6 A.X. 3 A.Y. 12", MQ_PARSE_OK, 6, {}, {"A.X.", "A.Y."}, {3, 12}},
        {"add instance number missing", "6 A.X. 3 A.Y.", MQ_PARSE_BAD},
        {"add instance number not numeric", "6 A.X. three", MQ_PARSE_BAD},
        {"add instance 0 (the template)", "6 A.X. 0", MQ_PARSE_BAD},
        {"delete instances", "7 A.X.1. A.X.2.", MQ_PARSE_OK, 7, {}, {"A.X.1.", "A.X.2."}},
        {"enable", "8 1", MQ_PARSE_OK, 8, {1}},
        {"enable 2", "8 2", MQ_PARSE_BAD},
        {"periodic time", "9 1700000000", MQ_PARSE_OK, 9, {1700000000}},
        {"periodic time missing", "9 ", MQ_PARSE_BAD},
        {"unknown 10", "10 1", MQ_PARSE_UNKNOWN},
        {"unknown 0", "0", MQ_PARSE_UNKNOWN},
        {"unknown word", "reboot now", MQ_PARSE_UNKNOWN},
        {"leading zero command", "01", MQ_PARSE_UNKNOWN},
        {"empty text", "", MQ_PARSE_BAD},
        {"blanks only", "  \t ", MQ_PARSE_BAD},
        {"100 names", "2" + repeat(" a", 100), MQ_PARSE_OK, 2},
        {"101 names", "2" + repeat(" a", 101), MQ_PARSE_BAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mq_command cmd;
        const char *why = nullptr;
        int r = parse(terminated(c.text), &cmd, &why);
        // The result must match before anything else is compared, as the branch below depends on
        // it.
        ASSERT_EQ(r, c.result);
        if (r != MQ_PARSE_OK) {
            EXPECT_NE(why, nullptr);
            EXPECT_EQ(cmd.code, 0); // nothing of a refused message is kept
            EXPECT_EQ(cmd.count, 0);
            continue;
        }
        EXPECT_EQ(why, nullptr);
        EXPECT_EQ(cmd.code, c.code);
        for (size_t i = 0; i < c.numbers.size(); ++i)
            EXPECT_EQ(cmd.numbers[i], c.numbers[i]) << i;
        if (!c.names.empty()) {
            ASSERT_EQ(cmd.count, static_cast<int>(c.names.size()));
            for (size_t i = 0; i < c.names.size(); ++i)
                EXPECT_EQ(mq_name(cmd, static_cast<int>(i)), c.names[i]);
        }
        // Instances run parallel to names: "6 A.X. 3 A.Y. 12" gives A.Y. at index 1 and 12 at
        // index 1.
        for (size_t i = 0; i < c.instances.size(); ++i)
            EXPECT_EQ(cmd.instances[i], c.instances[i]);
    }
}

TEST(MqCommand, HundredNamesAreAllKept)
{
    // The names are the digits 0 to 9 over and over, so index 99 must hold "9". The table above
    // checks only that 100 names are accepted; this checks the count and both ends.
    std::string text = "7";
    for (int i = 0; i < 100; ++i)
        text += " " + std::to_string(i % 10);
    mq_command cmd;
    const char *why;
    ASSERT_EQ(parse(terminated(text), &cmd, &why), MQ_PARSE_OK);
    ASSERT_EQ(cmd.count, 100);
    EXPECT_STREQ(mq_name(cmd, 0), "0");
    EXPECT_STREQ(mq_name(cmd, 99), "9");
}

TEST(MqCommand, LengthAndTerminator)
{
    mq_command cmd;
    const char *why;
    // 255 characters and the terminator: the largest message.
    std::string longest = "2 " + std::string(253, 'n');
    // "2 " and 253 letters make 255 characters, and the terminator fills the 256th byte.
    ASSERT_EQ(parse(terminated(longest), &cmd, &why), MQ_PARSE_OK);
    EXPECT_EQ(std::string(mq_name(cmd, 0)).size(), 253u);
    // One byte more is refused, though its text looks complete.
    EXPECT_EQ(parse(terminated(longest + "n"), &cmd, &why), MQ_PARSE_BAD);
    // No terminator within the bytes received.
    EXPECT_EQ(parse(std::string("4 7"), &cmd, &why), MQ_PARSE_BAD);
    // Senders that send the whole 256-byte buffer: the padding is ignored,
    // and so is anything after the terminator.
    std::string padded = "4 7";
    padded.resize(CWMPD_MQ_TEXT_SIZE, '\0');
    // The terminator is at index 3, right after "4 7". The junk occupies indexes 10 to 14, so
    // reading on past the terminator would make the command malformed.
    padded.replace(10, 5, "junk!");
    ASSERT_EQ(parse(padded, &cmd, &why), MQ_PARSE_OK);
    EXPECT_EQ(cmd.numbers[0], 7);
    // No buffer at all is refused like any other bad message.
    EXPECT_EQ(mq_parse_command(nullptr, 0, &cmd, &why), MQ_PARSE_BAD);
}

TEST(MqCommand, PrintableTextForTheLog)
{
    // 16 bytes leave 15 characters: "2 a?forged l" is 12 and the dots that mark the cut are 3. The
    // line feed becomes a question mark, so a message cannot start a log line of its own.
    char out[16];
    const char evil[] = "2 a\nforged line\x1b[0m";
    mq_printable(evil, sizeof evil, out, sizeof out);
    EXPECT_STREQ(out, "2 a?forged l...");
    mq_printable("4 7", 3, out, sizeof out); // unterminated: stops at len
    EXPECT_STREQ(out, "4 7");
}

} // namespace
