// The timestamped log routine, plain lines and the HTTP wire-trace lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "../support/stderr_capture.hpp"
#include "debug.hpp"

using namespace velmora;

namespace {

// Groups 1 to 3 hold the date, 4 and 5 the hour and minute, 6 and 7 seconds and milliseconds, 8
// the message. The helpers below pick groups by number, so a new group in front shifts their
// indexes.
const std::regex kStamped(R"(^\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\] (.*)$)");

// getline drops the line feed and yields no extra entry after a final one, so "a\nb\n" gives two
// lines. An unterminated last line counts as well, which is why a test that cares checks the final
// character itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Message part of one timestamped line (checks the stamp's shape).
std::string message_of(const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
    // After a failed match m is empty, so the caller gets "" and its own comparison fails too,
    // instead of indexing a missing group.
    return m.size() > 8 ? m[8].str() : "";
}

// Sets TZ for one scope. The environment belongs to the whole process, so two of these must not
// overlap on different threads.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
        // TZ stays nullopt, so the destructor can tell it from an empty one.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// Minutes since midnight, 0 to 1439, or -1 when the line has no stamp: 03:05 gives 185.
int minute_of_day(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, kStamped)) return -1;
    return std::stoi(m[4]) * 60 + std::stoi(m[5]);
}

}  // namespace

TEST(LogAlways, OneTimestampedLineInLocalTime) {
    std::string utc, plus5;
    {
        ScopedTz tz("UTC");
        utc = test::capture_stderr([] { log_always("hello \"world\""); });
    }
    {
        // POSIX counts offsets west of Greenwich as positive, hence the minus sign; the angle
        // brackets allow a zone name made of a sign and digits.
        ScopedTz tz("<+05>-5");  // five hours east of UTC
        plus5 = test::capture_stderr([] { log_always("again"); });
    }
    ASSERT_EQ(utc.back(), '\n');
    ASSERT_EQ(lines_of(utc).size(), 1u);
    EXPECT_EQ(message_of(lines_of(utc)[0]), "hello \"world\"");
    EXPECT_EQ(message_of(lines_of(plus5)[0]), "again");
    // Adding 1440 before the modulo handles a date change between the zones: 22:00 UTC is 1320,
    // 03:00 is 180, and 180 - 1320 + 1440 = 300. A result of 301 means the minute turned over
    // between the two calls.
    const int diff = (minute_of_day(lines_of(plus5)[0]) - minute_of_day(lines_of(utc)[0]) + 1440) % 1440;
    EXPECT_TRUE(diff == 300 || diff == 301) << utc << plus5;
}

TEST(LogAlways, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 6, kLines = 200;
    const std::string out = test::capture_stderr([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // Each thread repeats its own letter, so a piece of another thread's line shows up
                // as a foreign character.
                const std::string body(3000, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) log_always(body);
            });
        for (auto& th : threads) th.join();
    });
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        const std::string msg = message_of(l);
        ASSERT_EQ(msg.size(), 3000u);
        ASSERT_EQ(msg.find_first_not_of(msg[0]), std::string::npos);
    }
}

TEST(LogAlways, LinesLongerThanAPipeHoldsStayWholeOnAPipe) {
    // A write beyond the pipe's capacity is taken in parts while the reader
    // drains it; without one lock across all writers the parts interleave.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string out;
    // The reader has to run alongside the writers: once the pipe is full, a write blocks until
    // someone drains it.
    std::thread reader([&] {
        char buf[1024];  // small reads keep the writers waiting for room
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    });
    // Flushed first so that text already buffered goes to the real stderr and not into the pipe.
    std::fflush(stderr);
    // Keeps the real stderr for restoring later. Once fds[1] is closed, descriptor 2 is the only
    // writing end left.
    const int saved = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    constexpr int kThreads = 4, kLines = 12;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                const std::string body(100'000, static_cast<char>('a' + t));
                // Odd threads write plain lines and even ones stamped lines, so both routines have
                // to share the same lock.
                for (int i = 0; i < kLines; ++i) (t % 2 ? log_line(body) : log_always(body));
            });
        for (auto& th : threads) th.join();
    }
    ::dup2(saved, 2);  // drops the last writing end: the reader sees the end
    ::close(saved);
    // Joined before out is read, since the reader thread appends to it until the pipe ends.
    reader.join();
    ::close(fds[0]);

    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // The bodies start with a letter from a to d, so "[2" at the start can only be a stamp, whose
    // 26 characters are cut off.
    for (const auto& l : lines) {
        // "[YYYY-mm-dd HH:MM:SS.mmm] " before a stamped line (std::regex would recurse per character)
        const std::string msg = l.starts_with("[2") ? l.substr(26) : l;
        ASSERT_EQ(msg.size(), 100'000u) << l.substr(0, 40);
        ASSERT_EQ(msg.find_first_not_of(msg[0]), std::string::npos) << "a line was split by another";
    }
}

