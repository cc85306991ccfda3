// The command line: every mode, options in any order, and each kind of
// mistake refused with exit code 2 and a line that names it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "server/target/Options.h"

namespace {

struct Parsed {
    int rc;
    server_options opt;
    std::string error;
};

// parse takes args by value so it can put the program name first and hand the parser writable
// pointers into its own strings. Those pointers stay valid until args is destroyed on return,
// after the parser has finished. For example {"--send", "125"} becomes argc 3.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "sharetgt");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The null entry ends argv as it does for main; argc counts only the strings, not this entry.
    argv.push_back(nullptr);
    // Each call builds a new Parsed, so p.opt starts default-constructed. Anything carried over
    // between calls would have to come from inside the parser, which ParsingTwiceStartsAfresh
    // checks.
    Parsed p;
    p.rc = parse_server_options(static_cast<int>(args.size()), argv.data(), &p.opt, &p.error);
    return p;
}

// One accepted line and every field the parser must fill for it; "" and false mean the field must
// stay empty or unset.
struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    run_mode mode;
    std::string home;
    bool start_flag;
    std::string send_number;
    std::string send_text;
};

// gtest finds this PrintTo by argument-dependent lookup and prints the case name in failure
// messages instead of a byte dump of the struct.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodLines : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodLines, ParseToTheirMode) {
    const GoodCase& c = GetParam();
    Parsed p = parse(c.args);
    // ASSERT ends the case on a failed parse, so the field checks never read options from a
    // refused line; the parser's error text is shown.
    ASSERT_EQ(p.rc, kExitOk) << p.error;
    EXPECT_EQ(p.opt.mode, c.mode);
    EXPECT_EQ(p.opt.home, c.home);
    EXPECT_EQ(p.opt.start_flag, c.start_flag);
    EXPECT_EQ(p.opt.send_number, c.send_number);
    EXPECT_EQ(p.opt.send_text, c.send_text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodLines,
    ::testing::Values(
        GoodCase{"nothing_is_the_window", {}, run_mode::window, "", false, "", ""},
        GoodCase{"start_flag_upper", {"-F"}, run_mode::window, "", true, "", ""},
        GoodCase{"start_flag_lower_after_home", {"--home", "/h", "-f"}, run_mode::window, "/h", true, "", ""},
        GoodCase{"headless_after_home", {"--home", "/h", "--headless"}, run_mode::headless, "/h", false, "", ""},
        GoodCase{"headless_before_home", {"--headless", "--home=/h"}, run_mode::headless, "/h", false, "", ""},
        GoodCase{"send_before_home", {"--send", "125", "--home", "/h"}, run_mode::send, "/h", false, "125", ""},
        GoodCase{"send_text_after_home", {"--send", "128", "--home", "/h", "10.0.0.5"}, run_mode::send, "/h",
                 false, "128", "10.0.0.5"},
        GoodCase{"help_wins_over_a_mode", {"--headless", "--help"}, run_mode::help, "", false, "", ""},
        GoodCase{"version_with_unparsed_rest", {"--version", "--home", "/h"}, run_mode::version, "/h", false, "",
                 ""},
        GoodCase{"unique_prefix_of_a_name", {"--headl", "--ho", "/h"}, run_mode::headless, "/h", false, "", ""},
        GoodCase{"bundled_short_flags", {"-fF", "--home=/h"}, run_mode::window, "/h", true, "", ""},
        GoodCase{"send_number_that_looks_like_an_option", {"--send", "-5"}, run_mode::send, "", false, "-5", ""},
        GoodCase{"text_after_double_dash", {"--send", "128", "--", "--home"}, run_mode::send, "", false, "128",
                 "--home"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line the parser must refuse, and a fragment its error text must contain.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // part of the error line
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadLines : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadLines, AreUsageErrorsNamingTheFault) {
    const BadCase& c = GetParam();
    Parsed p = parse(c.args);
    // EXPECT rather than ASSERT, so the message is still checked when the code is wrong.
    EXPECT_EQ(p.rc, kExitUsage);
    // A substring match lets the error line carry more text around the fragment. For
    // start_flag_with_headless only "-F" is required.
    EXPECT_NE(p.error.find(c.message), std::string::npos) << p.error;
}

// "--h" must be ambiguous because the good table resolves the longer prefixes "--ho" to --home and
// "--headl" to --headless.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLines,
    ::testing::Values(
        BadCase{"unknown_long_option_in_window_mode", {"--bogus"}, "unknown option '--bogus'"},
        BadCase{"unknown_long_option_headless", {"--headless", "--bogus"}, "unknown option '--bogus'"},
        BadCase{"unknown_short_option", {"-x"}, "unknown option '-x'"},
        BadCase{"unknown_short_option_with_send", {"--send", "126", "-q"}, "unknown option '-q'"},
        BadCase{"missing_home_argument", {"--headless", "--home"}, "'--home' needs an argument"},
        BadCase{"missing_send_number", {"--send"}, "'--send' needs an argument"},
        BadCase{"two_modes", {"--headless", "--send", "126"}, "--headless and --send cannot be combined"},
        BadCase{"send_with_two_texts", {"--send", "128", "a", "b"}, "at most one text"},
        BadCase{"unknown_command", {"frobnicate"}, "unknown command 'frobnicate'"},
        BadCase{"headless_with_a_word", {"--headless", "now"}, "--headless and now cannot be combined"},
        BadCase{"start_flag_with_headless", {"--headless", "-F"}, "-F"},
        BadCase{"ambiguous_prefix", {"--h"}, "option '--h' is ambiguous"},
        BadCase{"argument_to_a_flag", {"--headless=yes"}, "option '--headless' takes no argument"},
        BadCase{"missing_argument_after_equals_form", {"--codepage"}, "option '--codepage' needs an argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// Line a is parsed first only so that its --headless and /a could leak into b. b must come out in
// send mode with /b.
TEST(Options, ParsingTwiceStartsAfresh) {
    // Nothing of one line may leak into the next (tests parse many lines).
    Parsed a = parse({"--home", "/a", "--headless"});
    Parsed b = parse({"--send", "126", "--home", "/b"});
    ASSERT_EQ(b.rc, kExitOk) << b.error;
    EXPECT_EQ(b.opt.mode, run_mode::send);
    EXPECT_EQ(b.opt.home, "/b");
    // Neither line sets -F, so a true here could only come from leftover state.
    EXPECT_FALSE(b.opt.start_flag);
    (void)a;
}

TEST(Options, HelpNamesEveryOptionAndBothPaths) {
    // The first argument is a configuration path and the second a log path; the help text must
    // contain both verbatim.
    std::string h = server_usage("/etc/x/qv_game.ini", "/var/log/x/mylog.txt");
    // The options are listed with their placeholders, so "--home DIR" also checks the word shown
    // for the argument.
    for (const char* o : {"--help", "--version", "--home DIR", "--codepage NAME", "--headless", "--send N", "-F"})
        EXPECT_NE(h.find(o), std::string::npos) << o;
    EXPECT_NE(h.find("/etc/x/qv_game.ini"), std::string::npos);
    EXPECT_NE(h.find("/var/log/x/mylog.txt"), std::string::npos);
}

}  // namespace
