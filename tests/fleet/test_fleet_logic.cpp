// The fleet's pure logic: command line, identities, session lines,
// percentiles, the ACS URL.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "checks.h"
#include "gen.h"
#include "options.h"
#include "stats.h"

namespace {

ParseResult parse(std::vector<std::string> args, FleetOptions &o)
{
    args.insert(args.begin(), "cwmpd-fleet");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data(), o);
}

} // namespace

TEST(FleetOptions, Defaults)
{
    FleetOptions o;
    ASSERT_EQ(parse({"--acs", "http://acs:7547/", "--count", "5"}, o).status, 0);
    EXPECT_EQ(o.count, 5);
    EXPECT_EQ(o.model, "tr098");
    EXPECT_EQ(o.rate, 20);
    EXPECT_EQ(o.periodic, 0);
    EXPECT_EQ(o.jitter, 0);
    EXPECT_EQ(o.serial_prefix, "FLEET");
    EXPECT_EQ(o.user, "cpe");
    EXPECT_EQ(o.cr_user, "fleet");
    EXPECT_EQ(o.port_lo, 20000);
    EXPECT_EQ(o.port_hi, 29999);
    EXPECT_EQ(o.log_level, 3);
    EXPECT_EQ(o.reboot_delay, 1);
    EXPECT_EQ(o.progress, 1);
    EXPECT_FALSE(o.keep);
    EXPECT_FALSE(o.until_booted);

    // The jitter follows the periodic interval unless given; both forms
    // of a value are taken.
    FleetOptions p;
    ASSERT_EQ(parse({"--acs=http://a/", "--count=2", "--periodic", "60", "--cr-ports=100-200", "--keep"}, p).status, 0);
    EXPECT_EQ(p.jitter, 60);
    EXPECT_EQ(p.port_lo, 100);
    EXPECT_EQ(p.port_hi, 200);
    EXPECT_TRUE(p.keep);
    FleetOptions q;
    ASSERT_EQ(parse({"--acs", "http://a/", "--count", "2", "--periodic", "60", "--jitter", "0"}, q).status, 0);
    EXPECT_EQ(q.jitter, 0);
}

TEST(FleetOptions, Refusals)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const std::string acs = "http://acs/";
    const Case cases[] = {
        {{"--count", "3"}, 2, "--acs URL is required"},
        {{"--acs", acs}, 2, "--count N is required"},
        {{"--acs", acs, "--count", "x"}, 2, "--count x"},
        {{"--acs", acs, "--count", "-3"}, 2, "--count -3"},
        {{"--acs", acs, "--count", "0"}, 1, "out of range"},
        {{"--acs", acs, "--count", "20001"}, 1, "out of range"},
        {{"--acs", acs, "--count", "20000", "--log-level", "2"}, 1, "below 3"},
        {{"--acs", acs, "--count", "1", "--log-level", "5"}, 2, "3 or 4"},
        {{"--acs", acs, "--count", "1", "--rate", "-1"}, 2, "--rate"},
        {{"--acs", acs, "--count", "1", "--rate", "fast"}, 2, "--rate"},
        {{"--acs", acs, "--count", "1", "--cr-ports", "300-200"}, 2, "--cr-ports"},
        {{"--acs", acs, "--count", "1", "--cr-ports", "0-10"}, 2, "--cr-ports"},
        {{"--acs", acs, "--count", "1", "--cr-ports", "1-65536"}, 2, "--cr-ports"},
        {{"--acs", acs, "--count", "1", "--cr-ports", "2000"}, 2, "--cr-ports"},
        {{"--acs", acs, "--count", "1", "--duration", "0"}, 2, "--duration"},
        {{"--acs", acs, "--count", "1", "--password", "a", "--password-file", "f"}, 2, "not both"},
        {{"--acs", acs, "--count", "1", "--serial-prefix", "A=B"}, 2, "--serial-prefix"},
        {{"--acs", acs, "--count", "1", "--bogus"}, 2, "unknown option --bogus"},
        {{"--acs", acs, "--count", "1", "stray"}, 2, "unexpected argument"},
        {{"--acs", acs, "--count"}, 2, "needs a value"},
    };
    for (const Case &c : cases) {
        FleetOptions o;
        ParseResult r = parse(c.args, o);
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << joined << ": " << r.message;
    }
}