TEST(LogLine, PlainLineWithNewline) {
    EXPECT_EQ(test::capture_stderr([] { log_line("[refresh] done"); }), "[refresh] done\n");
    // An empty message still produces its line feed.
    EXPECT_EQ(test::capture_stderr([] { log_line(""); }), "\n");
}

TEST(WireTrace, HttpRequestLine) {
    const HeaderList headers = {{"Content-Type", "application/json"},
                                {"Cookie", "JSESSIONID=sess-secret-1"},
                                {"X-CSRF-Token", "csrf-secret-2"}};
    // The body holds a real line feed. It first becomes a backslash and an n, then quoting doubles
    // the backslash, which keeps the trace on one line.
    const std::string with_body = test::capture_stderr(
        [&] { log_http_tx("POST", "https://h.example/api/orders", headers, "{\"a\":\n1}"); });
    EXPECT_EQ(message_of(lines_of(with_body).at(0)),
              R"([wire/http-tx] method=POST url=https://h.example/api/orders )"
              R"(headers=[Content-Type="application/json", Cookie="***", X-CSRF-Token="***"] )"
              R"(text="{\"a\":\\n1}")");
    // Both masked values contain this word, so one search covers the cookie and the token.
    EXPECT_EQ(with_body.find("secret"), std::string::npos);
    EXPECT_NE(with_body.find("Cookie="), std::string::npos);  // the name stays

    // A request with an empty body is marked <no-body>, whereas an empty response body is shown as
    // text="".
    const std::string no_body =
        test::capture_stderr([] { log_http_tx("GET", "https://h.example/x", {}, ""); });
    EXPECT_EQ(message_of(lines_of(no_body).at(0)),
              "[wire/http-tx] method=GET url=https://h.example/x headers=[] <no-body>");
}

TEST(WireTrace, HttpResponseLine) {
    const HeaderList headers = {{"Set-Cookie", "JSESSIONID=sess-secret-1; Path=/"},
                                {"Set-Cookie", "DXTFID=sess-secret-2"},
                                {"Content-Type", "text/plain"}};
    // Response header names come out in lower case, and each occurrence of a name lists the values
    // of all its occurrences. Two Set-Cookie headers therefore give four masked entries.
    const std::string out = test::capture_stderr([&] { log_http_rx(401, headers, ""); });
    EXPECT_EQ(message_of(lines_of(out).at(0)),
              R"([wire/http-rx] status=401 headers=[set-cookie="***", set-cookie="***", )"
              R"(set-cookie="***", set-cookie="***", content-type="text/plain"] text="")");
    // The same rule with mixed case: Vary and vary count as one name, so a and b are printed at
    // the first position and again at the third.
    const std::string repeated = test::capture_stderr(
        [] { log_http_rx(200, {{"Vary", "a"}, {"X-One", "1"}, {"vary", "b"}}, "ok"); });
    EXPECT_EQ(message_of(lines_of(repeated).at(0)),
              R"([wire/http-rx] status=200 headers=[vary="a", vary="b", x-one="1", vary="a", vary="b"] )"
              R"(text="ok")");
    EXPECT_EQ(out.find("secret"), std::string::npos);

    // A body that is not valid UTF-8 is shown as two lower-case hex digits per byte.
    const std::string binary = test::capture_stderr([] { log_http_rx(200, {}, "\xff\xfe"); });
    EXPECT_EQ(message_of(lines_of(binary).at(0)), "[wire/http-rx] status=200 headers=[] hex=fffe");
}
