// parseUrl over the system's URL cracker: the parts a transfer connects
// with, the service kind of each scheme, and the texts it refuses.
#include <gtest/gtest.h>

#include <string>

#include "util/CorvaneIOUtilities.h"

namespace {

struct Parts {
    int service = 77;
    std::wstring host = L"<host>";
    int port = 77;
    std::wstring path = L"<path>";
    std::wstring user = L"<user>";
    std::wstring password = L"<password>";
    int scheme = 77;

    bool operator==(const Parts& o) const {
        return service == o.service && host == o.host && port == o.port && path == o.path && user == o.user &&
               password == o.password && scheme == o.scheme;
    }
};

void PrintTo(const Parts& p, std::ostream* os) {
    auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
    *os << "{service " << p.service << ", host \"" << narrow(p.host) << "\", port " << p.port << ", path \""
        << narrow(p.path) << "\", user \"" << narrow(p.user) << "\", password \"" << narrow(p.password)
        << "\", scheme " << p.scheme << "}";
}

bool parse(const std::wstring& url, Parts& p) {
    return parseUrl(url, p.service, p.host, p.port, p.path, p.user, p.password, p.scheme);
}

struct SplitCase {
    const char* name;
    std::wstring url;
    Parts expected;
};

class UrlSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(UrlSplit, GivesThePartsTheTransferConnectsWith) {
    Parts parts;
    ASSERT_TRUE(parse(GetParam().url, parts));
    EXPECT_EQ(parts, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlSplit,
    ::testing::Values(
        SplitCase{"Http", L"http://example.test/file.txt", {3, L"example.test", 80, L"/file.txt", L"", L"", 3}},
        SplitCase{"HttpsPortAndQuery", L"https://example.test:8443/a?b=1",
                  {3, L"example.test", 8443, L"/a?b=1", L"", L"", 4}},
        SplitCase{"HttpFragmentAndEscapesStayInThePath", L"http://h/a%20b?c=%41#frag",
                  {3, L"h", 80, L"/a%20b?c=%41#frag", L"", L"", 3}},
        SplitCase{"FtpStandardPort", L"ftp://files.test/dir/f.bin", {1, L"files.test", 21, L"/dir/f.bin", L"", L"", 1}},
        SplitCase{"FtpCredentials", L"ftp://me:secret@files.test:2121/f",
                  {1, L"files.test", 2121, L"/f", L"me", L"secret", 1}},
        SplitCase{"FileScheme", L"file:///C:/temp/x.txt", {-1, L"", 0, L"C:\\temp\\x.txt", L"", L"", 5}},
        SplitCase{"LongestHost", L"http://" + std::wstring(511, L'h') + L"/",
                  {3, std::wstring(511, L'h'), 80, L"/", L"", L"", 3}},
        SplitCase{"LongestUser", L"ftp://" + std::wstring(63, L'u') + L":p@h/",
                  {1, L"h", 21, L"/", std::wstring(63, L'u'), L"p", 1}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::wstring url;
};

class UrlRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(UrlRefused, AnswersFalseAndWritesNothing) {
    Parts parts;
    EXPECT_FALSE(parse(GetParam().url, parts));
    EXPECT_EQ(parts, Parts());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRefused,
    ::testing::Values(RefusedCase{"NoScheme", L"example.test/file.txt"}, RefusedCase{"Empty", L""},
                      RefusedCase{"HostOf512", L"http://" + std::wstring(512, L'h') + L"/"},
                      RefusedCase{"HostOf600", L"http://" + std::wstring(600, L'h') + L"/x"},
                      RefusedCase{"PathOf512", L"http://h" + std::wstring(512, L'/')},
                      RefusedCase{"UserOf64", L"ftp://" + std::wstring(64, L'u') + L":p@h/"},
                      RefusedCase{"PasswordOf64", L"ftp://u:" + std::wstring(64, L'p') + L"@h/"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

} // namespace