TEST(FleetOptions, HelpNamesEveryOption)
{
    const std::string help = usage_text();
    for (const char *opt : {"--acs", "--count", "--model", "--rate", "--periodic", "--jitter", "--serial-prefix",
                            "--user", "--password", "--password-file", "--cr-user", "--cr-password-file",
                            "--cr-address", "--cr-ports", "--ca-file", "--dir", "--keep", "--duration",
                            "--until-booted", "--json", "--log-level", "--reboot-delay", "--progress", "--cwmpd",
                            "--devlib", "--models-dir", "--version", "gateways.tsv"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

TEST(FleetIdentity, SerialsWidenPastSixDigits)
{
    EXPECT_EQ(fleet_serial("FLEET", 1, 20), "FLEET000001");
    EXPECT_EQ(fleet_serial("P", 20000, 20000), "P020000");
    EXPECT_EQ(fleet_serial("P", 7, 1000000), "P0000007");
    EXPECT_EQ(fleet_serial("", 999999, 999999), "999999");
}

TEST(FleetIdentity, MacsDistinctAndLocallyAdministered)
{
    EXPECT_EQ(fleet_mac(1, 1), "02:00:00:00:01:01");
    EXPECT_EQ(fleet_mac(0x123456, 9), "02:00:12:34:56:09");
    // No two (gateway, interface) pairs share an address, across the
    // byte boundaries of the index too.
    std::set<std::string> seen;
    for (long i : {1L, 2L, 255L, 256L, 257L, 65535L, 65536L, 20000L})
        for (int k = 1; k <= 9; ++k)
            EXPECT_TRUE(seen.insert(fleet_mac(i, k)).second) << i << " " << k;
}

TEST(FleetSessions, SessionEndedLines)
{
    struct Case {
        const char *line;
        bool ok;
        const char *outcome;
        long long ms;
    };
    const Case cases[] = {
        {"2027-01-02 16:00:00 [3] session: Session ended: ok after 12 ms", true, "ok", 12},
        {"x: Session ended: connection lost after 0 ms\r", true, "connection lost", 0},
        {"x: Session ended: no connection to the ACS after 3001 ms", true, "no connection to the ACS", 3001},
        {"x: Session ended: refused by the ACS after 7 ms", true, "refused by the ACS", 7},
        {"Session ended: failed after 15 ms", true, "failed", 15},
        {"x: Session ended: ok after ms", false, "", 0},
        {"x: Session ended: ok after 12", false, "", 0},
        {"x: Session ended:  after 12 ms", false, "", 0},
        {"x: Session ended: ok after 12 ms and more", false, "", 0},
        {"x: Session started after 12 ms", false, "", 0},
        {"x: Session ended: ok after 1234567890123456789012 ms", false, "", 0},
    };
    for (const Case &c : cases) {
        std::string outcome;
        long long ms = -1;
        std::string line = c.line;
        EXPECT_EQ(parse_session_line(line.data(), line.size(), &outcome, &ms), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(outcome, c.outcome) << c.line;
            EXPECT_EQ(ms, c.ms) << c.line;
        }
    }
}

TEST(FleetSessions, Percentiles)
{
    std::vector<long long> none;
    EXPECT_EQ(percentile(none, 50), -1);
    std::vector<long long> one = {42};
    EXPECT_EQ(percentile(one, 50), 42);
    EXPECT_EQ(percentile(one, 95), 42);
    // Nearest rank on unsorted values: p50 of 1..10 is 5, p95 is 10.
    std::vector<long long> ten = {10, 3, 7, 1, 9, 2, 8, 4, 6, 5};
    EXPECT_EQ(percentile(ten, 50), 5);
    EXPECT_EQ(percentile(ten, 95), 10);
    EXPECT_EQ(percentile(ten, 100), 10);
    std::vector<long long> hundred;
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    EXPECT_EQ(percentile(hundred, 95), 95);
    EXPECT_EQ(percentile(hundred, 50), 50);
}

// The progress line's rate is the last seconds' one: after a boot storm of
// 1,000 sessions and a minute at 10 per second it says 10, not the average
// since the start (26).
TEST(FleetSessions, RateIsTheRecentOne)
{
    FleetStats s;
    EXPECT_EQ(s.recent_rate(0), 0);
    for (int i = 0; i < 1000; ++i)
        s.session("ok", 5, true);
    EXPECT_NEAR(s.recent_rate(2), 500, 1e-9); // one sample: the whole run so far
    for (int t = 3; t <= 60; ++t) {
        for (int i = 0; i < 10; ++i)
            s.session(i == 0 ? "failed" : "ok", 5, false);
        double rate = s.recent_rate(t);
        if (t >= 2 + FleetStats::RECENT_S + 1) {
            EXPECT_NEAR(rate, 10, 1e-9) << "at " << t << " s";
        }
    }
}

TEST(FleetAcsUrl, Forms)
{
    struct Case {
        const char *url;
        bool ok;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"http://acs.example.net/cwmp", true, "acs.example.net", 80},
        {"https://acs:7548/", true, "acs", 7548},
        {"http://127.0.0.1:7547", true, "127.0.0.1", 7547},
        {"http://[::1]:7547/acs", true, "::1", 7547},
        {"https://[2001:db8::5]/", true, "2001:db8::5", 443},
        {"ftp://acs/", false, "", 0},
        {"http://", false, "", 0},
        {"http://acs:/", false, "", 0},
        {"http://acs:0/", false, "", 0},
        {"http://acs:65536/", false, "", 0},
        {"http://[::1/", false, "", 0},
        {"http://[nothex]/", false, "", 0},
        {"http://ac s/", false, "", 0},
        {"http://acs_1/", false, "", 0},
        {"acs:7547", false, "", 0},
    };
    for (const Case &c : cases) {
        AcsUrl u;
        EXPECT_EQ(parse_acs_url(c.url, &u), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(u.host, c.host) << c.url;
            EXPECT_EQ(u.port, c.port) << c.url;
        }
    }
}

TEST(FleetText, JsonStringEscapes)
{
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
}
