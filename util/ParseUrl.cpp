// URL splitting over the system's URL cracker.
#include "util/CorvaneIOUtilities.h"

#include <windows.h>
#include <wininet.h>

#include <vector>

namespace {

// Room for each part, in wide characters with the terminator.
constexpr DWORD kHostCapacity = 512;
constexpr DWORD kPathCapacity = 512;
constexpr DWORD kUserCapacity = 64;
constexpr DWORD kPasswordCapacity = 64;

} // namespace

bool parseUrl(const std::wstring& url, int& service, std::wstring& host, int& port, std::wstring& path,
              std::wstring& user, std::wstring& password, int& scheme) {
    // A URL longer than a DWORD can count is nothing the cracker could take.
    if (url.size() >= MAXDWORD)
        return false;

    std::vector<wchar_t> hostBuffer(kHostCapacity), pathBuffer(kPathCapacity), userBuffer(kUserCapacity),
        passwordBuffer(kPasswordCapacity);

    // The scheme name and the extra information are not asked for, so the
    // query and fragment stay in the path.
    URL_COMPONENTSW urlBreakdown = {};
    urlBreakdown.dwStructSize = sizeof(urlBreakdown);
    urlBreakdown.lpszHostName = hostBuffer.data();
    urlBreakdown.dwHostNameLength = kHostCapacity;
    urlBreakdown.lpszUrlPath = pathBuffer.data();
    urlBreakdown.dwUrlPathLength = kPathCapacity;
    urlBreakdown.lpszUserName = userBuffer.data();
    urlBreakdown.dwUserNameLength = kUserCapacity;
    urlBreakdown.lpszPassword = passwordBuffer.data();
    urlBreakdown.dwPasswordLength = kPasswordCapacity;

    if (!InternetCrackUrlW(url.c_str(), static_cast<DWORD>(url.size()), 0, &urlBreakdown))
        return false;

    // On success each length is that of the part without its terminator;
    // the parts are read up to the terminator all the same, and never past
    // the buffer.
    auto part = [](const std::vector<wchar_t>& buffer) {
        size_t n = 0;
        while (n < buffer.size() && buffer[n] != L'\0')
            ++n;
        return std::wstring(buffer.data(), n);
    };
    // A part that filled its buffer to the last character has no room for
    // its terminator: the cracker would have refused it, and so do we.
    auto fits = [](DWORD length, DWORD capacity) { return length < capacity; };
    if (!fits(urlBreakdown.dwHostNameLength, kHostCapacity) || !fits(urlBreakdown.dwUrlPathLength, kPathCapacity) ||
        !fits(urlBreakdown.dwUserNameLength, kUserCapacity) ||
        !fits(urlBreakdown.dwPasswordLength, kPasswordCapacity))
        return false;

    scheme = static_cast<int>(urlBreakdown.nScheme);
    switch (urlBreakdown.nScheme) {
    case INTERNET_SCHEME_FTP:
        service = INTERNET_SERVICE_FTP;
        break;
    case INTERNET_SCHEME_HTTP:
    case INTERNET_SCHEME_HTTPS:
        service = INTERNET_SERVICE_HTTP;
        break;
    default:
        service = -1;
        break;
    }
    host = part(hostBuffer);
    path = part(pathBuffer);
    user = part(userBuffer);
    password = part(passwordBuffer);
    port = static_cast<int>(urlBreakdown.nPort);
    return true;
}
